// The mod's overlay frame and its Settings-menu rows, drawn headlessly through the overlay shell
// over a real session state: toasts on screen, notices, F6, the key probes' gating, the order of
// the frame's steps, and the rows' labels and clicks.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "kestrune_tessary/overlay/settings_rows.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "platform/gfx/keys.hpp"
#include "platform/os/input.hpp"
#include "session_support.hpp"
#include "shared/error_display.hpp"
#include "shared/lib.hpp"
#include "shared/overlay.hpp"
#include "shared/probes.hpp"
#include "tessary_rs/client/rich_text.hpp"

namespace overlay_frame_test {

namespace keys = platform::gfx::keys;
using kestrune_tessary::core::OverlaySlot;
using kestrune_tessary::core::OverlayStepInput;
using platform::gfx::FrameRecord;
using platform::gfx::WindowInfo;

// ImGui takes a window's identity from "###" onward, so any visible title put before it is not
// part of the name.
constexpr const char* kMain = "###ty-client-overlay";
// Used both for the renderer's display size and for the expected toast position, so the two cannot
// drift apart.
constexpr float kDisplayHeight = 1000.0f;

// Flattens the rich-text log to plain strings in log order, so a test can compare back() or the
// last few lines with the notices it expects.
std::vector<std::string> log_texts(const session_test::Session& core) {
    std::vector<std::string> out;
    for (const auto& e : core.driver.log) out.push_back(tessary_rs::client::to_string(e.text));
    return out;
}

// Colours are packed with alpha in the top byte and red in the lowest: 0x8059D9FF splits into
// alpha 128 and the colour 0x59D9FF, which is kAmber. A fade can so be checked apart from the hue.
std::uint8_t alpha_of(std::uint32_t colour) { return static_cast<std::uint8_t>(colour >> 24); }
std::uint32_t rgb_of(std::uint32_t colour) { return colour & 0x00FFFFFFu; }
// (1.0, 0.85, 0.35) as 0xBBGGRR.
constexpr std::uint32_t kAmber = (89u << 16) | (217u << 8) | 255u;

// Builds a chain in which each part relies on the one before: harness, session, handle_, display,
// hook_, renderer_. install() sets it up, frames() draws and stores the result in last_, and the
// other helpers look only at last_. A test that changes state must therefore draw a frame before
// it looks for the effect on screen.
class OverlayFrameTest : public ::testing::Test {
protected:
    // The step registry, the frame services, the respec flags and the game services are global to
    // the process, so a value left by another test would leak into this one unless it is reset
    // here.
    void SetUp() override {
        kestrune_tessary::core::test_support::clear_overlay_steps();
        kestrune_tessary::core::test_support::reset_overlay_frame_services();
        kestrune_tessary::respec::RespecRequested.store(false);
        kestrune_tessary::respec::RespecActive.store(false);
        shared::GameServices services;
        // Ties the shell's pause to the real flag, so a test can start and end a respec by storing
        // to RespecActive.
        services.respec_active = [] { return kestrune_tessary::respec::RespecActive.load(); };
        services.no_player = [] { return true; };
        shared::set_game_services(std::move(services));
    }
    // Takes the chain down from the user to the used: the renderer draws through the hook, and the
    // hook owns the display that was built on handle_. Resetting empty pointers does nothing, so
    // this may run twice in a row, which the step-order test relies on.
    void TearDown() override {
        renderer_.reset();
        hook_.reset();
        handle_.reset();
        kestrune_tessary::core::test_support::clear_overlay_steps();
        kestrune_tessary::core::test_support::reset_overlay_frame_services();
        kestrune_tessary::respec::RespecRequested.store(false);
        kestrune_tessary::respec::RespecActive.store(false);
        shared::set_game_services({});
    }

