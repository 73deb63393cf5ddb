// A picture of the overlay: the client window with the log and the console, written as a PNG that
// shows them where the frame drew them.

#include "ks_test/png_pixels.hpp"
#include "overlay_support.hpp"

namespace overlay_test {
namespace {

constexpr const char* kClientWindow = "###ty-client-overlay";

class ScreenshotTest : public OverlayTest {};

// How many glyphs of `text` in the window show their own colour inside their box in the picture.
std::pair<std::size_t, std::size_t> glyphs_shown(const ks_test::PngPixels& png, const WindowInfo& window,
                                                 std::string_view text) {
    std::size_t shown = 0;
    const auto glyphs = window.glyphs_of(text);
    for (const auto& g : glyphs) {
        shown += png.shows(g.x0, g.y0, g.x1, g.y1, ks_test::rgb_of_abgr(g.colour), 40) ? 1 : 0;
    }
    return {shown, glyphs.size()};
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

    // The client window's title and the log line, each drawn in its colour where the frame put
    // its glyphs; then the console window's title.
    const WindowInfo* main = frame.find_window(kClientWindow);
    ASSERT_NE(main, nullptr) << frame.text;
    const std::string title = "Tessary Client " + shared::overlay::client_version_text();
    const WindowInfo* console = frame.find_window("Console");
    ASSERT_NE(console, nullptr) << frame.text;
    struct Case {
        const WindowInfo* window;
        std::string text;
    };
    const Case cases[] = {{main, title}, {main, line}, {console, "Console"}};
    for (const auto& c : cases) {
        const auto [shown, glyphs] = glyphs_shown(*png, *c.window, c.text);
        ASSERT_GT(glyphs, 0u) << "no \"" << c.text << "\" in " << c.window->text;
        // Anti-aliasing may leave a thin glyph without a pixel of its full colour; nearly all show it.
        EXPECT_GE(shown * 10, glyphs * 9) << c.text << ": " << shown << " of " << glyphs << " glyphs shown";
    }

    // Where no window is, the picture shows the backdrop, not a glyph's or a window's colour.
    const auto backdrop = png->at(png->width - 2, png->height - 2);
    EXPECT_LT(backdrop[0] + backdrop[1] + backdrop[2], 3 * 80);
}

}  // namespace
}  // namespace overlay_test
