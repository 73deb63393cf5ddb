// A picture of the overlay: the client window with the log and the console, written as a PNG.

#include <stb/stb_image.h>

#include "overlay_support.hpp"

namespace overlay_test {
namespace {

class ScreenshotTest : public OverlayTest {};

TEST_F(ScreenshotTest, ClientWindowWithLogAndConsoleIsWrittenAsAPng) {
    harness.start_server();
    auto& session = install(harness.config_for());
    ASSERT_TRUE(frames_until([&] { return session.driver.connected(); }));
    shared::core::log_str(session.driver, "Now that you are connected, you can use !help to list commands to run.");
    overlay().console_open = true;
    frames(3);

    const fs::path png = harness.dir.path() / "overlay.png";
    renderer().capture_next_frame(png);
    auto frame = frames();
    ASSERT_EQ(frame.screenshot, png) << frame.screenshot_error.value_or("");
    if (const char* keep = std::getenv("KS_OVERLAY_PNG")) fs::copy_file(png, keep, fs::copy_options::overwrite_existing);

    int width = 0, height = 0, channels = 0;
    unsigned char* pixels = stbi_load(png.c_str(), &width, &height, &channels, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 3000);
    EXPECT_EQ(height, 1000);
    stbi_image_free(pixels);
}

}  // namespace
}  // namespace overlay_test
