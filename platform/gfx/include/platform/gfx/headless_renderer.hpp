#pragma once
// Stands in for the game's swap chain and render thread: it presents frames at a fixed display
// size, and while a render loop is hooked in, each present runs one overlay frame in a user-
// interface context it owns, fed with synthetic input. Nothing is drawn to a screen; what a frame
// drew is kept for inspection (window list, the texts read back from the draw lists, capture
// wishes).
//
// Frames run on its own render thread (start/stop) or synchronously on the caller's thread
// (run_frames). The user-interface library has one current context per process, so frames of all
// renderers in the process take turns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/render_loop.hpp"

namespace platform::gfx {

struct RendererOptions {
    float display_width = 1920.0f;
    float display_height = 1080.0f;
    // The time each frame tells the user interface has passed; fixed, so that key repeat and
    // timers behave the same on every run.
    std::chrono::microseconds frame_time{16'667};
    // The render thread's pause between presents.
    std::chrono::milliseconds frame_interval{16};
    // The TrueType font the overlay is drawn with; the library's built-in bitmap font when the
    // file cannot be read.
    std::filesystem::path font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    float font_size = 14.0f;
    // The render thread's stack, in bytes; 0 leaves the system's default. The game's own render
    // thread has the platform's usual 1 MiB.
    std::size_t stack_bytes = 0;
};

// One glyph as drawn: where, in which colour, and where its character sits in the window's text.
struct DrawnGlyph {
    std::size_t offset = 0;  // byte offset of its character in WindowInfo::text
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::uint32_t colour = 0;  // vertex colour, 0xAABBGGRR (red in the low byte)
};

struct Point {
    float x = 0, y = 0;
};

// One window drawn in a frame (child windows and popups included).
struct WindowInfo {
    // As first given to the library, "###" identity part included (the library keeps the first
    // name; a title changed before "###" shows in `text`).
    std::string name;
    float x = 0, y = 0, width = 0, height = 0;
    bool child = false;
    bool popup = false;
    bool modal = false;
    bool collapsed = false;
    bool hidden = false;   // begun but not shown this frame (e.g. measuring its first frame)
    bool focused = false;  // has keyboard focus
    // The text the window drew (title bar included), read back from its draw list: glyphs in
    // drawing order, a line break where the text moves to a new line, a space where it jumps
    // along a line. Glyphs outside the window's clipping are left out.
    std::string text;
    std::vector<DrawnGlyph> glyphs;
    float scroll_y = 0, scroll_max_y = 0;

    bool has_text(std::string_view fragment) const;
    // The glyphs of the first place where the text reads exactly `fragment` (blanks excluded).
    std::vector<DrawnGlyph> glyphs_of(std::string_view fragment) const;
    // The middle of the first place where the text reads exactly `fragment`, to click on it.
    std::optional<Point> locate(std::string_view fragment) const;
};

// What one overlay frame produced.
struct FrameRecord {
    std::uint64_t index = 0;
    std::vector<WindowInfo> windows;
    // The texts of all windows, in drawing order, one window after the other on a new line.
    std::string text;
    bool want_capture_keyboard = false;
    bool want_capture_mouse = false;
    bool want_text_input = false;
    float font_global_scale = 1.0f;
    // The render loop's message filter as asked right after the frame.
    MessageFilter message_filter;
    // How long the render loop's before_render and render took.
    std::chrono::nanoseconds loop_time{0};
    // The PNG written of this frame, or why it could not be written (capture_next_frame).
    std::optional<std::filesystem::path> screenshot;
    std::optional<std::string> screenshot_error;

    // The window with this full name, or with this identity when `name` starts with "###".
    const WindowInfo* find_window(std::string_view name) const;
    // Whether the frame drew `fragment`; every run of blanks and line breaks counts as one blank on
    // both sides, so a text wrapped over several lines is still found.
    bool has_text(std::string_view fragment) const;
};

// The search of has_text: `fragment` within `text` with blanks and line breaks collapsed.
bool contains_drawn_text(std::string_view text, std::string_view fragment);

// A synthetic window message.
struct InputEvent {
    enum class Kind { MouseMove, MouseDown, MouseUp, KeyDown, KeyUp, Text, MouseWheel };
    Kind kind = Kind::MouseMove;
    float x = 0, y = 0;  // MouseMove; y: MouseWheel (notches, positive away from the user)
    int code = 0;        // mouse button (0 left, 1 right, 2 middle) or key code (keys.hpp)
    std::string text;    // Text, UTF-8

    MessageClass message_class() const;
    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

class HeadlessRenderer {
public:
    explicit HeadlessRenderer(GraphicsHook& hook = graphics_hook(), RendererOptions options = {});
    HeadlessRenderer(const HeadlessRenderer&) = delete;
    HeadlessRenderer& operator=(const HeadlessRenderer&) = delete;
    // Stops the render thread and destroys the context.
    ~HeadlessRenderer();

    // Presents on a render thread of its own until stop().
    void start();
    void stop();
    bool running() const;

    // Presents `count` frames on the calling thread; returns how many overlay frames ran. Does
    // nothing (returns 0) while the render thread runs.
    std::uint64_t run_frames(std::uint64_t count);

    // Frames presented, with or without an overlay; overlay frames drawn.
    std::uint64_t present_count() const;
    std::uint64_t frame_count() const;
    // Waits until `frame_count()` reaches `count`; false on timeout or when the overlay stopped.
    bool wait_for_frames(std::uint64_t count, std::chrono::milliseconds timeout) const;

    // The last overlay frame (index 0 and nothing else before the first).
    FrameRecord last_frame() const;
    // The last overlay frame that wrote (or tried to write) a PNG, if any.
    std::optional<FrameRecord> last_captured_frame() const;

    // Input, delivered at the start of later frames in the order given. A button or key changes at
    // most once per frame (and the mouse does not move after a button changed), so a press and
    // its release land in two frames, as a real click does.
    void mouse_move(float x, float y);
    void mouse_down(int button);
    void mouse_up(int button);
    void click(int button = 0);
    void mouse_wheel(float notches);
    void key_down(int key);
    void key_up(int key);
    void key_press(int key);
    void type_text(std::string_view utf8);

    // Writes a PNG of the next overlay frame to `path` (see screenshot.hpp); the frame's record
    // tells how that went.
    void capture_next_frame(std::filesystem::path path);

    // The game's own render code runs out of stack on the render thread before its next present
    // (a fault of the game's, which ends the process unless a handler absorbs it).
    void overflow_stack_on_render_thread();

    // Changes the display (back buffer) size from the next frame on; 0 x 0 is a minimised window.
    void set_display_size(float width, float height);

    // The events that reached the game, i.e. that the render loop's filter did not withhold.
    // Without a render loop every event reaches the game.
    std::vector<InputEvent> game_input() const;
    void clear_game_input();

    // The text of an exception that escaped the render loop. The real hook would bring the game
    // down; this one stops drawing the overlay and keeps the text.
    std::optional<std::string> escaped_error() const;

    // The context, for reading the user interface's state between frames (nullptr before the
    // first overlay frame). Not while the render thread runs.
    ImGuiContext* context() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::gfx
