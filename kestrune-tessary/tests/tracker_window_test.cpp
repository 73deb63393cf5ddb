// The item tracker drawn headlessly through the overlay shell over a session, disconnected and
// connected to the test server fixture; and its sizing and purchase rules.

#include <cmath>
#include <string>

#include <boost/json/parse.hpp>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/key_items_phase.hpp"
#include "kestrune_tessary/gameplay/scaling.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "kestrune_tessary/overlay/tracker_window.hpp"
#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "session_support.hpp"
#include "shared/error_display.hpp"
#include "shared/lib.hpp"
#include "shared/overlay.hpp"
#include "platform/os/process.hpp"
#include "ks_logic/overlay/player_review.hpp"

namespace tracker_window_test {

namespace kc = kestrune_tessary::core;
using session_test::Session;
using ks_logic::lock_hints::LockHintPurchase;

// Width is the content plus its extras, held between a floor of 560 and a ceiling of 0.85 of the
// display width. For content of 700 the sum is 700 + 8 + 16 + 14 = 738, where the 16 is the
// padding of 8 taken on both sides. Content of 5000 stops at 0.85 * 1600 = 1360. On a display 400
// wide the ceiling would be 340, below the floor, and the floor wins.
TEST(TrackerWindowSize, WidthBetween560AndTheDisplayShare) {
    struct Case {
        float w, h, widest;
        float width;
    };
    const Case cases[] = {
        {1600, 900, 100, 560},                 // narrow content: the minimum
        {1600, 900, 5000, 0.85f * 1600},        // a very wide name: 0.85 W at most
        {1600, 900, 700, 700 + 8 + 16 + 14},    // content plus spacing, padding and scrollbar
        {400, 300, 5000, 560},                  // a small display never goes below 560
        {NAN, 900, 100, 560},                   // a display width that is not a number
    };
    // The two 8s are spacing and padding, the 14 is the scrollbar, and the last argument selects
    // the bingo layout.
    for (const auto& c : cases) {
        const auto size = kc::tracker_window_size(c.w, c.h, c.widest, 8, 8, 14, false);
        EXPECT_FLOAT_EQ(size.width, c.width) << c.w << " " << c.widest;
        // Height without a card is 560 in each case, even on the display that is only 300 high.
        EXPECT_FLOAT_EQ(size.height, 560);
        // A NaN fails this comparison, so the check also shows that an unusable display width does
        // not leak into the maximum.
        EXPECT_GE(size.max_width, 560);
    }
    // With a card the same narrow content gets 980 instead of 560, and the height follows the
    // display: 0.85 * 900 = 765.
    const auto bingo = kc::tracker_window_size(1600, 900, 100, 8, 8, 14, true);
    EXPECT_FLOAT_EQ(bingo.width, 980);
    EXPECT_FLOAT_EQ(bingo.height, 0.85f * 900);
}

// The second argument lists purchases to leave out, and the third lists the ones asked for. A
// request is dropped if it is in that list or already in the queue, so repeats are caught both
// within one call and across calls.
TEST(TrackerPurchases, ALockChosenTwiceQueuesOnce) {
    std::vector<LockHintPurchase> queue;
    kc::queue_purchases(queue, {}, {{9003, 1}, {9003, 1}});
    kc::queue_purchases(queue, {}, {{9003, 1}});
    // Entries are compared as a whole: {9004, 1} is left out because the second argument holds it,
    // while {9004, 2} differs in its second number and is queued.
    kc::queue_purchases(queue, {{9004, 1}}, {{9004, 1}, {9004, 2}});
    EXPECT_EQ(queue, (std::vector<LockHintPurchase>{{9003, 1}, {9004, 2}}));
}

// Each test calls install() once to put a session inside the overlay shell, then changes the
// session's state through the returned reference and reads the result from drawn frames. Some
// tests skip drawing and use view_of() and apply_actions() on the same session.
class TrackerWindow : public ::testing::Test {
protected:
    // The game services are process-wide, so they are set before each test and replaced by an
    // empty set in TearDown.
    void SetUp() override {
        shared::GameServices services;
        services.no_player = [] { return true; };
        shared::set_game_services(std::move(services));
    }
    // The order is the reverse of install(): the renderer was built on the hook, and the hook
    // holds the loop that was given the session handle. Dropping the handle first would leave
    // frames able to run over a session that is going away.
    void TearDown() override {
        renderer.reset();
        hook.reset();
        handle.reset();
        shared::set_game_services({});
    }
    // Builds the session and the shell around it. `room` is used only when `connect` is true;
    // without one the sample room is served. The server starts before h.config() is asked for and
    // before the connection is made.
    Session& install(bool connect, std::optional<fixture::RoomSpec> room = std::nullopt) {
        if (connect) h.start_server(room ? std::move(*room) : session_test::sample_room());
        auto built = h.core(h.config());
        // The plain pointer is taken before `built` is moved into the handle; after the move
        // `built` is empty.
        core = built.get();
        if (connect) {
            // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
            // function that returns a reference. A failed connection therefore marks the test
            // failed but lets it run on.
            EXPECT_TRUE(session_test::Harness::connect(*core));
        }
        handle = shared::CoreHandle(std::move(built));
        auto loop = std::make_unique<shared::error_display::ErrorDisplay>(shared::overlay::Overlay(), handle);
        // Marks the connection prompt as already shown, so that its form does not open over the
        // windows under test. It is set before the loop is moved into the hook.
        loop->overlay()->connect_prompted = true;
        hook = std::make_unique<platform::gfx::GraphicsHook>();
        EXPECT_TRUE(hook->install(std::move(loop)).has_value());
        renderer = std::make_unique<platform::gfx::HeadlessRenderer>(
            *hook, platform::gfx::RendererOptions{.display_width = 1600, .display_height = 900});
        return *core;
    }
    // Runs the frames one at a time so that each must report itself drawn, then returns the last
    // record by value. Window pointers from find_window() point into that record, so tests look
    // the window up again after each assignment to `frame`.
    platform::gfx::FrameRecord frames(int n) {
        for (int i = 0; i < n; ++i) EXPECT_EQ(renderer->run_frames(1), 1u);
        return renderer->last_frame();
    }

