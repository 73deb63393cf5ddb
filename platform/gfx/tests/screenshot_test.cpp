/*
 * Draws ImGui content through a GraphicsHook and a HeadlessRenderer and checks what comes out:
 * pixels decoded back from the PNG, the error for an unwritable path, and the text of a frame.
 * Each test installs its loop in the hook before running frames, and requests a capture before the
 * run_frames call that writes it. Results are then read from last_frame(), which describes the
 * newest frame.
 */
#include "platform/gfx/screenshot.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <stb/stb_image.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"

namespace screenshot_test {

namespace fs = std::filesystem;
using platform::gfx::Frame;
using platform::gfx::GraphicsHook;
using platform::gfx::HeadlessRenderer;
using platform::gfx::RenderLoop;

// Carries a test's drawing as a lambda. Set `body` before a frame runs, because calling an empty
// std::function throws.
struct BodyLoop : RenderLoop {
    std::function<void(Frame&)> body;
    std::string glyphs;
    // The view points into `glyphs`, so that string must not change while a view is in use.
    std::string_view glyph_text() const override { return glyphs; }
    void render(Frame& f) override { body(f); }
};

struct Scratch {
    // The process id keeps concurrent test processes apart; two Scratch objects in one process
    // would share the folder.
    fs::path dir = fs::temp_directory_path() / ("ks-gfx-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which would end the process
        // from a destructor.
        fs::remove_all(dir, ec);
    }
};

// A red square on a white window; a PNG of the frame shows both where they were drawn.
TEST(Screenshot, TheFrameIsWrittenAsAPngThatShowsWhatWasDrawn) {
    GraphicsHook hook;
    auto loop = std::make_unique<BodyLoop>();
    loop->body = [](Frame&) {
        ImGui::SetNextWindowPos(ImVec2(100, 50));
        ImGui::SetNextWindowSize(ImVec2(200, 150));
        ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(1, 1, 1, 1));
        ImGui::Begin("square", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoDecoration);
        // Draw list coordinates are absolute, not relative to the window, whose area is x 100 to
        // 300 and y 50 to 200.
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(150, 100), ImVec2(170, 120), IM_COL32(255, 0, 0, 255));
        ImGui::End();
        ImGui::PopStyleColor();
    };
    ASSERT_TRUE(hook.install(std::move(loop)).has_value());
    HeadlessRenderer renderer(hook, {.display_width = 400, .display_height = 300});
    Scratch scratch;
    const fs::path png = scratch.dir / "frame.png";
    renderer.capture_next_frame(png);
    renderer.run_frames(1);
    ASSERT_EQ(renderer.last_frame().screenshot, png) << renderer.last_frame().screenshot_error.value_or("");
    renderer.run_frames(1);
    EXPECT_FALSE(renderer.last_frame().screenshot.has_value()) << "one capture per request";
    EXPECT_EQ(renderer.last_captured_frame()->screenshot, png);

    int w = 0, h = 0, n = 0;
    // The 4 forces RGBA output whatever the file stores, so pixel (160, 110) starts at byte (110 *
    // 400 + 160) * 4 = 176640.
    unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &n, 4);
    ASSERT_NE(pixels, nullptr);
    auto at = [&](int x, int y) {
        const unsigned char* p = pixels + (y * w + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 300);
    EXPECT_EQ(at(160, 110), (std::array<int, 4>{255, 0, 0, 255}));
    // Inside the window but left of and above the square.
    EXPECT_EQ(at(120, 70), (std::array<int, 4>{255, 255, 255, 255}));
    const auto backdrop = at(10, 10);
    EXPECT_LT(backdrop[0], 80);
    EXPECT_EQ(backdrop[3], 255);
    stbi_image_free(pixels);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.dir), fs::directory_iterator()), 1);
}

TEST(Screenshot, AFileThatCannotBeWrittenIsReported) {
    GraphicsHook hook;
    auto loop = std::make_unique<BodyLoop>();
    loop->body = [](Frame&) {};
    ASSERT_TRUE(hook.install(std::move(loop)).has_value());
    HeadlessRenderer renderer(hook, {.display_width = 64, .display_height = 64});
    renderer.capture_next_frame("/nonexistent-folder/frame.png");
    renderer.run_frames(1);
    EXPECT_FALSE(renderer.last_frame().screenshot.has_value());
    EXPECT_TRUE(renderer.last_frame().screenshot_error.has_value());
}

// The font holds the glyphs the loop's texts need beyond Latin-1, so an em dash reads back as one.
TEST(Screenshot, TheFontHoldsTheLoopsGlyphs) {
    if (!fs::exists(platform::gfx::RendererOptions{}.font_file)) GTEST_SKIP() << "no TrueType font installed";
    GraphicsHook hook;
    auto loop = std::make_unique<BodyLoop>();
    // U+00B7 is within Latin-1; U+0150 is beyond it and is expected to read back without being
    // listed here.
    loop->glyphs = "\u2014";
    loop->body = [](Frame&) {
        ImGui::Begin("text");
        ImGui::TextUnformatted("a \u2014 b \u00b7 c \u0150");
        ImGui::End();
    };
    ASSERT_TRUE(hook.install(std::move(loop)).has_value());
    HeadlessRenderer renderer(hook, {.display_width = 400, .display_height = 300});
    renderer.run_frames(2);
    EXPECT_TRUE(renderer.last_frame().has_text("a \u2014 b \u00b7 c \u0150")) << renderer.last_frame().text;
}

}  // namespace screenshot_test
