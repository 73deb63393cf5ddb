// The mod's overlay in the whole client, end to end: the simulated game with the client loaded,
// the overlay shell drawn headlessly over the same session, and the test server fixture with a
// room whose seed turns DeathLink on and declares a feature this build does not arm.

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>

#include <fstream>

#include "ks_test/temp_dir.hpp"
#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "platform/gfx/keys.hpp"
#include "kestrune_tessary/overlay/tracker_window.hpp"
#include "received_road.hpp"
#include "shared/error_display.hpp"
#include "shared/overlay.hpp"

namespace overlay_road_test {

using received_road::Road;
constexpr const char* kMain = "###ty-client-overlay";
constexpr std::string_view kDarkToast = "Seed asked for bingo_v1 but it did not arm -- regenerate with an updated tyworld";

std::string overlay_room() {
    std::string text(received_road::kRoom);
    boost::replace_first(text, R"("profile": "greenfield", "options": {},)",
                         R"("profile": "greenfield", "options": {"death_link": 1}, "requiresClientFeatures": ["bingo_v1"],)");
    return text;
}

// The tag lists of every ConnectUpdate the server received, in order.
std::vector<std::vector<std::string>> tag_updates(const fixture::TestServer& server) {
    std::vector<std::vector<std::string>> out;
    for (const auto& frame : server.frames()) {
        auto doc = boost::json::parse(frame.text);
        for (const auto& m : doc.as_array()) {
            const auto& o = m.as_object();
            if (o.at("cmd").as_string() != "ConnectUpdate") continue;
            std::vector<std::string> tags;
            for (const auto& t : o.at("tags").as_array()) tags.emplace_back(t.as_string());
            out.push_back(std::move(tags));
        }
    }
    return out;
}

bool has(const std::vector<std::string>& tags, std::string_view tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// The bingo room of a seed whose board the client refuses: its identity hash is one character
// short.
std::string refused_bingo_room() {
    boost::json::array cells;
    for (int i = 0; i < 25; ++i) {
        cells.push_back(boost::json::object{{"location", 9100 + i}, {"flag", 1000200 + i}, {"region", "Mirefen"},
                                            {"label", fmt::format("Square {}", i + 1)}});
    }
    boost::json::value room = boost::json::parse(received_road::kRoom);
    room.at("players").as_array()[0].at("slot_data").as_object()["bingoBoard"] =
        boost::json::object{{"version", 3},         {"catalogue", "ty-e2-board-v1"}, {"hash", std::string(63, 'b')},
                            {"cells", std::move(cells)}, {"goal", "line"},              {"count", 1},
                            {"line_sweep", boost::json::array{9001}}};
    return boost::json::serialize(room);
}

class OverlayRoadOf : public ::testing::Test {
protected:
    explicit OverlayRoadOf(std::string_view room) : road(room) {}

    void SetUp() override {
        ::setenv("RECONCILE_APPLY", "none", 1);
        road.launch();
        auto loop = std::make_unique<shared::error_display::ErrorDisplay>(shared::overlay::Overlay(), road.game->handle);
        display = loop.get();
        display->overlay()->font_scale = 1.0f;
        ASSERT_TRUE(hook.install(std::move(loop)).has_value());
        renderer = std::make_unique<platform::gfx::HeadlessRenderer>(
            hook, platform::gfx::RendererOptions{.display_width = 6000, .display_height = 1000});
    }
    void TearDown() override {
        renderer.reset();
        ::unsetenv("RECONCILE_APPLY");
    }

    // A game frame and an overlay frame, in turn, until `done` holds.
    bool play_until(const std::function<bool()>& done, int limit = 3000) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            road.frame();
            draw();
        }
        return done();
    }
    platform::gfx::FrameRecord draw(int n = 1) {
        for (int i = 0; i < n; ++i) EXPECT_EQ(renderer->run_frames(1), 1u) << renderer->escaped_error().value_or("");
        last = renderer->last_frame();
        return last;
    }
    const platform::gfx::WindowInfo* main_window() { return last.find_window(kMain); }
    void click_on(std::string_view text) {
        const auto* w = main_window();
        ASSERT_NE(w, nullptr) << last.text;
        auto at = w->locate(text);
        ASSERT_TRUE(at.has_value()) << "no \"" << text << "\" in " << w->text;
        renderer->mouse_move(at->x, at->y);
        renderer->click();
        draw(3);
    }
    shared::overlay::Overlay& overlay() { return *display->overlay(); }
    std::size_t log_count(std::string_view line) {
        std::size_t n = 0;
        for (const auto& entry : road.core().driver.log) n += tessary_rs::client::to_string(entry.text) == line ? 1 : 0;
        return n;
    }

    Road road;
    platform::gfx::GraphicsHook hook;
    shared::error_display::ErrorDisplay* display = nullptr;
    std::unique_ptr<platform::gfx::HeadlessRenderer> renderer;
    platform::gfx::FrameRecord last;  // the frame drawn last
};

class OverlayRoad : public OverlayRoadOf {
protected:
    OverlayRoad() : OverlayRoadOf(overlay_room()) {}
};

class RefusedBingoRoad : public OverlayRoadOf {
protected:
    RefusedBingoRoad() : OverlayRoadOf(refused_bingo_room()) {}
};

