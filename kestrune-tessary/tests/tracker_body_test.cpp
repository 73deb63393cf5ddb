// The tracker body drawn in headless overlay frames over views a test builds: the banner, the
// region rows in their two passes with the four lock-button states, the filters, the review
// buttons and the map pin's candidates; and the pure parts beside it (the summary, the pin
// catalogues).

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/overlay/tracker_window.hpp"
#include "ks_logic/overlay/player_review.hpp"
#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"

namespace tracker_body_test {

namespace kc = kestrune_tessary::core;
namespace gfx = platform::gfx;
namespace lh = ks_logic::lock_hints;

using Names = std::unordered_map<std::int64_t, std::string>;

// Runs the tracker body one frame at a time and reads back what was drawn. The fixture's SetUp
// hands a loop of this type to the graphics hook, and its replaceable body draws the tracker
// window from the fixture's view, or whatever a test puts in draw. Tests set fields of that view,
// call window() to render and read text, and click at positions found in that text; the drawing
// reports purchases, links and requests back through the same view. The tests on pin candidates
// and the summary call their functions directly, with no frame.
struct BodyLoop : gfx::RenderLoop {
    std::function<void(gfx::Frame&)> body = [](gfx::Frame&) {};
    void render(gfx::Frame& frame) override { body(frame); }
};

// --- pure parts ----------------------------------------------------------------------------

TEST(PinCandidates, OutcomesOfTheCatalogues) {
    // Stands in for the seed: only these five locations count as part of it, whatever else the
    // catalogues hold.
    const Names names{{9001, "a"}, {9002, "b"}, {9003, "c"}, {9004, "d"}, {9005, "e"}};
    struct Case {
        std::uint32_t kind, a, b;
        kc::PinOutcome outcome;
        std::vector<std::int64_t> in_seed;
    };
    // Evidence has to agree. Lot 1/10010 alone gives 9001, and so does marker 1040010 with it, but
    // marker 999 with the same lot gives no_match. Lot 10070 is found in the catalogue but has no
    // entry in names, so it ends as not_in_seed with an empty list.
    const Case cases[] = {
        {0, 0, 0, kc::PinOutcome::not_enough, {}},
        {0, 3, 10010, kc::PinOutcome::conflicting, {}},  // no third lot table
        {0, 1, 0, kc::PinOutcome::conflicting, {}},      // a lot table without a row
        {0, 1, 99999, kc::PinOutcome::no_match, {}},
        {999, 1, 10010, kc::PinOutcome::no_match, {}},   // the marker's flag is another lot's
        {0, 1, 10070, kc::PinOutcome::not_in_seed, {}},
        {0, 1, 10010, kc::PinOutcome::one, {9001}},
        {1040010, 1, 10010, kc::PinOutcome::one, {9001}},
        {0, 1, 10060, kc::PinOutcome::several, {9002, 9003}},
        {1040100, 0, 0, kc::PinOutcome::several, {9004, 9005}},  // a marker without a lot
    };
    for (const auto& c : cases) {
        const auto got = kc::pin_candidates(c.kind, c.a, c.b, names);
        EXPECT_EQ(got.outcome, c.outcome) << c.kind << " " << c.a << " " << c.b;
        EXPECT_EQ(got.in_seed, c.in_seed) << c.kind << " " << c.a << " " << c.b;
    }
    // The text comes from the catalogue, not from the seed's names: 9003 is called "c" above.
    EXPECT_EQ(kc::catalog_location_name(9003), "Broken Gate - Cellar");
    EXPECT_EQ(kc::catalog_location_name(42), std::nullopt);
}

TEST(TrackerSummary, RowsCountsAndHiddenLocations) {
    // Out of order on purpose: the completed list is expected sorted, as 1, 3.
    const std::vector<std::int64_t> checked{3, 1};
    const std::vector<std::int64_t> missing{5, 2, 4, 6};
    const std::unordered_set<std::uint64_t> unobtainable{6};
    const std::unordered_map<std::int64_t, std::string> regions{{1, "Chapel"}, {2, "Chapel"}, {3, "Gate"},
                                                                {4, "Gate"},   {5, ""},       {6, "Gate"}};
    const ks_logic::tracker::LocationRegions groups{{1, "Chapel"}, {2, "Chapel"}, {3, "Gate"}, {4, "Gate"}, {6, "Gate"}};
    const std::unordered_set<std::int64_t> surface{2, 3};
    const std::set<std::string> open{"Chapel"};
    std::map<std::int64_t, kc::HintedLocation> hinted;
    // The key alone marks location 4 as hinted; the value stays at its defaults.
    hinted[4] = {};
    kc::TrackerSummaryInputs in;
    in.checked = checked;
    in.missing = missing;
    // The inputs hold pointers to these locals, so the locals must outlive each build made from
    // them.
    in.unobtainable = &unobtainable;
    in.location_regions = &regions;
    in.surface = &surface;
    in.open_regions = &open;
    in.hinted = &hinted;
    in.groups = &groups;
    kc::TrackerSummaryBuild whole(in);
    // An unlimited budget finishes the build in a single call.
    const auto built = kc::build_tracker_summary(whole, SIZE_MAX);
    ASSERT_TRUE(built);
    const kc::TrackerSummary& s = *built;
    EXPECT_EQ(s.checked, 2u);
    EXPECT_EQ(s.total, 5u);  // six less the unobtainable one
    EXPECT_EQ(s.hidden, 1u);
    EXPECT_EQ(s.in_logic_done, 1u);   // 1 (Chapel open); 3 lies in the closed Gate
    EXPECT_EQ(s.in_logic_total, 3u);  // 1, 2 and 5 (an empty region is in logic)
    // The surface set is {2, 3}, and of those only 3 is checked.
    EXPECT_EQ(s.surface_done, 1u);
    EXPECT_EQ(s.surface_total, 2u);
    EXPECT_EQ(s.completed, (std::vector<std::int64_t>{1, 3}));
    // Members read as id, hinted, surface, in logic. Checked locations are counted but not listed:
    // Gate has 3 done and 4 open, so it reads 1 of 2 with only 4 as a member. Location 6 is
    // unobtainable and appears in neither number.
    const std::vector<kc::TrackerRegionRow> rows{
        {"(unknown region)", {{5, false, false, true}}, 0, 1, true},
        {"Chapel", {{2, false, true, true}}, 1, 2, true},
        {"Gate", {{4, true, false, false}}, 1, 2, false},
    };
    EXPECT_EQ(s.regions, rows);

    // Built a slice at a time, the same summary.
    kc::TrackerSummaryBuild build(in);
    // Six locations do not fit a budget of four, so the first call yields nothing and the build
    // object keeps its progress. The second call has to be given that same object to finish the
    // remainder.
    EXPECT_FALSE(kc::build_tracker_summary(build, 4));
    EXPECT_EQ(build.grouped(), 4u);
    const auto sliced = kc::build_tracker_summary(build, 4);
    ASSERT_TRUE(sliced);
    EXPECT_EQ(sliced->regions, rows);
    EXPECT_EQ(sliced->completed, s.completed);
    EXPECT_EQ(std::tie(sliced->total, sliced->hidden, sliced->in_logic_total),
              std::tie(s.total, s.hidden, s.in_logic_total));
}

// --- drawn frames --------------------------------------------------------------------------

class TrackerBody : public ::testing::Test {
protected:
    // The view gets pointers to the fixture's own maps, so a test that later assigns names or
    // regions changes what the next frame draws without wiring the view again.
    void SetUp() override {
        auto loop = std::make_unique<BodyLoop>();
        loop->body = [this](gfx::Frame& frame) {
            // A fixed position and size keep the layout the same from frame to frame, so a
            // position read in one frame still fits the click in the next.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1200, 1000));
            ImGui::Begin("Tracker body");
            if (draw) {
                draw(frame);
            } else {
                // The frame belongs to the current render call, so the pointer is renewed each
                // time.
                view.ui = &frame;
                kc::draw_tracker_body(view);
            }
            ImGui::End();
        };
        // The hook takes over the loop here, before the renderer is built on that hook.
        ASSERT_TRUE(hook.install(std::move(loop)).has_value());
        renderer = std::make_unique<gfx::HeadlessRenderer>(hook, gfx::RendererOptions{});
        names = {{1, "Old Chapel - Chest"}, {2, "Broken Gate - Cellar"}, {4, "Far Shore - Pier"},
                 {7, "Marsh - Hut"}};
        view.location_names = &names;
        view.location_regions = &regions;
        view.region_summary_label = "regions in seed: 0/29 (expand for included/excluded)";
    }

