// The mod's overlay in the whole client, end to end: the simulated game with the client loaded,
// the overlay shell drawn headlessly over the same session, and the test server fixture with a
// room whose seed turns DeathLink on and declares a feature this build does not arm.

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "ks_test/png_pixels.hpp"
#include "ks_test/temp_dir.hpp"
#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "platform/gfx/keys.hpp"
#include "kestrune_tessary/overlay/tracker_window.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"
#include "ks_logic/progression/region.hpp"
#include "shared/error_display.hpp"
#include "shared/overlay.hpp"

namespace overlay_road_test {

namespace fs = std::filesystem;
using platform::gfx::WindowInfo;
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

struct Screen {
    float width = 0, height = 0;
};
void PrintTo(const Screen& s, std::ostream* os) { *os << s.width << "x" << s.height; }

class OverlayRoadOf : public ::testing::Test {
protected:
    // With a screen, the overlay as a player first sees it there: its own font and window sizes.
    // Without one, a small font on a screen wide enough for every window.
    explicit OverlayRoadOf(std::string_view room, std::optional<Screen> screen = std::nullopt)
        : road(room), screen(screen) {}

    void SetUp() override {
        ::setenv("RECONCILE_APPLY", "none", 1);
        road.lockstep = true;
        road.launch();
        auto loop = std::make_unique<shared::error_display::ErrorDisplay>(shared::overlay::Overlay(), road.game->handle);
        display = loop.get();
        if (!screen) display->overlay()->font_scale = 1.0f;
        ASSERT_TRUE(hook.install(std::move(loop)).has_value());
        const Screen s = shown_screen();
        renderer = std::make_unique<platform::gfx::HeadlessRenderer>(
            hook, platform::gfx::RendererOptions{.display_width = s.width, .display_height = s.height});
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
    // Clicks the middle of `text` in the window named `window`, as drawn in the last frame.
    void click_in(std::string_view window, std::string_view text) {
        const auto* w = last.find_window(window);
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

    // `text` drawn whole inside `window` and on the screen, and the picture showing its glyphs in
    // their colour where the frame put them.
    void expect_shown(const ks_test::PngPixels& png, const WindowInfo& window, std::string_view text) {
        const auto glyphs = window.glyphs_of(text);
        ASSERT_FALSE(glyphs.empty()) << "no \"" << text << "\" in " << window.name << ": " << window.text;
        std::size_t shown = 0;
        for (const auto& g : glyphs) {
            EXPECT_TRUE(g.x0 >= window.x && g.x1 <= window.x + window.width && g.y0 >= window.y &&
                        g.y1 <= window.y + window.height)
                << text << ": a glyph at " << g.x0 << "," << g.y0 << " outside " << window.name;
            EXPECT_TRUE(g.x0 >= 0 && g.x1 <= shown_screen().width && g.y0 >= 0 && g.y1 <= shown_screen().height)
                << text << ": a glyph at " << g.x0 << "," << g.y0 << " off the screen";
            shown += png.shows(g.x0, g.y0, g.x1, g.y1, ks_test::rgb_of_abgr(g.colour), 40) ? 1 : 0;
        }
        // Anti-aliasing may leave a thin glyph without a pixel of its full colour; nearly all show it.
        EXPECT_GE(shown * 10, glyphs.size() * 9) << text << ": " << shown << " of " << glyphs.size() << " glyphs shown";
    }
    Screen shown_screen() const { return screen.value_or(Screen{6000, 1000}); }

    // The next frame, drawn and written as a PNG.
    std::optional<ks_test::PngPixels> picture(const std::string& name) {
        const auto file = pictures.path() / name;
        renderer->capture_next_frame(file);
        draw(1);
        EXPECT_EQ(last.screenshot, file) << last.screenshot_error.value_or("");
        if (const char* keep = std::getenv("KS_OVERLAY_PNG_DIR")) {
            fs::copy_file(file, fs::path(keep) / name, fs::copy_options::overwrite_existing);
        }
        return ks_test::PngPixels::load(file);
    }

    Road road;
    std::optional<Screen> screen;
    ks_test::TempDir pictures{"ks-overlay-road"};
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
    ASSERT_TRUE(play_until([&] { return road.core().seed.slot_data_applied && !tag_updates(*road.server).empty(); }));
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
    EXPECT_FALSE(road.core().seed.slot_data_applied);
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
    EXPECT_TRUE(road.core().seed.version_mismatch_acknowledged);
    const auto* toasts = last.find_window("###ty-toasts");
    EXPECT_TRUE(toasts == nullptr || !toasts->has_text(refusal)) << toasts->text;
    EXPECT_TRUE(main_window()->has_text("BINGO SEED REFUSED -- details (F6)")) << main_window()->text;
    tracker = last.find_window(kestrune_tessary::core::kTrackerTitle);
    ASSERT_NE(tracker, nullptr);
    EXPECT_TRUE(tracker->has_text("Warning acknowledged for this connection;")) << tracker->text;
    EXPECT_EQ(log_count(std::string(kestrune_tessary::core::kBingoRefusalAckLogLine)), 1u);
    EXPECT_EQ(log_count(refusal), 1u);
}


// The overlay as a player first sees it on the two usual screens: the client window and the
// console at their first-use sizes, the font at its default size.
class FirstLook : public OverlayRoadOf, public ::testing::WithParamInterface<Screen> {
protected:
    FirstLook() : OverlayRoadOf(overlay_room(), GetParam()) {}

    void connect() {
        ASSERT_TRUE(play_until([&] { return road.core().seed.slot_data_applied && road.core().driver.connected(); }));
        draw(2);
    }

    // The popup menu drawn in the last frame, if one is open.
    const WindowInfo* open_menu() const {
        for (const auto& w : last.windows) {
            if (w.popup && !w.modal && !w.hidden && w.name.starts_with("##Menu_")) return &w;
        }
        return nullptr;
    }

    // Clicks a menu entry the way a player reaches it: on the bar, or under "More".
    void click_entry(std::string_view label) {
        if (!main_window()->has_text(label)) {
            click_on(shared::overlay::MenuBar::kOverflowLabel);
            const auto* menu = open_menu();
            ASSERT_NE(menu, nullptr) << "\"" << label << "\" is neither on the bar nor under a menu: " << last.text;
            const auto at = menu->locate(label);
            ASSERT_TRUE(at.has_value()) << "no \"" << label << "\" under the menu: " << menu->text;
            renderer->mouse_move(at->x, at->y);
            renderer->click();
            draw(3);
            return;
        }
        click_on(label);
    }

};

INSTANTIATE_TEST_SUITE_P(Screens, FirstLook, ::testing::Values(Screen{1920, 1080}, Screen{2560, 1440}),
                         [](const ::testing::TestParamInfo<Screen>& screen) {
                             return fmt::format("{}x{}", static_cast<int>(screen.param.width),
                                                static_cast<int>(screen.param.height));
                         });

// Every entry of the client window's menu bar, the shell's and the mod's, can be seen and clicked
// at the window's first size: on the bar, or under the menu at its end.
TEST_P(FirstLook, EveryMenuEntryIsInReachAtTheFirstSize) {
    connect();
    const std::vector<std::string> entries = {"Settings",          "Export client log",    "Connection",
                                              "Console",           "Hide (F5)",            "Capture cursor (Insert)",
                                              "Respec (experimental)", "DeathLink: ON (seed)", "Tracker (F6)",
                                              "Hint toasts: ON"};
    auto bar = picture("menu-bar.png");
    ASSERT_TRUE(bar.has_value());
    const WindowInfo* main = main_window();
    ASSERT_NE(main, nullptr);
    std::vector<std::string> under_menu;
    for (const auto& entry : entries) {
        if (main->has_text(entry)) expect_shown(*bar, *main, entry);
        else under_menu.push_back(entry);
    }
    if (!under_menu.empty()) {
        click_on(shared::overlay::MenuBar::kOverflowLabel);
        auto menu_picture = picture("menu-more.png");
        ASSERT_TRUE(menu_picture.has_value());
        const WindowInfo* menu = open_menu();
        ASSERT_NE(menu, nullptr) << "entries neither on the bar nor under a menu: " << fmt::format("{}", fmt::join(under_menu, ", "));
        for (const auto& entry : under_menu) expect_shown(*menu_picture, *menu, entry);
        // A second click on the menu closes it.
        click_on(shared::overlay::MenuBar::kOverflowLabel);
        ASSERT_EQ(open_menu(), nullptr);
    }

    // An entry of the mod works from wherever it stands: the tracker opens.
    click_entry("Tracker (F6)");
    EXPECT_TRUE(road.core().view.tracker_open);
    EXPECT_NE(last.find_window(kestrune_tessary::core::kTrackerTitle), nullptr) << last.text;
}

// The console opened from the menu shows its whole text, the line a player types and its button
// at its first size.
TEST_P(FirstLook, TheConsoleShowsItsTextAndInputLineAtItsFirstSize) {
    connect();
    click_entry("Console");
    renderer->type_text("hello there");
    draw(2);
    auto png = picture("console.png");
    ASSERT_TRUE(png.has_value());
    const WindowInfo* console = last.find_window("Console");
    ASSERT_NE(console, nullptr) << last.text;
    // Words of its text from the first to the last (a longer piece may be wrapped over two lines).
    for (std::string_view text : {"Dev", "!exportlog", "!flag", "!respec", "rebirth)", "hello there", "Close"}) {
        expect_shown(*png, *console, text);
    }
}

// The settings window's opacity value is written where the slider's handle cannot cover it.
TEST_P(FirstLook, TheOpacityValueStandsClearOfTheSliderHandle) {
    connect();
    click_entry("Settings");
    draw(2);
    auto png = picture("settings.png");
    ASSERT_TRUE(png.has_value());
    const WindowInfo* settings = last.find_window("Tessary Overlay Settings");
    ASSERT_NE(settings, nullptr) << last.text;
    expect_shown(*png, *settings, "40%");
    // The handle's colour (drawn at 80% over the frame) shows nowhere behind the value.
    const ks_test::Rgb frame{30, 24, 18}, grab{200, 169, 110};
    ks_test::Rgb handle;
    for (int i = 0; i < 3; ++i) handle[i] = static_cast<int>(std::lround(grab[i] * 0.8 + frame[i] * 0.2));
    for (const auto& g : settings->glyphs_of("40%")) {
        EXPECT_FALSE(png->shows(g.x0, g.y0, g.x1, g.y1, handle, 12))
            << "the slider's handle shows behind the value at " << g.x0 << "," << g.y0;
    }
}

// A room `./ks demo` serves, as the fixture reads it.
std::string shipped_room(const char* name) {
    std::ifstream in(fs::path(KS_SOURCE_DIR) / "apps/fixture/rooms" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The demo's seed: the start region Old Chapel, Broken Gate behind its lock (held in Wren's world),
// and the goal region Windy Hill, which the goal gate opens as soon as the goal's requirements
// hold (this seed asks for none).
class SampleSeedRoad : public OverlayRoadOf {
protected:
    SampleSeedRoad() : OverlayRoadOf(shipped_room("sample.json"), Screen{2560, 1440}) {
        road.flag_blocks = {{0}, {1}, {75}, {76}, {1000}, {10019}};
    }
    const WindowInfo* tracker() const { return last.find_window(kestrune_tessary::core::kTrackerTitle); }
};

TEST_F(SampleSeedRoad, TheGoalRegionIsToldOnceAndTheTrackerCountsAndShowsTheSeedsRegions) {
    ks_base::log::Capture log;
    ASSERT_TRUE(play_until([&] { return road.core().seed.slot_data_applied && road.core().driver.connected(); }));
    ASSERT_TRUE(play_until([&] { return road.game->flags->get(1072); })) << "the goal gate did not open Windy Hill";
    // The next world entry brings the gate round again over the flags it set.
    road.switch_slot(road.save_slot);
    ASSERT_TRUE(play_until([&] { return log.count("goal-gate: CONVERGED") >= 2; }));
    road.frames(60);
    EXPECT_EQ(log_count("Region unlocked: Windy Hill"), 1u);

    renderer->key_press(platform::gfx::keys::kF6);
    ASSERT_TRUE(play_until([&] { return tracker() != nullptr && tracker()->has_text("regions in seed"); }, 600));
    click_in(kestrune_tessary::core::kTrackerTitle, "Old Chapel");
    auto png = picture("tracker.png");
    ASSERT_TRUE(png.has_value());
    const WindowInfo* t = tracker();
    ASSERT_NE(t, nullptr);
    // None of the seed's regions is one of the game's own; each region row whole beside its action.
    expect_shown(*png, *t, "regions in seed: 0/29 (expand for included/excluded)");
    expect_shown(*png, *t, "Broken Gate 0/2 [locked]");
    expect_shown(*png, *t, "lock is in another world -- use !hint");
    expect_shown(*png, *t, "Windy Hill 0/1");
    EXPECT_FALSE(t->has_text("Windy Hill 0/1 [locked]")) << t->text;
    // The open row lists its own locations, under its heading and above the next one.
    const auto heading = t->glyphs_of("Old Chapel 0/2");
    const auto next = t->glyphs_of("Windy Hill 0/1");
    ASSERT_FALSE(heading.empty());
    ASSERT_FALSE(next.empty());
    for (std::string_view location : {"Old Chapel - Chest", "Old Chapel - Altar"}) {
        expect_shown(*png, *t, location);
        const auto glyphs = t->glyphs_of(location);
        if (glyphs.empty()) continue;
        EXPECT_GT(glyphs.front().y0, heading.front().y1) << location;
        EXPECT_LT(glyphs.front().y1, next.front().y0) << location;
    }
}

// A room whose seed (Tarn's slot data) lists one location in each of `regions`.
std::string regions_room(const std::vector<std::string>& regions) {
    boost::json::value room = boost::json::parse(received_road::kRoom);
    boost::json::object location_regions;
    std::int64_t id = 9001;
    for (const auto& region : regions) location_regions[region] = boost::json::array{id++};
    room.at("players").as_array()[0].at("slot_data").as_object()["locationRegions"] = std::move(location_regions);
    return boost::json::serialize(room);
}

std::vector<std::string> game_regions() {
    std::vector<std::string> out;
    for (const auto& row : ks_logic::region::builtin_regions()) out.emplace_back(row.region);
    return out;
}

struct SummaryCase {
    const char* name;
    // The seed's regions; a name that is none of the game's is in neither list.
    std::vector<std::string> regions;
    std::vector<std::string> included;
};
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class RegionSummaryRoad : public OverlayRoadOf, public ::testing::WithParamInterface<SummaryCase> {
protected:
    RegionSummaryRoad() : OverlayRoadOf(regions_room(GetParam().regions)) {}
    const WindowInfo* tracker() const { return last.find_window(kestrune_tessary::core::kTrackerTitle); }
};

INSTANTIATE_TEST_SUITE_P(
    Seeds, RegionSummaryRoad,
    ::testing::Values(SummaryCase{"SomeExcluded", {"Stillwater", "Fenmarch", "Crestal"}, {"Crestal", "Fenmarch"}},
                      SummaryCase{"NoneExcluded", game_regions(), game_regions()}),
    [](const ::testing::TestParamInfo<SummaryCase>& seed) { return std::string(seed.param.name); });

// The summary under its header names the game's regions whose Lock the seed has and those it has
// not, and says what either means.
TEST_P(RegionSummaryRoad, TheExpandedSummarySaysWhichLocksExist) {
    const SummaryCase& c = GetParam();
    auto included = c.included;
    std::sort(included.begin(), included.end());
    std::vector<std::string> excluded;
    for (const auto& region : game_regions()) {
        if (std::find(included.begin(), included.end(), region) == included.end()) excluded.push_back(region);
    }
    std::sort(excluded.begin(), excluded.end());
    const std::string label = fmt::format("regions in seed: {}/29 (expand for included/excluded)", included.size());
    const std::string included_line = fmt::format("Included (their Locks exist): {}", fmt::join(included, ", "));
    const std::string excluded_line =
        excluded.empty() ? std::string("Excluded: none")
                         : fmt::format("Excluded (no Lock; intentionally inaccessible): {}", fmt::join(excluded, ", "));
    const std::string note = "An included Lock may still be remote or unhinted. An excluded Lock does not exist in "
                             "this multiworld.";

    ASSERT_TRUE(play_until([&] { return road.core().seed.slot_data_applied && road.core().driver.connected(); }));
    renderer->key_press(platform::gfx::keys::kF6);
    ASSERT_TRUE(play_until([&] { return tracker() != nullptr && tracker()->has_text(label); }, 600)) << last.text;
    EXPECT_FALSE(tracker()->has_text("Included (")) << "open before it was asked: " << tracker()->text;
    click_in(kestrune_tessary::core::kTrackerTitle, label);
    const WindowInfo* t = tracker();
    ASSERT_NE(t, nullptr) << last.text;
    // The three texts whole, one after the other right under the header, and nothing else between
    // them and the next line of the tracker.
    EXPECT_TRUE(t->has_text(fmt::format("{} {} {} {} in-logic:", label, included_line, excluded_line, note)))
        << t->text;
    // The note is dim from its first word to its last; the lists are not.
    const ks_test::Rgb disabled{151, 144, 111};  // the overlay theme's disabled text
    for (std::string_view words : {"An included Lock", "multiworld.", "Included (their Locks exist):", "Excluded"}) {
        const auto glyphs = t->glyphs_of(words);
        ASSERT_FALSE(glyphs.empty()) << words;
        const bool note_words = words.starts_with("An") || words.starts_with("multi");
        for (const auto& g : glyphs) EXPECT_EQ(ks_test::rgb_of_abgr(g.colour) == disabled, note_words) << words;
    }
}

// A seed a tracker frame cannot group at once: three slices of locations, in three regions, some
// of them on the progression surface. Every location of every slice is counted in the rows and
// the logic line the tracker finally shows.
std::string sliced_room(std::size_t locations) {
    boost::json::value room = boost::json::parse(received_road::kRoom);
    auto& names = room.at("games").at("Kestrune").at("location_name_to_id").as_object();
    auto& tarn = room.at("players").as_array()[0].as_object();
    auto& placements = tarn.at("locations").as_object();
    const char* regions[] = {"Far Field", "Low Road", "High Moor"};
    boost::json::object location_regions;
    boost::json::array surface;
    for (std::size_t i = 0; i < locations; ++i) {
        const std::int64_t id = 20000 + static_cast<std::int64_t>(i);
        const char* region = regions[i % 3];
        names[fmt::format("{} - Cairn {}", region, i)] = id;
        placements[std::to_string(id)] = boost::json::object{{"item", 5001}, {"player", 2}, {"flags", 0}};
        auto& members = location_regions[region];
        if (!members.is_array()) members = boost::json::array{};
        members.as_array().push_back(id);
        if (i % 4 == 0) surface.push_back(id);
    }
    auto& slot_data = tarn.at("slot_data").as_object();
    slot_data["locationRegions"] = std::move(location_regions);
    slot_data["progressionSurfaceLocations"] = std::move(surface);
    return boost::json::serialize(room);
}

constexpr std::size_t kSlicedLocations = 2 * kestrune_tessary::core::kSummaryStep + 201;

class SlicedSummaryRoad : public OverlayRoadOf {
protected:
    SlicedSummaryRoad() : OverlayRoadOf(sliced_room(kSlicedLocations)) {}
    const WindowInfo* tracker() const { return last.find_window(kestrune_tessary::core::kTrackerTitle); }
};

TEST_F(SlicedSummaryRoad, EverySliceOfTheSeedsLocationsIsCounted) {
    constexpr std::size_t step = kestrune_tessary::core::kSummaryStep;
    ASSERT_TRUE(play_until([&] { return road.core().seed.slot_data_applied && road.core().driver.connected(); }));
    ASSERT_EQ(road.core().driver.connected_client()->location_checked.size(), kSlicedLocations);
    renderer->key_press(platform::gfx::keys::kF6);
    std::set<std::string> counting;
    const auto& names = road.core().view.tracker_names;
    ASSERT_TRUE(play_until([&] {
        const auto* t = tracker();
        if (t == nullptr) return false;
        for (std::size_t grouped : {step, 2 * step}) {
            const auto line = fmt::format("checks: counting locations... {}/{}", grouped, kSlicedLocations);
            if (t->has_text(line)) counting.insert(line);
        }
        return t->has_text("in-logic:") && names.summary && !names.build;
    }, 600)) << last.text;
    // Two frames counting before the summary: it was grouped in three slices.
    EXPECT_EQ(counting.size(), 2u) << fmt::format("{}", fmt::join(counting, "; "));

    const WindowInfo* t = tracker();
    EXPECT_TRUE(t->has_text(fmt::format("checks: 0/{}", kSlicedLocations))) << t->text;
    EXPECT_TRUE(t->has_text(fmt::format("in-logic: 0/{} surface: 0/{}", kSlicedLocations, (kSlicedLocations + 3) / 4)))
        << t->text;
    EXPECT_TRUE(t->has_text(fmt::format("Far Field 0/{}", (kSlicedLocations + 2) / 3))) << t->text;
    EXPECT_TRUE(t->has_text(fmt::format("Low Road 0/{}", (kSlicedLocations + 1) / 3))) << t->text;
    EXPECT_TRUE(t->has_text(fmt::format("High Moor 0/{}", kSlicedLocations / 3))) << t->text;
    // The rows list every location under their headers.
    std::size_t listed = 0;
    for (const auto& row : names.summary->regions) listed += row.members.size();
    EXPECT_EQ(listed, kSlicedLocations);
}

// The capital as the goal region: the goal gate opens it once the goal's item is held, by writing
// its flag; the capital's own gate flags of the game stay unset, and its lock is no item.
std::string capital_goal_room() {
    return R"({
  "seed_name": "Capital Goal Seed",
  "games": {
    "Kestrune": {"item_name_to_id": {"Herb": 7001, "Ostmere Lock": 7010},
                 "location_name_to_id": {"Stillwater - Chest": 9001, "Ostmere - Throne": 9002}},
    "Lanternfall": {"item_name_to_id": {"Oil": 5001}, "location_name_to_id": {"Crate": 6001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune",
     "locations": {"9001": {"item": 5001, "player": 2, "flags": 0}, "9002": {"item": 5001, "player": 2, "flags": 0}},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "tyIdsToItemIds": {"7001": 1073745824},
                   "locationRegions": {"Stillwater": [9001], "Ostmere": [9002]},
                   "regionOpenFlags": {"Ostmere Lock": 76980},
                   "regionGraces": {"Ostmere Lock": []},
                   "goalLocations": [9002],
                   "goalRequiredItems": ["Herb"]}},
    {"slot": 2, "team": 0, "name": "Wren", "game": "Lanternfall", "slot_data": {}, "locations": {}}]
})";
}

class CapitalGoalRoad : public OverlayRoadOf {
protected:
    CapitalGoalRoad() : OverlayRoadOf(capital_goal_room()) { road.flag_blocks = {{0}, {75}, {76}, {1000}, {10019}}; }
    const WindowInfo* tracker() const { return last.find_window(kestrune_tessary::core::kTrackerTitle); }
};

TEST_F(CapitalGoalRoad, TheTrackerShowsTheGoalRegionOpenExactlyWhenItsGateFlagIsSet) {
    ASSERT_TRUE(play_until([&] { return road.core().seed.slot_data_applied && road.core().driver.connected(); }));
    renderer->key_press(platform::gfx::keys::kF6);
    ASSERT_TRUE(play_until([&] { return tracker() != nullptr && tracker()->has_text("Stillwater 0/1"); }, 600))
        << last.text;
    // Shut: the goal's item is not held, and the tracker and the gate's line agree.
    EXPECT_FALSE(road.game->flags->get(76980));
    EXPECT_FALSE(tracker()->has_text("Ostmere 0/1")) << tracker()->text;
    EXPECT_TRUE(tracker()->has_text("Ostmere opens when the 1 outstanding requirement is met: Herb")) << tracker()->text;

    road.send({7001});
    ASSERT_TRUE(play_until([&] { return road.game->flags->get(76980); })) << "the goal gate did not open Ostmere";
    ASSERT_TRUE(play_until([&] { return tracker() != nullptr && tracker()->has_text("Ostmere 0/1"); }, 600))
        << tracker()->text;
    EXPECT_FALSE(tracker()->has_text("Ostmere 0/1 [locked]")) << tracker()->text;
    EXPECT_TRUE(tracker()->has_text("requirements met; Ostmere is open")) << tracker()->text;

    // The game's save takes the flag back (a load of an earlier save): shut again until the gate,
    // at the next world entry, writes it once more.
    road.game->flags->set(76980, false);
    ASSERT_TRUE(play_until([&] { return tracker() != nullptr && !tracker()->has_text("Ostmere 0/1"); }, 600))
        << tracker()->text;
}

// A seed whose goal region, Fenmarch, is no capital and has reveal and grace flags, and whose
// lock is an item of the pool (keyed to a host goods like the seed's other items).
std::string fenmarch_goal_room() {
    return R"({
  "seed_name": "Fenmarch Goal Seed",
  "games": {
    "Kestrune": {"item_name_to_id": {"Herb": 7001, "Fenmarch Lock": 7010},
                 "location_name_to_id": {"Stillwater - Chest": 9001, "Fenmarch - Hut": 9002}},
    "Lanternfall": {"item_name_to_id": {"Oil": 5001}, "location_name_to_id": {"Crate": 6001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune",
     "locations": {"9001": {"item": 5001, "player": 2, "flags": 0}, "9002": {"item": 5001, "player": 2, "flags": 0}},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "tyIdsToItemIds": {"7001": 1073745824, "7010": 1073745825},
                   "locationRegions": {"Stillwater": [9001], "Fenmarch": [9002]},
                   "regionOpenFlags": {"Fenmarch Lock": 73100},
                   "lockRevealFlags": {"Fenmarch Lock": [73105]},
                   "regionGraces": {"Fenmarch Lock": [73110]},
                   "goalLocations": [9002],
                   "goalRequiredItems": ["Herb"]}},
    {"slot": 2, "team": 0, "name": "Wren", "game": "Lanternfall", "slot_data": {}, "locations": {}}]
})";
}

