#pragma once
// What the graphics hook drives on the render thread: one render-loop object, initialised once
// when the hook has made its user-interface context, then every frame `before_render` (before the
// frame begins) and `render` (inside the frame). Whenever a window message arrives, the hook asks
// `message_filter` which classes of messages to keep from the game; the user interface sees every
// message either way.
//
// The user-interface types are only declared here, so that this header stays cheap to include;
// code that draws includes the library's own headers.

#include <cstdint>
#include <initializer_list>
#include <string_view>

struct ImGuiContext;
struct ImGuiIO;

namespace platform::gfx {

enum class MessageClass : std::uint8_t {
    Keyboard = 1 << 0,  // key and character messages
    Mouse = 1 << 1,     // mouse moves, buttons and wheel
    RawInput = 1 << 2,  // raw device input
};

// A set of message classes.
class MessageFilter {
public:
    constexpr MessageFilter() = default;
    constexpr MessageFilter(std::initializer_list<MessageClass> classes) {
        for (auto c : classes) insert(c);
    }
    constexpr MessageFilter& insert(MessageClass c) {
        bits_ = static_cast<std::uint8_t>(bits_ | static_cast<std::uint8_t>(c));
        return *this;
    }
    constexpr bool contains(MessageClass c) const { return (bits_ & static_cast<std::uint8_t>(c)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr std::uint8_t bits() const { return bits_; }
    friend constexpr bool operator==(MessageFilter, MessageFilter) = default;

private:
    std::uint8_t bits_ = 0;
};

// One overlay frame: the context is current on the calling thread and its frame has begun, so the
// library's drawing functions can be called directly.
class Frame {
public:
    Frame(ImGuiContext& context, std::uint64_t index, float display_width, float display_height)
        : context_(&context), index_(index), width_(display_width), height_(display_height) {}

    ImGuiContext& context() const { return *context_; }
    // 0 for the first frame the render loop draws.
    std::uint64_t index() const { return index_; }
    float display_width() const { return width_; }
    float display_height() const { return height_; }

private:
    ImGuiContext* context_;
    std::uint64_t index_;
    float width_;
    float height_;
};

class RenderLoop {
public:
    virtual ~RenderLoop() = default;
    // Texts whose characters the font must hold beyond Latin-1, asked once before the hook builds
    // its font.
    virtual std::string_view glyph_text() const { return {}; }
    // Once, on the render thread, after the hook has created the context.
    virtual void initialize(ImGuiContext& /*context*/) {}
    // Every frame, before the frame begins (font scale, settings file and the like).
    virtual void before_render(ImGuiContext& /*context*/) {}
    // Every frame, inside it.
    virtual void render(Frame& frame) = 0;
    // The classes of window messages to keep from the game right now; empty passes everything.
    virtual MessageFilter message_filter(const ImGuiIO& /*io*/) { return {}; }
};

}  // namespace platform::gfx