    // Renders one frame and returns a reference into record. The next call, including the one
    // inside click or click_after, overwrites record, so read everything needed from an earlier
    // result first. A window that was not drawn fails the test and yields the empty one instead of
    // a null dereference.
    const gfx::WindowInfo& window() {
        renderer->run_frames(1);
        record = renderer->last_frame();
        const auto* w = record.find_window("Tracker body");
        EXPECT_NE(w, nullptr);
        return w ? *w : empty;
    }
    // Locates the text in a freshly drawn frame, so it must be visible now. The extra frames let
    // the press, the release and the resulting change pass through the body. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    void click(const std::string& text) {
        const auto at = window().locate(text);
        ASSERT_TRUE(at.has_value()) << text << "\n" << record.text;
        renderer->mouse_move(at->x, at->y);
        renderer->click(0);
        renderer->run_frames(3);
    }

    // Clicks the first `fragment` drawn after `anchor`.
    void click_after(const std::string& anchor, const std::string& fragment) {
        const auto& w = window();
        const auto from = w.text.find(anchor);
        ASSERT_NE(from, std::string::npos) << w.text;
        // The search starts past the anchor's end, so a match inside the anchor or before it does
        // not count.
        const auto at = w.text.find(fragment, from + anchor.size());
        ASSERT_NE(at, std::string::npos) << w.text;
        // Glyphs carry their offset in the window text, which turns the text match into a screen
        // position: the centre of the fragment's first letter.
        const auto glyph = std::find_if(w.glyphs.begin(), w.glyphs.end(), [&](const auto& g) { return g.offset == at; });
        ASSERT_NE(glyph, w.glyphs.end());
        renderer->mouse_move((glyph->x0 + glyph->x1) / 2, (glyph->y0 + glyph->y1) / 2);
        renderer->click(0);
        renderer->run_frames(3);
    }