    // Declared first, so it is destroyed last: the session and the shell are gone before the
    // harness they were built from.
    session_test::Harness h;
    // Does not own the session; it is valid only until TearDown resets the handle.
    Session* core = nullptr;
    shared::CoreHandle handle;
    std::unique_ptr<platform::gfx::GraphicsHook> hook;
    std::unique_ptr<platform::gfx::HeadlessRenderer> renderer;
};

// With no connection the counts read 0/0 and a sentence explains why, and the lock-hint line is
// left out altogether rather than shown with zeros.
TEST_F(TrackerWindow, DisconnectedShowsNoData) {
    auto& c = install(false);
    c.view.tracker_open = true;
    const auto frame = frames(2);
    const auto* w = frame.find_window(kc::kTrackerTitle);
    ASSERT_NE(w, nullptr) << frame.text;
    EXPECT_NE(w->text.find("checks: 0/0"), std::string::npos) << w->text;
    EXPECT_NE(w->text.find("No location data yet -- connect to a session."), std::string::npos) << w->text;
    EXPECT_EQ(w->text.find("lock hints:"), std::string::npos) << w->text;
}

// The sample room gives the player five locations, hence 0/5. The hints are written straight into
// the session's view, so the test covers the header's counting and not how hints arrive.
TEST_F(TrackerWindow, ConnectedCountsAndHintsNotFound) {
    auto& c = install(true);
    c.view.tracker_open = true;
    c.view.hinted_locations[9002] = kc::HintedLocation{"Bridge Key", "Mira", 9002, true, true};
    c.view.hinted_locations[9004] = kc::HintedLocation{"Lantern Oil", "Mira", 9004, true, true};
    auto frame = frames(2);
    const auto* w = frame.find_window(kc::kTrackerTitle);
    ASSERT_NE(w, nullptr) << frame.text;
    EXPECT_NE(w->text.find("checks: 0/5"), std::string::npos) << w->text;
    // Every hint found: the header counts none.
    EXPECT_NE(w->text.find("Hints (0)"), std::string::npos) << w->text;
    // Only one of the two hints becomes unfound, so the header moves from 0 to 1. It is worked out
    // anew from the view, as a single further frame is enough.
    c.view.hinted_locations[9004].found = false;
    frame = frames(1);
    w = frame.find_window(kc::kTrackerTitle);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w->text.find("Hints (1)"), std::string::npos) << w->text;
}