    // The session (connected to the fixture when `connect`) inside the overlay shell.
    session_test::Session& install(bool connect = false) {
        if (connect) harness.start_server();
        auto built = harness.core(harness.config());
        // The raw pointer has to be taken before the session is moved into handle_; afterwards
        // `built` is empty.
        core_ = built.get();
        if (connect) {
            EXPECT_TRUE(session_test::Harness::connect(*core_));
        }
        handle_ = shared::CoreHandle(std::move(built));
        auto loop = std::make_unique<shared::error_display::ErrorDisplay>(shared::overlay::Overlay(), handle_);
        // Taken before the move for the same reason: hook_->install() becomes the owner a few
        // lines below.
        display_ = loop.get();
        display_->overlay()->connect_prompted = true;  // no connection form over the menu bar
        display_->overlay()->font_scale = 1.0f;
        hook_ = std::make_unique<platform::gfx::GraphicsHook>();
        EXPECT_TRUE(hook_->install(std::move(loop)).has_value());
        renderer_ = std::make_unique<platform::gfx::HeadlessRenderer>(
            *hook_, platform::gfx::RendererOptions{.display_width = 6000, .display_height = kDisplayHeight});
        return *core_;
    }

    // Draws one frame per call to run_frames, so that a frame that fails is reported with its own
    // escaped error instead of being lost in a total. The last frame is both returned and kept in
    // last_ for click_on() and main_window().
    FrameRecord frames(int n = 1) {
        for (int i = 0; i < n; ++i) EXPECT_EQ(renderer_->run_frames(1), 1u) << renderer_->escaped_error().value_or("");
        last_ = renderer_->last_frame();
        return last_;
    }
    // Two frames give the key's going down and its coming up a frame each, so that a second
    // press() of the same key counts as a new press.
    void press(int key) {
        renderer_->key_press(key);
        frames(2);
    }
    // Finds the text where the frame in last_ drew it, so frames() must have run since the label
    // last changed. The three frames afterwards cover the move, the press and the release, and
    // leave the outcome in last_. A failed ASSERT here ends only this helper; the calling test
    // carries on.
    void click_on(std::string_view window, std::string_view text) {
        const WindowInfo* w = last_.find_window(window);
        ASSERT_NE(w, nullptr) << last_.text;
        auto at = w->locate(text);
        ASSERT_TRUE(at.has_value()) << "no \"" << text << "\" in " << w->text;
        renderer_->mouse_move(at->x, at->y);
        renderer_->click();
        frames(3);
    }
    // The session's own millisecond clock, the one toasts are stamped with. Tests move it through
    // harness.clock, and drawing frames does not advance it.
    std::uint64_t now() const { return kestrune_tessary::core::core_clock_ms(*core_); }
    // Points into last_, so it is to be fetched again after each frames() rather than kept. Null
    // when the last frame has no such window.
    const WindowInfo* main_window() { return last_.find_window(kMain); }