    // Rows in a closed region: Gate's lock is scouted in the own world (buyable), Shore's is
    // nowhere in it (another world), Marsh's placement is known and hinted.
    void locked_rows(std::uint64_t surface_done) {
        // A new summary replaces the old one on each call, so a test can call this again to change
        // the credits; purchases already recorded stay in the view.
        auto summary = std::make_shared<kc::TrackerSummary>();
        summary->regions = {
            {"Chapel", {{1, false, true, true}}, 1, 2, true},
            {"Gate", {{2, false, false, false}}, 0, 1, false},
            {"Marsh", {{7, false, false, false}}, 0, 1, false},
            {"Shore", {{4, false, false, false}}, 0, 1, false},
        };
        // The totals agree with the rows: 1/2 and three times 0/1 make 1 of 5.
        summary->checked = 1;
        summary->total = 5;
        view.summary = summary;
        regions = {{1, "Chapel"}, {2, "Gate"}, {4, "Shore"}, {7, "Marsh"}};
        view.region_locks = {{"Gate", "Gate Lock"}, {"Shore", "Shore Lock"}, {"Marsh", "Marsh Lock"}};
        view.scout_cache = {{77, "Gate Lock"}, {78, "Whetstone"}};
        view.lock_placements = &placements;
        // The same location and world as Marsh Lock's entry in placements, which is what makes
        // that lock count as hinted.
        view.hint_pairs = {{88, 2}};
        view.lock_hints_usable = true;
        view.own_slot = 1;
        // With surface_done at 3 the button reads "hint lock (2)"; at 1 it reads "hint lock (2 --
        // have 1)".
        view.price = {10, surface_done, 0, 2, 10};  // one hint costs 2
    }