// A seed too large to count in one frame: until its first summary is done the tracker says it is
// counting, never an empty seed.
TEST_F(TrackerWindow, ALargeSeedIsCountingUntilItsFirstSummaryIsDone) {
    // The 1200 locations added to the sample room's five make 1205. The counting advances 500 on
    // the first frame, so three frames are needed: 500, 1000, 1205.
    auto room = session_test::sample_room();
    auto& names = room.games.at("Kestrune").as_object().at("location_name_to_id").as_object();
    for (std::int64_t i = 0; i < 1200; ++i) {
        // Every id goes into the player's placements and, on the next line, into the game's name
        // table, so that each added location also has a name.
        room.players.at(0).locations[20000 + i] = fixture::Placement{7001, 1, 0};
        names[fmt::format("Far Field - Cairn {}", i)] = 20000 + i;
    }
    auto& c = install(true, std::move(room));
    c.view.tracker_open = true;
    auto frame = frames(1);
    const auto* w = frame.find_window(kc::kTrackerTitle);
    ASSERT_NE(w, nullptr) << frame.text;
    EXPECT_TRUE(w->has_text("checks: counting locations... 500/1205")) << w->text;
    // While counting, neither the empty-seed sentence, nor a total, nor the in-logic figure may
    // appear, since each would state a result that is not known yet.
    EXPECT_FALSE(w->has_text("No location data yet")) << w->text;
    EXPECT_FALSE(w->has_text("checks: 0/")) << w->text;
    EXPECT_FALSE(w->has_text("in-logic:")) << w->text;

    frame = frames(2);
    w = frame.find_window(kc::kTrackerTitle);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->has_text("checks: 0/1205")) << w->text;
    EXPECT_FALSE(w->has_text("counting")) << w->text;

    // A new check rebuilds the summary; the last complete one stays on show meanwhile.
    auto* client = kestrune_tessary::core::connected_client(c);
    ASSERT_NE(client, nullptr);
    // The check is set directly in the client's table, without a message from the server, so the
    // tracker has to notice the change by itself.
    client->location_checked[20000] = true;
    frame = frames(1);
    w = frame.find_window(kc::kTrackerTitle);
    ASSERT_NE(w, nullptr);
    // One frame is too short to recount 1205 locations, so the old total is still shown, and not
    // the counting text that belongs to the first summary.
    EXPECT_TRUE(w->has_text("checks: 0/1205")) << w->text;
    // Together with the frame above this makes four, enough for a recount that takes three at 500
    // a frame.
    frame = frames(3);
    EXPECT_TRUE(frame.find_window(kc::kTrackerTitle)->has_text("checks: 1/1205"));
}

// Records what the tracker asks the desktop to start, failing when told to.
struct Launcher : platform::os::ProcessLauncher {
    std::vector<std::pair<std::string, std::vector<std::string>>> started;
    bool fail = false;
    std::expected<void, platform::os::SystemError> start(const std::string& program,
                                                         const std::vector<std::string>& args) override {
        // Recorded before the failure is decided, so a start that fails is in the list as well.
        started.emplace_back(program, args);
        if (fail) return std::unexpected(platform::os::SystemError{2, "no such program"});
        return {};
    }
};

// The tracker's view of the session and its actions applied, over the parts they use.
kc::TrackerView view_of(Session& c) {
    // Builds the view from the parts of the session, as it stands at the call; later changes need
    // a new view. The names of received items are asked for through a callback.
    return kc::build_tracker_view(kc::tick_context(c), c.seed, c.view, c.checks, c.progression, c.world,
                                  [&c]() -> const kestrune_tessary::keyitems::ReceivedNameSet* {
                                      // Null means not connected, which is different from an empty
                                      // set: connected, with nothing received yet.
                                      return c.driver.connected() ? &kc::received_name_set(kc::tick_context(c), c.receive) : nullptr;
                                  });
}
// Carries the switches and requests set in `view` back into the session. Passing false for
// `still_open` closes the tracker.
void apply_actions(Session& c, kc::TrackerView& view, bool still_open) {
    kc::apply_tracker_actions(kc::tick_context(c), c.seed, c.view, c.progression, view, still_open);
}

// Counts log entries that contain `line` anywhere in their text; an entry that holds it twice
// still counts as one.
std::size_t log_count(const Session& core, std::string_view line) {
    std::size_t n = 0;
    for (const auto& entry : core.driver.log) n += tessary_rs::client::to_string(entry.text).find(line) != std::string::npos ? 1 : 0;
    return n;
}

