// A picture of the overlay: the client window with the log and the console, written as a PNG that
// shows them where the frame drew them.

#include "ks_test/png_pixels.hpp"
#include "overlay_support.hpp"

namespace overlay_test {
namespace {

constexpr const char* kClientWindow = "###ty-client-overlay";

class ScreenshotTest : public OverlayTest {};

// How many of `glyphs` show their own colour inside their box in the picture.
std::size_t glyphs_shown(const ks_test::PngPixels& png, const std::vector<platform::gfx::DrawnGlyph>& glyphs) {
    std::size_t shown = 0;
    for (const auto& g : glyphs) {
        shown += png.shows(g.x0, g.y0, g.x1, g.y1, ks_test::rgb_of_abgr(g.colour), 40) ? 1 : 0;
    }
    return shown;
}

TEST_F(ScreenshotTest, ClientWindowWithLogAndConsoleIsWrittenAsAPng) {
    harness.start_server();
    auto& session = install(harness.config_for());
    ASSERT_TRUE(frames_until([&] { return session.driver.connected(); }));
    const std::string line = "Now that you are connected, you can use !help to list commands to run.";
    shared::core::log_str(session.driver, line);
    overlay().console_open = true;
    frames(3);

    const fs::path png_file = harness.dir.path() / "overlay.png";
    renderer().capture_next_frame(png_file);
    auto frame = frames();
    ASSERT_EQ(frame.screenshot, png_file) << frame.screenshot_error.value_or("");
    if (const char* keep = std::getenv("KS_OVERLAY_PNG")) fs::copy_file(png_file, keep, fs::copy_options::overwrite_existing);

    const auto png = ks_test::PngPixels::load(png_file);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 3000);
    EXPECT_EQ(png->height, 1000);

    // The client window's title, the log line in the log view inside it, and the console window's
    // title, each drawn in its colour where the frame put its glyphs.
    const WindowInfo* main = frame.find_window(kClientWindow);
    ASSERT_NE(main, nullptr) << frame.text;
    const WindowInfo* log_view = nullptr;
    for (const auto& w : frame.windows) {
        if (w.child && w.name.starts_with(main->name + "/#log_")) log_view = &w;
    }
    ASSERT_NE(log_view, nullptr) << frame.text;
    const std::string title = "Tessary Client " + shared::overlay::client_version_text() + " [Connected]";
    const WindowInfo* console = frame.find_window("Console");
    ASSERT_NE(console, nullptr) << frame.text;
    struct Case {
        const WindowInfo* window;
        std::string text;
    };
    const Case cases[] = {{main, title}, {log_view, line}, {console, "Console"}};
    for (const auto& c : cases) {
        const auto glyphs = c.window->glyphs_of(c.text);
        ASSERT_FALSE(glyphs.empty()) << "no \"" << c.text << "\" in " << c.window->text;
        // Each glyph lies inside its window.
        for (const auto& g : glyphs) {
            EXPECT_TRUE(g.x0 >= c.window->x && g.x1 <= c.window->x + c.window->width && g.y0 >= c.window->y &&
                        g.y1 <= c.window->y + c.window->height)
                << c.text << ": a glyph at " << g.x0 << "," << g.y0 << " outside " << c.window->name;
        }
        // Anti-aliasing may leave a thin glyph without a pixel of its full colour; nearly all show it.
        const std::size_t shown = glyphs_shown(*png, glyphs);
        EXPECT_GE(shown * 10, glyphs.size() * 9) << c.text << ": " << shown << " of " << glyphs.size() << " glyphs shown";
        // Nothing follows the text on its row: just past its last glyph the picture shows no glyph
        // of its colour (a picture drawn a few pixels off would).
        const auto& last = glyphs.back();
        EXPECT_FALSE(png->shows(last.x1 + 3, last.y0, last.x1 + 30, last.y1, ks_test::rgb_of_abgr(last.colour), 40))
            << c.text << ": its colour shows past its end";
    }
    // The log view lies inside the client window; the console beside it (were it drawn over the
    // client window, the glyphs under it would not show).
    EXPECT_GE(log_view->y, main->y);
    EXPECT_LE(log_view->y + log_view->height, main->y + main->height);
    EXPECT_TRUE(console->x + console->width <= main->x || console->x >= main->x + main->width ||
                console->y + console->height <= main->y || console->y >= main->y + main->height)
        << "console at " << console->x << "," << console->y << ", client window at " << main->x << "," << main->y;

    // Where no window is, the picture shows the backdrop, not a glyph's or a window's colour.
    const auto backdrop = png->at(png->width - 2, png->height - 2);
    EXPECT_LT(backdrop[0] + backdrop[1] + backdrop[2], 3 * 80);
}

}  // namespace
}  // namespace overlay_test