    // Declared before the renderer that is built on it, so it is destroyed after the renderer.
    gfx::GraphicsHook hook;
    std::unique_ptr<gfx::HeadlessRenderer> renderer;
    // Empty by default, which selects the tracker body; a test that sets it draws its own content
    // instead.
    std::function<void(gfx::Frame&)> draw;
    kc::TrackerView view;
    Names names;
    const std::unordered_map<std::string, ks_logic::slot_data::LockHintPlacement> placements{{"Marsh Lock", {88, 2}}};
    std::unordered_map<std::int64_t, std::string> regions;
    gfx::FrameRecord record;
    gfx::WindowInfo empty;
};

TEST_F(TrackerBody, LockedRowsInTheirPassesWithTheFourButtonStates) {
    locked_rows(3);
    const auto& w = window();
    // Another world's lock and a hinted one keep the name in the first pass; a buyable one hides
    // it and comes after.
    const auto shore = w.text.find("Shore 0/1 [locked]");
    const auto marsh = w.text.find("Marsh 0/1 [locked]");
    // Gate's row: both its name and its total are withheld.
    const auto hidden = w.text.find("Locked region 0/?? [locked]");
    ASSERT_NE(shore, std::string::npos) << w.text;
    ASSERT_NE(marsh, std::string::npos) << w.text;
    ASSERT_NE(hidden, std::string::npos) << w.text;
    EXPECT_LT(shore, hidden);
    EXPECT_LT(marsh, hidden);
    // The real name must not appear anywhere in the window, not just be missing from the row's
    // header.
    EXPECT_EQ(w.text.find("Gate 0/1"), std::string::npos);
    EXPECT_TRUE(w.has_text("Chapel  1/2"));
    EXPECT_TRUE(w.has_text("lock is in another world -- use !hint"));
    EXPECT_TRUE(w.has_text("hinted"));
    EXPECT_TRUE(w.has_text("hint lock (2)"));

    click("hint lock (2)");
    // Gate Lock was scouted at location 77 in the own world, slot 1, so that pair is what gets
    // bought.
    EXPECT_EQ(view.purchases, (std::vector<lh::LockHintPurchase>{{77, 1}}));

    // The hidden row's header opens on a line that keeps the name hidden.
    click("Locked region 0/??");
    EXPECT_TRUE(window().has_text("hidden until this region is unlocked or hinted"));
    // Location 2 is the member of the hidden Gate row, and its name would give the region away.
    EXPECT_FALSE(window().has_text("Broken Gate - Cellar"));

    // Rebuilds the same rows with one credit against a cost of two, which brings out the fourth
    // button state.
    locked_rows(1);  // too few credits
    EXPECT_TRUE(window().has_text("hint lock (2 -- have 1)"));
}

TEST_F(TrackerBody, AKnownPlacementIsWhatTheRowBuys) {
    locked_rows(3);
    view.hint_pairs.clear();  // Marsh's lock is placed in world 2 and not hinted yet
    // Without its scouted lock Gate is no longer buyable, so the one button left to click is
    // Marsh's.
    view.scout_cache.erase(77);
    const auto& w = window();
    EXPECT_TRUE(w.has_text("hint lock (2)")) << w.text;
    click("hint lock (2)");
    // The pair comes from placements: location 88 in world 2, not the own slot.
    EXPECT_EQ(view.purchases, (std::vector<lh::LockHintPurchase>{{88, 2}}));
}