struct GoalLockCase {
    const char* name;
    std::string (*room)();
    const char* region;
    // The goal region's open flag, then the reveal and grace flags the gate writes with it.
    std::vector<std::uint32_t> flags;
};
void PrintTo(const GoalLockCase& c, std::ostream* os) { *os << c.name; }

// The server hands over item 7010, named like the goal region's lock: the capital's, which the
// seed keeps out of the pool, or an ordinary region's, which the seed put in it.
class GoalLockItemRoad : public OverlayRoadOf, public ::testing::WithParamInterface<GoalLockCase> {
protected:
    GoalLockItemRoad() : OverlayRoadOf(GetParam().room()) { road.flag_blocks = {{0}, {73}, {75}, {76}, {1000}, {10019}}; }
    const WindowInfo* tracker() const { return last.find_window(kestrune_tessary::core::kTrackerTitle); }
};

INSTANTIATE_TEST_SUITE_P(Seeds, GoalLockItemRoad,
                         ::testing::Values(GoalLockCase{"Capital", capital_goal_room, "Ostmere", {76980}},
                                           GoalLockCase{"Fenmarch", fenmarch_goal_room, "Fenmarch",
                                                        {73100, 73105, 73110}}),
                         [](const ::testing::TestParamInfo<GoalLockCase>& seed) { return std::string(seed.param.name); });