TEST_F(OverlayRoad, DarkFeatureToastAndTheSessionsDeathLinkChoice) {
    ASSERT_TRUE(play_until([&] { return road.core().slot_data_applied && !tag_updates(*road.server).empty(); }));
    // The seed's DeathLink goes out with the tags.
    EXPECT_TRUE(has(tag_updates(*road.server).back(), "DeathLink"));

    // The toast of the feature that did not arm shows in the toasts window.
    ASSERT_TRUE(play_until([&] {
        const auto* toasts = last.find_window("###ty-toasts");
        return toasts && toasts->has_text(kDarkToast);
    }, 50));

    // The session's override takes DeathLink out of the tags.
    draw(1);
    click_on("DeathLink: ON (seed)");
    EXPECT_TRUE(main_window()->has_text("DeathLink: off (session override)"));
    const auto updates = tag_updates(*road.server).size();
    ASSERT_TRUE(play_until([&] { return tag_updates(*road.server).size() > updates; }, 600));
    EXPECT_FALSE(has(tag_updates(*road.server).back(), "DeathLink"));
    EXPECT_TRUE(last.find_window("###ty-toasts")->has_text(
        "DeathLink disabled for this session (seed setting: on)"));

    // A new connection follows the seed again.
    const auto before_reconnect = tag_updates(*road.server).size();
    tessary_rs::client::reconnect(road.core().driver);
    ASSERT_TRUE(play_until([&] { return tag_updates(*road.server).size() > before_reconnect; }, 3000));
    EXPECT_TRUE(has(tag_updates(*road.server).back(), "DeathLink"));
    draw(1);
    EXPECT_TRUE(main_window()->has_text("DeathLink: ON (seed)")) << main_window()->text;
}

TEST_F(OverlayRoad, ExportLogFromTheConsoleWritesTheExportFile) {
    ks_test::TempDir dir;
    const auto log_file = dir.path() / "kestrune_tessary.log";
    std::ofstream(log_file) << "10:00:00 [INFO] === SESSION START 2026-12-14 ===\n10:00:01 [INFO] playing\n";
    overlay().export_routine.log_file = [log_file] { return std::optional(log_file); };
    ASSERT_TRUE(play_until([&] { return road.core().driver.connected(); }));
    draw(1);
    click_on("Console");
    renderer->type_text("!exportlog");
    draw(1);
    renderer->key_press(platform::gfx::keys::kEnter);
    draw(2);
    ASSERT_TRUE(play_until([&] { return !overlay().export_result.has_value(); }, 600));
    ASSERT_FALSE(road.core().driver.log.empty());
    const std::string line = tessary_rs::client::to_string(road.core().driver.log.back().text);
    EXPECT_TRUE(line.starts_with("Client log exported (0.0 MB). Attach this file to your bug report -- ")) << line;
    bool exported = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        exported |= entry.path().filename().string().starts_with("export-");
    }
    EXPECT_TRUE(exported);
}

// A refused bingo board ends every frame before the notices: the refusal still reaches the
// player as a toast and a connection-log line, the Settings row names it, and the tracker shows
// its banner with the acknowledgement, which takes the toast down.
TEST_F(RefusedBingoRoad, TheRefusalIsToastedLoggedAndAcknowledgedInTheTracker) {
    const std::string refusal = "Bingo seed refused: invalid bingo board size, goal, count or identity";
    ASSERT_TRUE(play_until([&] {
        const auto* toasts = last.find_window("###ty-toasts");
        return toasts && toasts->has_text(refusal);
    }, 3000)) << last.text;
    EXPECT_FALSE(road.core().slot_data_applied);
    EXPECT_EQ(log_count(refusal), 1u);
    draw(1);
    ASSERT_TRUE(main_window()->has_text("BINGO SEED REFUSED -- acknowledge in Tracker (F6)")) << main_window()->text;
    EXPECT_FALSE(main_window()->has_text("VERSION MISMATCH"));

    // The row opens the tracker, whose banner says what was refused.
    click_on("BINGO SEED REFUSED -- acknowledge in Tracker (F6)");
    const auto* tracker = last.find_window(kestrune_tessary::core::kTrackerTitle);
    ASSERT_NE(tracker, nullptr) << last.text;
    EXPECT_TRUE(tracker->has_text("BINGO SEED REFUSED -- SLOT DATA NOT APPLIED")) << tracker->text;
    EXPECT_TRUE(tracker->has_text(refusal)) << tracker->text;
    const auto at = tracker->locate("I understand");
    ASSERT_TRUE(at.has_value()) << tracker->text;
    renderer->mouse_move(at->x, at->y);
    renderer->click();
    draw(3);

    // Acknowledged: the toast is gone and stays gone, the row says "details", one log line.
    for (int i = 0; i < 120; ++i) {
        road.frame();
        draw();
    }
    EXPECT_TRUE(road.core().version_mismatch_acknowledged);
    const auto* toasts = last.find_window("###ty-toasts");
    EXPECT_TRUE(toasts == nullptr || !toasts->has_text(refusal)) << toasts->text;
    EXPECT_TRUE(main_window()->has_text("BINGO SEED REFUSED -- details (F6)")) << main_window()->text;
    tracker = last.find_window(kestrune_tessary::core::kTrackerTitle);
    ASSERT_NE(tracker, nullptr);
    EXPECT_TRUE(tracker->has_text("Warning acknowledged for this connection;")) << tracker->text;
    EXPECT_EQ(log_count(std::string(kestrune_tessary::core::kBingoRefusalAckLogLine)), 1u);
    EXPECT_EQ(log_count(refusal), 1u);
}

}  // namespace overlay_road_test