TEST_F(TrackerBody, FiltersHideRowsWithNoMemberLeft) {
    locked_rows(3);
    // Chapel's open member, location 1, is both in logic and on the surface, while the other rows'
    // members are neither. Chapel therefore survives either filter and the rest vanish.
    view.in_logic_only = true;
    auto& w = window();
    EXPECT_TRUE(w.has_text("Chapel  1/2")) << w.text;
    EXPECT_FALSE(w.has_text("Shore"));
    EXPECT_FALSE(w.has_text("Locked region"));
    view.in_logic_only = false;
    view.surface_only = true;
    EXPECT_TRUE(window().has_text("Chapel  1/2"));
    EXPECT_FALSE(window().has_text("Marsh"));
}

TEST_F(TrackerBody, MemberLinesAndTheirReviewButtons) {
    locked_rows(3);
    // The review buttons are looked for with this switch on; the map pin test leaves it alone and
    // expects a line asking for it.
    view.help_verify = true;
    click("Chapel 1/2");
    const auto& w = window();
    EXPECT_TRUE(w.has_text("* Old Chapel - Chest")) << w.text;
    click_after("Old Chapel - Chest", "Review");
    ASSERT_TRUE(view.review_link.has_value());
    EXPECT_EQ(*view.review_link, ks_logic::player_review::review_link(1, "Old Chapel - Chest", false));
    // Cleared so that the link from the first button cannot stand in for the second one's.
    view.review_link.reset();
    click_after("Old Chapel - Chest", "Ma");  // the button clips the descender
    EXPECT_EQ(view.review_link, ks_logic::player_review::review_link(1, "Old Chapel - Chest", true));

    // A location the seed does not name gets no buttons.
    draw = [this](gfx::Frame& frame) {
        ImGui::TextUnformatted("(location 99)");
        kc::draw_review_buttons(names, &frame, 99, view.review_link);
    };
    EXPECT_FALSE(window().has_text("Review"));
}

TEST_F(TrackerBody, TheBannerAndItsAcknowledgement) {
    // With no mismatch text set there is no banner.
    EXPECT_FALSE(window().has_text("VERSION MISMATCH"));
    view.mismatch_text = "Client too old for this seed: 2.0.0";
    EXPECT_TRUE(window().has_text("VERSION MISMATCH -- UNSAFE PAIRING"));
    click("I understand");
    // The drawing writes the acknowledgement into the view, which lasts between frames, so the
    // next frame shows the short line in place of the button.
    EXPECT_TRUE(view.mismatch_acknowledged);
    const auto& w = window();
    EXPECT_TRUE(w.has_text("Warning acknowledged for this connection; reconnecting will show it again.")) << w.text;
    EXPECT_FALSE(w.has_text("I understand"));
}

TEST_F(TrackerBody, AMapPinListsItsSeedCandidatesUnlessTheCatalogueDiffers) {
    names = {{9002, "Old Chapel - Altar"}, {9003, "Broken Gate - Cellar"}};
    kc::MapPinView pin;
    pin.key_a = 1;
    pin.key_b = 10060;
    // Lot 1/10060 matches two locations, 9002 and 9003, and both are named in this seed, so the
    // pin stays ambiguous.
    pin.candidates = kc::pin_candidates(0, 1, 10060, names);
    view.pin = pin;
    click("Map integration");
    auto& w = window();
    EXPECT_TRUE(w.has_text("Recorded map pin. This is a saved observation, not your current hover.")) << w.text;
    EXPECT_TRUE(w.has_text("This pin may represent several locations."));
    EXPECT_TRUE(w.has_text("Broken Gate - Cellar"));
    // No summary is set in this test, so neither candidate counts as completed.
    EXPECT_TRUE(w.has_text("Not yet completed in Tessary"));
    EXPECT_TRUE(w.has_text("Enable Help verify locations below to open Review or Map for a candidate."));

    // The pin still holds its candidates; the flag alone keeps them from being listed.
    view.pin_catalog_mismatch = true;
    EXPECT_TRUE(window().has_text("The location catalog differs from your seed."));
    EXPECT_FALSE(window().has_text("Broken Gate - Cellar"));

    click("Clear recorded");
    EXPECT_TRUE(view.clear_requested);
}

}  // namespace tracker_body_test