// The refusal is set up by hand in the three places that carry it: the seed's config, the seed's
// state and a toast with the same text. One click must then settle the window, the flag, the toast
// and the log together.
TEST_F(TrackerWindow, TheAcknowledgementDimsTheButtonRemovesTheToastAndLogsOnce) {
    auto& c = install(false);
    const std::string warning = "Client too old for this seed: 2.0.0";
    c.seed.seed_config.emplace();
    c.seed.seed_config->version_refusal = warning;
    c.seed.seed_refusal = warning;
    c.toasts.push_str(warning, 0);
    c.view.tracker_open = true;
    auto frame = frames(2);
    const auto* w = frame.find_window(kc::kTrackerTitle);
    ASSERT_NE(w, nullptr) << frame.text;
    ASSERT_TRUE(w->has_text("VERSION MISMATCH -- UNSAFE PAIRING")) << w->text;
    const auto at = w->locate("I understand");
    ASSERT_TRUE(at.has_value()) << w->text;
    // The button is found by its text in the drawn window, so the click follows the layout. The
    // pointer has to be on it before the press, and the frames after that let the click register
    // and the new text be drawn.
    renderer->mouse_move(at->x, at->y);
    renderer->click(0);
    frame = frames(4);
    w = frame.find_window(kc::kTrackerTitle);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->has_text("Warning acknowledged for this connection;")) << w->text;
    EXPECT_FALSE(w->has_text("I understand"));
    EXPECT_TRUE(c.seed.version_mismatch_acknowledged);
    EXPECT_TRUE(c.toasts.toasts.empty());
    // More frames with the warning still acknowledged must not write the log line again.
    frames(3);
    EXPECT_EQ(log_count(c, kc::kAckLogLine), 1u);
}

// The player stands in play region 6101010 on map 11_00, which the tick folds into region 10000
// (neither the raw region nor its plain fold): the line names the area of the folded region.
TEST_F(TrackerWindow, TheScalingLineIsForTheFoldedRegionWhereThePlayerStands) {
    namespace sim = platform::host::sim;
    // The simulated game has to be in place before the session is built and ticked: clean hook
    // state first, then the host, then a world with a character, who is moved to the region under
    // test.
    kestrune_tessary::detour::test_support::reset_process_state();
    sim::SimHost host;
    host.install();
    sim::SimWorld world{host};
    world.load_character();
    world.move_to(6101010, 11, 0);
    auto& c = install(false);
    namespace scaling = kestrune_tessary::scaling;
    scaling::reset_for_test();
    // The area name is tied to region 10000 alone, and so is the sphere target given to
    // configure() below. The expected line can therefore appear only if the tick has folded the
    // player's region to 10000.
    const std::int32_t fen[] = {10000};
    const ks_logic::scaling::NamedArea areas[] = {{"Weeping Fen", fen}};
    scaling::test_support::set_host_tables(scaling::HostTables{areas, {}, {}});
    scaling::configure(boost::json::parse(R"({"options":{"completion_scaling":1},"regionSphereTargets":{"10000":10}})"));
    bool inert = false;
    // The tick runs under the session lock, as the shell holds the session through the handle.
    // `inert` is the false fallback, so an ASSERT on the result stops the test if the tick did not
    // run.
    ASSERT_TRUE(handle.with_lock("test", inert, [&](shared::core::Session&) { kc::tick(c); }));
    const kc::TrackerView view = view_of(c);
    EXPECT_EQ(view.scaling_status, "Weeping Fen - enemy scaling 7.42x (tier 19 of 19)");
    // `host` and `world` are locals and end with the test body, before TearDown runs. The session
    // must be taken down here while they still exist; the resets in TearDown then find nothing
    // left to do.
    scaling::reset_for_test();
    // The session goes before the game it ran in.
    renderer.reset();
    hook.reset();
    handle.reset();
    kestrune_tessary::detour::test_support::reset_process_state();
}

// When both buttons are pressed in one frame the clear wins and the record request is dropped, not
// carried out afterwards. The epoch shows this: it goes up by one, for the clear alone.
TEST_F(TrackerWindow, RecordAndClearInOneFrameClearsOnly) {
    auto& c = install(false);
    c.view.map_pin_recorder.start(0);
    const auto epoch = c.view.map_pin_recorder.epoch;
    kc::TrackerView view = view_of(c);
    view.record_requested = true;
    view.clear_requested = true;
    apply_actions(c, view, true);
    EXPECT_FALSE(c.view.map_pin_recorder.active);
    EXPECT_EQ(c.view.map_pin_recorder.epoch, epoch + 1);

    // A new view starts without the earlier requests; reusing the old one would ask for the clear
    // again.
    view = view_of(c);
    view.record_requested = true;
    apply_actions(c, view, true);
    EXPECT_TRUE(c.view.map_pin_recorder.active);
    // The epoch was at +1 after the clear, so one record request on a stopped recorder raises it
    // by three.
    EXPECT_EQ(c.view.map_pin_recorder.epoch, epoch + 4);
}