TEST_P(GoalLockItemRoad, TheRegionStaysShutUntilTheGoalGateOpensIt) {
    const GoalLockCase& c = GetParam();
    const std::string lock = fmt::format("{} Lock", c.region);
    const std::string open_row = fmt::format("{} 0/1", c.region);
    ks_base::log::Capture log;
    ASSERT_TRUE(play_until([&] { return road.core().seed.slot_data_applied && road.core().driver.connected(); }));
    renderer->key_press(platform::gfx::keys::kF6);
    ASSERT_TRUE(play_until([&] { return tracker() != nullptr && tracker()->has_text("Stillwater 0/1"); }, 600))
        << last.text;

    // Any of the region's flags set before the gate says it converged was set by something else.
    std::vector<std::uint32_t> early;
    const auto watch = [&] {
        const bool gate_done = log.contains("goal-gate: CONVERGED");
        for (const auto flag : c.flags) {
            if (road.game->flags->get(flag) && !gate_done &&
                std::find(early.begin(), early.end(), flag) == early.end()) {
                early.push_back(flag);
            }
        }
    };
    road.send({7010});
    // Walked by the grant path, and drawn by the tracker with the name among the items received.
    ASSERT_TRUE(play_until([&] {
        watch();
        return road.core().receive.hooks_through >= 1 && tracker() != nullptr &&
               tracker()->has_text("Items received (1)");
    }));
    EXPECT_TRUE(road.core().receive.received_names.names.contains(lock));
    EXPECT_FALSE(tracker()->has_text(open_row)) << tracker()->text;
    EXPECT_TRUE(tracker()->has_text(fmt::format("{} opens when the 1 outstanding requirement is met: Herb", c.region)))
        << tracker()->text;

    // The goal's requirement arrives: the gate opens the region, and nothing opened it before.
    road.send({7001});
    ASSERT_TRUE(play_until([&] {
        watch();
        return log.contains("goal-gate: CONVERGED") && tracker() != nullptr && tracker()->has_text(open_row);
    })) << tracker()->text;
    EXPECT_TRUE(early.empty()) << "set before the goal gate opened " << c.region << ": " << fmt::format("{}", early);
    for (const auto flag : c.flags) EXPECT_TRUE(road.game->flags->get(flag)) << flag;
    EXPECT_FALSE(tracker()->has_text(open_row + " [locked]")) << tracker()->text;
    EXPECT_TRUE(tracker()->has_text(fmt::format("requirements met; {} is open", c.region))) << tracker()->text;
    // The received lock was never taken for one the region steps still owe.
    EXPECT_FALSE(log.contains(fmt::format("RegionLock '{}' received ->", lock)));
    EXPECT_FALSE(log.contains(fmt::format("RegionLock '{}': received but never applied", lock)));
}

}  // namespace overlay_road_test