    // Declared first and so destroyed last: the session is built from the harness and must not
    // outlive it.
    session_test::Harness harness;
    // Borrowed from handle_, and set anew by each install().
    session_test::Session* core_ = nullptr;
    shared::CoreHandle handle_;
    // Borrowed as well: hook_ owns the display once install() has handed it over.
    shared::error_display::ErrorDisplay* display_ = nullptr;
    std::unique_ptr<platform::gfx::GraphicsHook> hook_;
    std::unique_ptr<platform::gfx::HeadlessRenderer> renderer_;
    FrameRecord last_;  // the frame drawn last
};

// ---- toasts ----------------------------------------------------------------------------------------

TEST_F(OverlayFrameTest, ToastsSitBottomLeftInAmberAtTheirFade) {
    auto& core = install();
    // now() is unsigned, so the clock is moved on first; otherwise now() - 5250 could wrap to a
    // huge time.
    harness.clock.advance(std::chrono::seconds(20));
    core.toasts.push_str("fading notice", now() - 5250);  // 0.5 of the way out
    core.toasts.push_str("fresh notice", now());
    const auto frame = frames(2);
    const WindowInfo* toasts = frame.find_window("###ty-toasts");
    ASSERT_NE(toasts, nullptr) << frame.text;
    EXPECT_FLOAT_EQ(toasts->x, 24.0f);
    EXPECT_FLOAT_EQ(toasts->y, kDisplayHeight - 160.0f);
    // The older toast stands above the newer one. If "fresh notice" were missing, find() would
    // give npos and this would still pass; the glyph check below catches that case.
    EXPECT_LT(toasts->text.find("fading notice"), toasts->text.find("fresh notice")) << toasts->text;
    // Half faded means 0.5 * 255 = 127.5, hence 128 with a tolerance of 1 for rounding. The fade
    // touches alpha only, so the colour has to match kAmber exactly.
    struct Row {
        const char* text;
        int alpha;
    };
    for (const Row& row : {Row{"fading notice", 128}, Row{"fresh notice", 255}}) {
        auto glyphs = toasts->glyphs_of(row.text);
        ASSERT_FALSE(glyphs.empty()) << row.text;
        for (const auto& g : glyphs) {
            EXPECT_EQ(rgb_of(g.colour), kAmber) << row.text;
            EXPECT_NEAR(alpha_of(g.colour), row.alpha, 1) << row.text;
        }
    }

    // Expired toasts leave no window at all.
    harness.clock.advance(std::chrono::milliseconds(6000));
    EXPECT_EQ(frames(1).find_window("###ty-toasts"), nullptr);
    // It is the drawn frame that prunes the list; moving the clock alone removes nothing.
    EXPECT_TRUE(core.toasts.toasts.empty());
}

// A notice reaches the player by way of driver.tag_warning: the frame takes it, leaves the
// optional empty, shows a toast and writes a log line. The same text again while its toast is
// still up renews that toast's time instead of adding a second one, yet the log gets a line for
// both.
TEST_F(OverlayFrameTest, ARepeatedNoticeRefreshesItsToastAndLogsAgainLiterally) {
    auto& core = install();
    // Holds both printf and fmt placeholders. Were the text ever used as a format string, on the
    // way to the log or to ImGui, it would come out changed, so the exact comparisons below would
    // fail.
    const std::string notice = "tags %s%n could not reach {} the server";
    core.driver.tag_warning = notice;
    frames(1);
    const auto first_time = core.toasts.toasts.at(0).shown_at;
    // Shorter than a toast's life, so the first toast is still there to be renewed. The renewed
    // time must then be exactly 1500 ms later.
    harness.clock.advance(std::chrono::milliseconds(1500));
    core.driver.tag_warning = notice;
    const auto frame = frames(1);
    ASSERT_EQ(core.toasts.toasts.size(), 1u);
    EXPECT_EQ(core.toasts.toasts[0].shown_at, first_time + 1500);
    EXPECT_FALSE(core.driver.tag_warning.has_value());
    auto lines = log_texts(core);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 2);
    ASSERT_NE(frame.find_window("###ty-toasts"), nullptr);
    EXPECT_TRUE(frame.find_window("###ty-toasts")->has_text(notice)) << frame.find_window("###ty-toasts")->text;
}

// ---- keys ------------------------------------------------------------------------------------------

TEST_F(OverlayFrameTest, F6TogglesOncePerPressAndAtTheRepeatRateWhileHeld) {
    auto& core = install();
    frames(1);
    press(keys::kF6);
    EXPECT_TRUE(core.view.tracker_open);
    press(keys::kF6);
    EXPECT_FALSE(core.view.tracker_open);

    // Held for one second: the first press, then one more each 50 ms after a 275 ms delay.
    renderer_->key_down(keys::kF6);
    int toggles = 0;
    // Each flip is found by comparing with the frame before. Two toggles inside one frame would
    // cancel out unseen, but a frame of about 17 ms is well below the 50 ms repeat.
    bool last = core.view.tracker_open;
    for (int i = 0; i < 60; ++i) {
        frames(1);
        if (core.view.tracker_open != last) ++toggles;
        last = core.view.tracker_open;
    }
    renderer_->key_up(keys::kF6);
    frames(1);
    // The press counts at 0 ms, then repeats follow at 275, 325 and so on up to 975 ms, which is
    // 15 more and 16 in all. One either way is allowed for where the frame boundaries fall.
    EXPECT_GE(toggles, 15);
    EXPECT_LE(toggles, 17);
}