// The link must reach the launcher as a single argument with nothing altered, although the title
// it is built from holds quotes, an ampersand and spaces.
TEST_F(TrackerWindow, AReviewLinkOpensThroughTheDesktopOnlyAsAWebAddress) {
    auto& c = install(false);
    Launcher launcher;
    // The launcher is a process-wide pointer to a local object, so it is set back to null before
    // the test ends.
    platform::os::set_process_launcher(&launcher);
    const auto link = ks_logic::player_review::review_link(9001, "Old Chapel's \"Chest\" & more", false);
    kc::open_review_link(c.driver, link);
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(launcher.started[0].first, "explorer.exe");
    EXPECT_EQ(launcher.started[0].second, std::vector<std::string>{link});  // one argument, as built

    // Neither text is a web address, so the launcher is not called and the count stays at one; the
    // reason and the link go to the log instead.
    kc::open_review_link(c.driver, "calc.exe");
    kc::open_review_link(c.driver, "file:///etc/passwd");
    EXPECT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(log_count(c, "Could not open player review: not a web address. Link: calc.exe"), 1u);

    // With a proper link but a failing launcher, the log line joins the error's text and its code,
    // 2, with the link, so that the player can still copy it.
    launcher.fail = true;
    kc::open_review_link(c.driver, link);
    EXPECT_EQ(log_count(c, fmt::format("Could not open player review: no such program (os error 2). Link: {}", link)), 1u);
    platform::os::set_process_launcher(nullptr);
}

// The view is a copy, so a switch changed in it has no effect until the actions are applied.
// Turning the follower on also raises its generation by one, which separates the new run from
// hover records of the earlier one.
TEST_F(TrackerWindow, SwitchesAreCopiedBackAndTheFollowerStartsAFreshGeneration) {
    auto& c = install(false);
    const auto generation = c.view.map_pin_follower.generation;
    kc::TrackerView view = view_of(c);
    view.follow_map_pins = true;
    view.help_verify = true;
    view.in_logic_only = true;
    // The false stands for a window closed in this frame: the switches are still copied back, and
    // tracker_open is cleared.
    apply_actions(c, view, false);
    EXPECT_TRUE(c.view.follow_map_pins);
    EXPECT_TRUE(c.view.help_verify_locations);
    EXPECT_TRUE(c.view.tracker_in_logic_only);
    EXPECT_FALSE(c.view.tracker_open);
    EXPECT_TRUE(c.view.map_pin_follower.enabled);
    EXPECT_EQ(c.view.map_pin_follower.generation, generation + 1);
    EXPECT_EQ(c.view.map_pin_follower.status, kc::FollowerStatus::active);
}

// The region grouping a slot-data application handed over belongs to its seed: the per-seed reset
// drops it with the region names.
TEST_F(TrackerWindow, ThePerSeedResetDropsTheRegionGrouping) {
    auto& c = install(false);
    const auto groups = boost::json::parse(R"({"A": [9001, 9002], "B": [9003]})");
    const auto hidden = boost::json::parse("[9004]");
    // Two locations in A and one in B give three entries. The hidden location 9004 is kept in its
    // own set and does not add to them.
    c.view.install_tracker_regions(ks_logic::tracker::build_region_groups(&groups, nullptr, &hidden));
    ASSERT_EQ(c.view.tracker_regions.location_regions.size(), 3u);
    c.view.tracker_region_names.names = {"A", "B"};
    c.reset_per_seed_state();
    EXPECT_TRUE(c.view.tracker_regions.location_regions.empty());
    EXPECT_TRUE(c.view.tracker_regions.hidden.empty());
    EXPECT_FALSE(c.view.tracker_regions.armed());
    EXPECT_TRUE(c.view.tracker_region_names.names.empty());
}

// The title is chosen for each frame from whether the session has a board. Setting one while the
// tracker is open replaces the window under the old title, so the two are not on show together.
TEST_F(TrackerWindow, ABingoSeedShowsItsCardUnderTheBingoTitle) {
    auto& c = install(false);
    c.view.tracker_open = true;
    auto frame = frames(2);
    EXPECT_NE(frame.find_window(kc::kTrackerTitle), nullptr);
    ks_logic::bingo::Board board;
    board.size = 5;
    board.version = 3;
    board.hash = "b1";
    // The cell count matches the board size, 5 * 5 = 25, with locations 100 to 124 and labels
    // counted from 1.
    for (int i = 0; i < 25; ++i) {
        ks_logic::bingo::Cell cell;
        cell.location = 100 + i;
        cell.label = "Objective " + std::to_string(i + 1);
        board.cells.push_back(cell);
    }
    c.bingo.bingo_board = board;
    frame = frames(2);
    const auto* w = frame.find_window(kc::kBingoTitle);
    ASSERT_NE(w, nullptr) << frame.text;
    EXPECT_TRUE(w->has_text("Objective 1")) << w->text;
    EXPECT_EQ(frame.find_window(kc::kTrackerTitle), nullptr);
}

}  // namespace tracker_window_test