// Puts recorders in the two probe slots and compares what they receive with a table. F7 and F8
// reach trap_fire as kinds 0 and 1; F9 and F11 reach trap_feel_effect as kinds 0 and 2. Because
// the lists must match exactly, the test also proves that a press drawn over two frames calls a
// step once.
TEST_F(OverlayFrameTest, ProbeKeysFollowTheirSwitchesAndTheCompanionLibrary) {
    install();
    std::vector<std::pair<std::string, int>> calls;
    // Makes one step per name. `calls` is held by reference and so must outlive the last frame
    // drawn; `name` is a string literal, so keeping the pointer is fine. Returning nullopt means
    // the step has no notice to show.
    auto recorder = [&](const char* name) {
        return [&calls, name](session_test::Session&, const OverlayStepInput& in) -> std::optional<std::string> {
            calls.emplace_back(name, in.kind);
            return std::nullopt;
        };
    };
    kestrune_tessary::core::register_overlay_step(OverlaySlot::trap_fire, recorder("fire"));
    kestrune_tessary::core::register_overlay_step(OverlaySlot::trap_feel_effect, recorder("feel"));

    struct Case {
        const char* name;
        shared::probes::ProbeMap probes;
        const char* traps_env;
        const char* feel_env;
        bool companion;
        std::vector<std::pair<std::string, int>> wanted;  // after F7, F8, F9, F11
    };
    // The trap probe is off until a key or the environment turns it on, while the trap feel probe
    // is on until something turns it off. For trap feel the environment outweighs the key: "0"
    // beats a key of true, and "yes" beats a key of false. With the companion library loaded F9
    // does nothing, but F11 still works.
    const std::vector<Case> cases = {
        {"no settings", {}, nullptr, nullptr, false, {{"feel", 0}, {"feel", 2}}},
        {"traps on by key", {{"traps", true}}, nullptr, nullptr, false,
         {{"fire", 0}, {"fire", 1}, {"feel", 0}, {"feel", 2}}},
        {"traps on by env", {}, "1", nullptr, false, {{"fire", 0}, {"fire", 1}, {"feel", 0}, {"feel", 2}}},
        {"traps off", {{"traps", false}}, nullptr, nullptr, false, {{"feel", 0}, {"feel", 2}}},
        {"trap feel off by key", {{"trap_feel", false}}, nullptr, nullptr, false, {}},
        {"trap feel off by env", {{"trap_feel", true}}, "", "0", false, {{"fire", 0}, {"fire", 1}}},
        {"env wins over key", {{"trap_feel", false}}, nullptr, "yes", false, {{"feel", 0}, {"feel", 2}}},
        {"companion loaded", {}, nullptr, nullptr, true, {{"feel", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every input is set or unset for each case, so no case depends on the one before it.
        shared::probes::set_from_config(c.probes);
        if (c.traps_env) ::setenv("KS_TRAP_PROBE", c.traps_env, 1);
        else ::unsetenv("KS_TRAP_PROBE");
        if (c.feel_env) ::setenv("KS_TRAP_FEEL_PROBE", c.feel_env, 1);
        else ::unsetenv("KS_TRAP_FEEL_PROBE");
        platform::os::input::devices().set_module_loaded("ks_tobbin.dll", c.companion);
        calls.clear();
        for (int key : {keys::kF7, keys::kF8, keys::kF9, keys::kF11}) press(key);
        EXPECT_EQ(calls, c.wanted);
    }
    ::unsetenv("KS_TRAP_PROBE");
    ::unsetenv("KS_TRAP_FEEL_PROBE");
    // The fixture's TearDown does not touch the module list, the probe settings or the
    // environment, so the test puts them back itself.
    platform::os::input::devices().set_module_loaded("ks_tobbin.dll", false);
    shared::probes::set_from_config({});
}

// ---- the order of the steps --------------------------------------------------------------------

TEST_F(OverlayFrameTest, StepsRunInTheirOrderWithTheFramesOwnStepsBetween) {
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        // Both rounds share one fixture object, so each starts with a fresh session and empty
        // registries by calling the pair by hand.
        TearDown();
        SetUp();
        auto& core = install(connected);
        frames(1);
        std::vector<std::string> order;
        std::vector<std::string> seen;  // what the stand-ins observed of the frame's own steps
        // The registered lambda outlives this call and therefore copies `body`, but it refers to
        // `order`, and the bodies refer to `seen`. No frame may be drawn between the end of a
        // round and the TearDown() that clears the steps.
        auto add = [&](OverlaySlot slot, const char* name, std::function<std::optional<std::string>(session_test::Session&, const OverlayStepInput&)> body = {}) {
            kestrune_tessary::core::register_overlay_step(
                slot, [&order, name, body](session_test::Session& s, const OverlayStepInput& in) -> std::optional<std::string> {
                    // Kind 0 leaves the bare name; other kinds are appended, so trap_fire of kind
                    // 1 is recorded as "11 fire:1".
                    order.push_back(in.kind ? fmt::format("{}:{}", name, in.kind) : std::string(name));
                    // An empty std::function tests false, so a slot added without a body just
                    // returns no notice.
                    return body ? body(s, in) : std::nullopt;
                });
        };
        using S = OverlaySlot;
        // The driver's warning must still be waiting here: the respec notice comes first, both on
        // screen and in the log.
        add(S::respec_notice, "1 respec", [&](session_test::Session& s, const OverlayStepInput&) {
            seen.push_back(fmt::format("driver notice pending at 1: {}", s.driver.tag_warning.has_value()));
            return std::optional<std::string>("respec notice");
        });
        // By now F6 has opened the tracker and the driver's warning has become a toast. The count
        // of 3 is the stale toast, the respec notice and the driver notice; nothing has been
        // pruned yet.
        add(S::map_connection, "4 connection", [&](session_test::Session& s, const OverlayStepInput&) {
            seen.push_back(fmt::format("tracker open at 4: {}", s.view.tracker_open));
            seen.push_back(fmt::format("toasts at 4: {}", s.toasts.toasts.size()));
            return std::nullopt;
        });
        add(S::map_withdraw, "5 withdraw");
        // What this step returns goes to the log only: "pin line" is in the log tail below but not
        // among the toasts.
        add(S::pin_recording, "7 recording", [&](session_test::Session&, const OverlayStepInput& in) {
            seen.push_back(fmt::format("input free at 7: {}", in.input_free));
            return std::optional<std::string>("pin line");
        });
        add(S::pin_following, "8 following");
        add(S::traps, "9 traps", [](session_test::Session&, const OverlayStepInput&) { return std::optional<std::string>("trap notice"); });
        add(S::ability_lock, "10 ability lock");
        add(S::trap_fire, "11 fire");
        add(S::trap_feel, "12 trap feel");
        add(S::trap_feel_effect, "13 effect");
        add(S::map_switches, "14 switches");
        add(S::hint_scan, "15 hints");
        add(S::map_colors, "16 colours");
        add(S::check_states, "17 check states");
        // The expired toast is still at the front this late in the frame, so pruning must come
        // after this step.
        add(S::lock_hints, "18 lock hints", [&](session_test::Session& s, const OverlayStepInput&) {
            seen.push_back(fmt::format("stale toast at 18: {}", s.toasts.toasts.front().text == "stale"));
            return std::nullopt;
        });
        add(S::tracker_window, "18 tracker");

        auto& services = kestrune_tessary::core::overlay_frame_services();
        // Replaces the real key test, so the five keys count as pressed in every frame and all
        // key-driven steps fall into the same one.
        services.key_pressed = [](int key) {
            return key == keys::kF6 || key == keys::kF7 || key == keys::kF8 || key == keys::kF9 || key == keys::kF11;
        };
        services.traps_probe = [] { return true; };
        services.trap_feel_probe = [] { return true; };
        // Without the companion both F9 and F11 act, which is why "13 effect" and "13 effect:2"
        // are both expected.
        services.companion_loaded = [] { return false; };

        // The stale toast is stamped 0, so after this step of the clock it is at least 30 seconds
        // old.
        harness.clock.advance(std::chrono::seconds(30));
        core.toasts.push_str("stale", 0);
        core.driver.tag_warning = "driver notice";
        // One frame only: the keys stay pressed, so a second frame would record every step again
        // and close the tracker.
        const auto frame = frames(1);

        std::vector<std::string> wanted = {"1 respec", "4 connection"};
        // Withdrawing runs only without a connection; following and the hint scan run only with
        // one. The remaining steps run in both rounds.
        if (!connected) wanted.push_back("5 withdraw");
        wanted.push_back("7 recording");
        if (connected) wanted.push_back("8 following");
        for (const char* s : {"9 traps", "10 ability lock", "11 fire", "11 fire:1", "12 trap feel", "13 effect",
                              "13 effect:2", "14 switches"}) {
            wanted.push_back(s);
        }
        if (connected) wanted.push_back("15 hints");
        for (const char* s : {"16 colours", "17 check states", "18 lock hints", "18 tracker"}) wanted.push_back(s);
        EXPECT_EQ(order, wanted);
        EXPECT_EQ(seen, (std::vector<std::string>{"driver notice pending at 1: true", "tracker open at 4: true",
                                                  "toasts at 4: 3", "input free at 7: false", "stale toast at 18: true"}));
        // 19: the stale toast expired before drawing; the notices are on screen in their order.
        std::vector<std::string> texts;
        for (const auto& t : core.toasts.toasts) texts.push_back(t.text);
        EXPECT_EQ(texts, (std::vector<std::string>{"respec notice", "driver notice", "trap notice"}));
        ASSERT_NE(frame.find_window("###ty-toasts"), nullptr);
        auto lines = log_texts(core);
        // Earlier frames may have logged lines too, so only the last four are compared. The frame
        // just drawn adds four, so there are enough to take.
        std::vector<std::string> tail(lines.end() - 4, lines.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"respec notice", "driver notice", "pin line", "trap notice"}));
    }
}

// UINT64_MAX - 50 + 100 would wrap to 49, a due time long past, and the work would fall due at
// once. The sum is held at UINT64_MAX instead.
TEST_F(OverlayFrameTest, DueTimesSaturate) {
    EXPECT_EQ(kestrune_tessary::core::due_after(1000, 100), 1100u);
    EXPECT_EQ(kestrune_tessary::core::due_after(UINT64_MAX - 50, 100), UINT64_MAX);
    EXPECT_EQ(kestrune_tessary::core::due_after(UINT64_MAX, 1000), UINT64_MAX);
}

// A counter in one slot shows whether the mod's part of the frame ran at all. One normal frame
// brings it to 1, and two frames during a respec must leave it there.
TEST_F(OverlayFrameTest, NothingOfTheModRunsWhileARespecRuns) {
    auto& core = install();
    int runs = 0;
    kestrune_tessary::core::register_overlay_step(OverlaySlot::ability_lock, [&](session_test::Session&, const OverlayStepInput&) {
        ++runs;
        return std::optional<std::string>();
    });
    frames(1);
    EXPECT_EQ(runs, 1);
    // Stamped with the current time, so its absence below comes from the pause and not from
    // expiry.
    core.toasts.push_str("hidden", now());
    kestrune_tessary::respec::RespecActive.store(true);
    EXPECT_EQ(frames(2).find_window("###ty-toasts"), nullptr);
    EXPECT_EQ(runs, 1);
}

// ---- Settings-menu rows ------------------------------------------------------------------------

TEST_F(OverlayFrameTest, DeathLinkRowFollowsTheSeedUntilTheSessionOverridesIt) {
    auto& core = install();
    frames(2);
    ASSERT_NE(main_window(), nullptr);
    EXPECT_FALSE(main_window()->has_text("DeathLink")) << main_window()->text;

    // Filled in by hand in place of a connection. Until the seed's data is there the row is not
    // drawn at all.
    core.seed.tag_options = shared::core::SeedTags{.death_link = true};
    core.seed.slot_data_applied = true;
    frames(1);
    EXPECT_TRUE(main_window()->has_text("DeathLink: ON (seed)")) << main_window()->text;
    click_on(kMain, "DeathLink: ON (seed)");
    // Compares an optional with false, which fails for an empty optional: the click must store
    // "off" as an override, not merely clear a value.
    EXPECT_EQ(core.driver.death_link_override, false);
    EXPECT_TRUE(main_window()->has_text("DeathLink: off (session override)")) << main_window()->text;
    const std::string notice = "DeathLink disabled for this session (seed setting: on)";
    ASSERT_FALSE(core.toasts.toasts.empty());
    EXPECT_EQ(core.toasts.toasts.back().text, notice);
    EXPECT_EQ(log_texts(core).back(), notice);

    // A second click flips it again and stays an override.
    click_on(kMain, "DeathLink: off (session override)");
    // The override now equals the seed's own setting but is still kept, so the label goes on
    // saying "session override".
    EXPECT_EQ(core.driver.death_link_override, true);
    EXPECT_TRUE(main_window()->has_text("DeathLink: ON (session override)"));
    EXPECT_EQ(log_texts(core).back(), "DeathLink ENABLED for this session (seed setting: on)");
    // The per-seed reset gives the seed its say back.
    core.reset_per_seed_state();
    // An empty optional, not false, is what lets the seed decide again.
    EXPECT_FALSE(core.driver.death_link_override.has_value());
}

TEST_F(OverlayFrameTest, RespecRowAsksOnlyWhenNothingIsAskedOrRunning) {
    // The shell here keeps drawing during a respec, so the row's own test is what is seen.
    shared::GameServices services;
    services.no_player = [] { return true; };
    shared::set_game_services(std::move(services));
    install();
    frames(2);
    namespace respec = kestrune_tessary::respec;
    // A click raises the request only when idle. One already raised stays raised, and during a
    // running respec the click is ignored, so the flag stays false.
    struct Case {
        bool requested, active;
        bool requested_after;
    };
    for (const Case c : {Case{false, false, true}, Case{true, false, true}, Case{false, true, false}}) {
        respec::RespecRequested.store(c.requested);
        respec::RespecActive.store(c.active);
        frames(1);
        click_on(kMain, "Respec (experimental)");
        EXPECT_EQ(respec::RespecRequested.load(), c.requested_after);
    }
}

// Goes through the remaining rows by clicking them and reading their new labels. Rows that depend
// on a refusal or on lock hint numbers must be absent until that state is set.
TEST_F(OverlayFrameTest, RowsNameTheTrackerHintsRefusalAndLockHints) {
    auto& core = install();
    frames(2);
    EXPECT_TRUE(main_window()->has_text("Hint toasts: ON"));
    EXPECT_FALSE(main_window()->has_text("VERSION MISMATCH"));
    EXPECT_FALSE(main_window()->has_text("Lock hints"));

    click_on(kMain, "Tracker (F6)");
    EXPECT_TRUE(core.view.tracker_open);
    click_on(kMain, "Tracker (F6)");
    EXPECT_FALSE(core.view.tracker_open);
    click_on(kMain, "Hint toasts: ON");
    EXPECT_FALSE(core.view.hint_toasts_enabled);
    EXPECT_TRUE(main_window()->has_text("Hint toasts: off"));

    // The row shows a fixed warning rather than this text; a refusal being present is enough to
    // make it appear.
    core.seed.seed_refusal = "Client too old for this seed: 2.0.0";
    frames(1);
    click_on(kMain, "VERSION MISMATCH -- acknowledge in Tracker (F6)");
    EXPECT_TRUE(core.view.tracker_open);
    click_on(kMain, "VERSION MISMATCH -- acknowledge in Tracker (F6)");
    EXPECT_TRUE(core.view.tracker_open);  // opens, never closes
    // Acknowledging does not remove the row, since the refusal still stands; only its label
    // changes.
    core.seed.version_mismatch_acknowledged = true;
    frames(1);
    EXPECT_TRUE(main_window()->has_text("VERSION MISMATCH -- details (F6)"));

    struct Case {
        std::uint64_t progress, cost;
        const char* label;
    };
    // Ready means progress has reached the cost, so 0/0 counts as ready, and 9/5 is shown as it is
    // rather than cut to 5/5.
    for (const Case c : {Case{3, 5, "Lock hints: 3/5"}, Case{5, 5, "Lock hints: 5/5 -- ready"},
                         Case{0, 0, "Lock hints: 0/0 -- ready"}, Case{9, 5, "Lock hints: 9/5 -- ready"}}) {
        core.view.lock_hint_stats = kestrune_tessary::core::LockHintStats{c.progress, c.cost};
        // The label is asked for directly, without a frame. The loop leaves 9/5 in the view, and
        // the click below relies on that label.
        EXPECT_EQ(kestrune_tessary::core::lock_hint_label(core.view), c.label);
    }
    // Closed first, so that the click has a visible effect to check.
    core.view.tracker_open = false;
    frames(1);
    click_on(kMain, "Lock hints: 9/5 -- ready");
    EXPECT_TRUE(core.view.tracker_open);
}

}  // namespace overlay_frame_test
