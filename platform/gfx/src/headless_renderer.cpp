/*
 * Drives a hooked render loop without a screen: a present asks the hook for the loop, runs one
 * user-interface frame through it and stores what that frame drew as a record. Callers queue input
 * under the renderer's mutex; the presenting thread takes it, feeds it to the library and forwards
 * what the loop's filter lets through to the game's list. After the library has built its draw
 * lists, the text is read back from the vertices and matched to windows by draw list. A present
 * locks the hook first, then the process-wide turn, then the renderer's own mutex for short
 * stretches. An exception from the loop switches the overlay off for this renderer, and later
 * input goes straight to the game.
 */
#include "platform/gfx/headless_renderer.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/gfx/keys.hpp"
#include "platform/gfx/screenshot.hpp"

namespace platform::gfx {

namespace {

// The library keeps one current context per process: frames of different renderers take turns.
std::mutex& ui_turn() {
    // Allocated once and not destroyed, so a renderer that is torn down during process exit can
    // still lock it.
    static auto* m = new std::mutex;
    return *m;
}

// Makes `context` current for a scope and puts the previous one back afterwards.
class CurrentContext {
public:
    // The previous context is read before the new one is set. `context` may be null, as on a
    // renderer's first frame. Use it only while holding ui_turn(), because the current context is
    // shared by the process.
    explicit CurrentContext(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
        ImGui::SetCurrentContext(context);
    }
    ~CurrentContext() { ImGui::SetCurrentContext(previous_); }
    CurrentContext(const CurrentContext&) = delete;
    CurrentContext& operator=(const CurrentContext&) = delete;

private:
    ImGuiContext* previous_;
};

// Valid button codes are 0 to 4, the slots of the library's MouseDown array.
constexpr int kMouseButtons = 5;

// The library looks a named key up as KeysDown[KeyMap[name]]. deliver_input stores key states
// under the platform codes, so the named keys have to point at those same codes.
void map_named_keys(ImGuiIO& io) {
    io.KeyMap[ImGuiKey_Tab] = keys::kTab;
    io.KeyMap[ImGuiKey_LeftArrow] = keys::kLeft;
    io.KeyMap[ImGuiKey_RightArrow] = keys::kRight;
    io.KeyMap[ImGuiKey_UpArrow] = keys::kUp;
    io.KeyMap[ImGuiKey_DownArrow] = keys::kDown;
    io.KeyMap[ImGuiKey_PageUp] = keys::kPageUp;
    io.KeyMap[ImGuiKey_PageDown] = keys::kPageDown;
    io.KeyMap[ImGuiKey_Home] = keys::kHome;
    io.KeyMap[ImGuiKey_End] = keys::kEnd;
    io.KeyMap[ImGuiKey_Insert] = keys::kInsert;
    io.KeyMap[ImGuiKey_Delete] = keys::kDelete;
    io.KeyMap[ImGuiKey_Backspace] = keys::kBackspace;
    io.KeyMap[ImGuiKey_Space] = keys::kSpace;
    io.KeyMap[ImGuiKey_Enter] = keys::kEnter;
    io.KeyMap[ImGuiKey_Escape] = keys::kEscape;
    io.KeyMap[ImGuiKey_KeyPadEnter] = keys::kKeypadEnter;
    io.KeyMap[ImGuiKey_A] = keys::letter('A');
    io.KeyMap[ImGuiKey_C] = keys::letter('C');
    io.KeyMap[ImGuiKey_V] = keys::letter('V');
    io.KeyMap[ImGuiKey_X] = keys::letter('X');
    io.KeyMap[ImGuiKey_Y] = keys::letter('Y');
    io.KeyMap[ImGuiKey_Z] = keys::letter('Z');
}

// The texts of a frame, per draw list in drawing order.
struct ListText {
    // Serves only as an identity, compared with a window's own draw list in windows_of_frame.
    const ImDrawList* list;
    std::string text;
    std::vector<DrawnGlyph> glyphs;
};
using DrawnTexts = std::vector<ListText>;

// Encodes one code point as one to four bytes. For example 0xE9 lies below 0x800 and gives 0xC3
// (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Packs the exact bit patterns of both floats into one key. Exact comparison works because the
// font copies a glyph's atlas coordinates unchanged into the vertices it draws.
std::uint64_t uv_key(const ImVec2& uv) {
    std::uint32_t u, v;
    std::memcpy(&u, &uv.x, sizeof u);
    std::memcpy(&v, &uv.y, sizeof v);
    return (std::uint64_t{u} << 32) | v;
}

// Reads the texts back out of the draw lists. The font draws every visible glyph as one quad of
// four vertices whose texture corners are the glyph's own corners in the font atlas, and no two
// glyphs share a corner, so a quad is recognised by its corners. Glyphs the font cut at a clipping
// edge have other corners and are skipped with the rest of what is not fully shown.
DrawnTexts drawn_texts(const ImDrawData& data, const ImGuiIO& io) {
    struct Glyph {
        const ImFont* font;
        const ImFontGlyph* glyph;
    };
    // Maps a glyph's top-left atlas corner to the glyph. Invisible glyphs such as the space
    // produce no quad, so blanks have to be inferred from gaps further down.
    std::unordered_map<std::uint64_t, Glyph> by_corner;
    for (const ImFont* font : io.Fonts->Fonts)
        for (const ImFontGlyph& g : font->Glyphs)
            if (g.Visible) by_corner.emplace(uv_key(ImVec2(g.U0, g.V0)), Glyph{font, &g});

    DrawnTexts out;
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImDrawList* list = data.CmdLists[l];
        std::string text;
        std::vector<DrawnGlyph> glyphs;
        bool first = true;
        float last_top = 0, last_end = 0;
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback || cmd.ElemCount == 0) continue;
            // Finds the range of vertices this command uses. Its indices count from the command's
            // VtxOffset, which is added afterwards, so lists with more vertices than 16-bit
            // indices can reach are read correctly.
            unsigned lo = ~0u, hi = 0;
            for (unsigned k = cmd.IdxOffset; k < cmd.IdxOffset + cmd.ElemCount; ++k) {
                lo = std::min<unsigned>(lo, list->IdxBuffer[static_cast<int>(k)]);
                hi = std::max<unsigned>(hi, list->IdxBuffer[static_cast<int>(k)]);
            }
            lo += cmd.VtxOffset;
            hi += cmd.VtxOffset;
            // Glyph quads are mixed with the vertices of other shapes, so the scan moves on by one
            // vertex until four in a row match a glyph, then skips those four. With a rectangle in
            // vertices 0 to 3 and a glyph in 4 to 7, it steps through 0, 1, 2, 3, matches at 4 and
            // continues at 8.
            for (unsigned i = lo; i + 3 <= hi;) {
                const ImDrawVert* v = &list->VtxBuffer[static_cast<int>(i)];
                auto found = by_corner.find(uv_key(v[0].uv));
                const ImFontGlyph* g = found == by_corner.end() ? nullptr : found->second.glyph;
                // The first corner only proposes a glyph; the other three, clockwise from the top
                // left, must confirm it.
                if (!g || uv_key(v[1].uv) != uv_key(ImVec2(g->U1, g->V0)) ||
                    uv_key(v[2].uv) != uv_key(ImVec2(g->U1, g->V1)) ||
                    uv_key(v[3].uv) != uv_key(ImVec2(g->U0, g->V1))) {
                    ++i;
                    continue;
                }
                i += 4;
                const ImVec4& clip = cmd.ClipRect;
                // A glyph counts as shown when its centre lies inside the clip rectangle, with the
                // right and bottom edges excluded. A skipped glyph leaves last_end alone, so the
                // next shown glyph sees a gap.
                float cx = (v[0].pos.x + v[2].pos.x) / 2, cy = (v[0].pos.y + v[2].pos.y) / 2;
                if (cx < clip.x || cx >= clip.z || cy < clip.y || cy >= clip.w) continue;

                const ImFont* font = found->second.font;
                // Drawn size over font size, taken from the width, or from the height when the
                // glyph has no width. A glyph 12 units wide drawn 6 pixels wide gives 0.5.
                float scale = g->X1 > g->X0 ? (v[2].pos.x - v[0].pos.x) / (g->X1 - g->X0)
                                            : (v[2].pos.y - v[0].pos.y) / (g->Y1 - g->Y0);
                // Undoing the glyph's own offset gives the pen position and the top of the line.
                // Tall and short letters on one line then share the same top, which the line-break
                // test relies on.
                float pen = v[0].pos.x - g->X0 * scale;
                float top = v[0].pos.y - g->Y0 * scale;
                const ImFontGlyph* space = font->FindGlyphNoFallback(' ');
                float space_width = (space ? space->AdvanceX : font->FallbackAdvanceX) * scale;
                if (!first) {
                    // A break needs a vertical move of more than half the font height: at font
                    // size 28 and scale 0.5, more than 7 pixels. Otherwise a gap wider than half a
                    // space, or a jump back by more than one pixel, becomes a single space.
                    if (std::abs(top - last_top) > font->FontSize * scale / 2) text += '\n';
                    else if (pen - last_end > space_width / 2 || pen - last_end < -1) text += ' ';
                }
                first = false;
                // Recorded after any separator and before the character is appended, so the offset
                // is that of the character's first byte.
                glyphs.push_back(DrawnGlyph{text.size(), v[0].pos.x, v[0].pos.y, v[2].pos.x, v[2].pos.y, v[0].col});
                append_utf8(text, g->Codepoint);
                last_top = top;
                // The advance includes the glyph's side spacing, so directly adjoining glyphs
                // leave a gap of about zero.
                last_end = pen + g->AdvanceX * scale;
            }
        }
        if (!text.empty()) out.push_back(ListText{list, std::move(text), std::move(glyphs)});
    }
    return out;
}

// Rethrowing is how the stored exception's type is recovered; neither branch lets it escape.
std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

}  // namespace

MessageClass InputEvent::message_class() const {
    switch (kind) {
        case Kind::MouseMove:
        case Kind::MouseDown:
        case Kind::MouseUp:
        case Kind::MouseWheel: return MessageClass::Mouse;
        case Kind::KeyDown:
        case Kind::KeyUp:
        case Kind::Text: return MessageClass::Keyboard;
    }
    // Reached only by a value outside the enumeration.
    return MessageClass::Keyboard;
}

// Blanks at either end vanish and inner runs shrink to one, so " Save\n  all " becomes "Save all".
// A fragment that is empty or only blanks collapses to nothing and is found in any text.
bool contains_drawn_text(std::string_view text, std::string_view fragment) {
    auto collapse = [](std::string_view in) {
        std::string out;
        bool blank = false;
        for (char c : in) {
            if (c == ' ' || c == '\n' || c == '\t') {
                blank = true;
                continue;
            }
            // A blank is written only once another character follows, which is what drops leading
            // and trailing ones.
            if (blank && !out.empty()) out += ' ';
            blank = false;
            out += c;
        }
        return out;
    };
    return collapse(text).find(collapse(fragment)) != std::string::npos;
}

bool WindowInfo::has_text(std::string_view fragment) const { return contains_drawn_text(text, fragment); }

// Matches bytes exactly, without the collapsing has_text does, so a fragment that wrapped onto a
// second line is not found by its unwrapped spelling. In "Yes No", "No" starts at 4 and selects
// the glyphs with offsets 4 and 5.
std::vector<DrawnGlyph> WindowInfo::glyphs_of(std::string_view fragment) const {
    std::vector<DrawnGlyph> out;
    const std::size_t at = text.find(fragment);
    // An empty fragment would be found at position 0, hence the separate test.
    if (fragment.empty() || at == std::string::npos) return out;
    for (const auto& g : glyphs)
        if (g.offset >= at && g.offset < at + fragment.size()) out.push_back(g);
    return out;
}

// Takes the centre of the box around the matched glyphs. Glyphs spanning x 10 to 30 and y 5 to 15
// give (20, 10). A fragment of blanks alone has no glyphs and yields nothing.
std::optional<Point> WindowInfo::locate(std::string_view fragment) const {
    auto found = glyphs_of(fragment);
    if (found.empty()) return std::nullopt;
    float x0 = found.front().x0, y0 = found.front().y0, x1 = found.front().x1, y1 = found.front().y1;
    for (const auto& g : found) {
        x0 = std::min(x0, g.x0);
        y0 = std::min(y0, g.y0);
        x1 = std::max(x1, g.x1);
        y1 = std::max(y1, g.y1);
    }
    return Point{(x0 + x1) / 2, (y0 + y1) / 2};
}
bool FrameRecord::has_text(std::string_view fragment) const { return contains_drawn_text(text, fragment); }

// With "###log", a window named "Log (3)###log" matches by its ending; without the prefix the
// whole name must be equal. The first match wins. The pointer refers into this record, so the
// record must outlive it.
const WindowInfo* FrameRecord::find_window(std::string_view name) const {
    const bool by_identity = name.starts_with("###");
    for (const auto& w : windows) {
        if (by_identity ? std::string_view(w.name).ends_with(name) : w.name == name) return &w;
    }
    return nullptr;
}

// The state behind the renderer, shared by callers and the presenting thread. The hook's mutex is
// taken before ui_turn(), and that before `m`; keep this order when adding locks.
struct HeadlessRenderer::Impl {
    GraphicsHook& hook;
    RendererOptions options;

    // Render-side state: touched only by the thread that presents (one at a time).
    ImGuiContext* context = nullptr;
    bool initialized = false;

    // Guards the fields from `pending` to `capture_path`, and `stopping` and `thread_running`. It
    // is not held while the render loop's own functions run, so a loop may call the renderer's
    // getters.
    mutable std::mutex m;
    // Signalled after a present, for wait_for_frames, and by stop(), to cut the render thread's
    // pause short.
    mutable std::condition_variable frame_done;
    std::deque<InputEvent> pending;
    std::vector<InputEvent> game_input;
    float display_width;
    float display_height;
    std::uint64_t presents = 0;
    std::uint64_t frames = 0;
    FrameRecord last;
    std::optional<FrameRecord> last_captured;
    // Once set it stays set, and present() no longer runs overlay frames for this renderer.
    std::optional<std::string> escaped;
    std::optional<std::filesystem::path> capture_path;
    ImVector<ImWchar> glyph_ranges;  // lives as long as the font atlas

    // A plain pthread because its stack size can be chosen, which std::thread does not offer.
    pthread_t thread{};
    std::atomic<bool> overflow_stack{false};
    bool stopping = false;
    // Stays true until the thread has been joined, so run_frames cannot present beside a thread
    // that is still finishing.
    bool thread_running = false;

    Impl(GraphicsHook& h, RendererOptions o)
        : hook(h), options(o), display_width(o.display_width), display_height(o.display_height) {}

    void enqueue(InputEvent e) {
        std::lock_guard lock(m);
        pending.push_back(std::move(e));
    }

    // The hook calls back while holding its own mutex, so the loop cannot be replaced during the
    // frame. The present is counted even when no overlay runs.
    void present() {
        hook.present([this](RenderLoop* loop) {
            bool overlay = false;
            {
                std::lock_guard lock(m);
                ++presents;
                overlay = loop != nullptr && !escaped;
            }
            // Without an overlay the game's window gets all input.
            if (overlay) overlay_frame(*loop);
            else pass_input_to_game();
        });
        // Sent after the frame's results are stored, so a woken waiter finds the new count.
        frame_done.notify_all();
    }

    // Nothing is spread over frames here: both halves of a click reach the game in the same
    // present.
    void pass_input_to_game() {
        std::lock_guard lock(m);
        for (auto& e : pending) game_input.push_back(std::move(e));
        pending.clear();
    }

    // The font: the TrueType face rasterised at twice its size and drawn at half scale, so that it
    // stays sharp under the overlay's global font scale; its glyphs are Latin-1, Latin Extended-A
    // and whatever else the render loop's texts use.
    void load_font(ImGuiIO& io, const RenderLoop& loop) {
        // The overload with an error code keeps a bad path from throwing. Returning early leaves
        // the atlas without a font, and the library then adds its built-in one when the texture is
        // built.
        std::error_code ec;
        if (options.font_file.empty() || !std::filesystem::is_regular_file(options.font_file, ec)) return;
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(io.Fonts->GetGlyphRangesDefault());
        static const ImWchar latin_extended_a[] = {0x0100, 0x017F, 0};
        builder.AddRanges(latin_extended_a);
        // AddText reads up to a terminating zero, which a string_view does not promise, hence the
        // copy.
        std::string extra(loop.glyph_text());
        builder.AddText(extra.c_str());
        // The atlas keeps the pointer to these ranges instead of copying them and reads them when
        // it is built, after this function has returned; a local vector would dangle.
        builder.BuildRanges(&glyph_ranges);
        ImFontConfig config;
        config.OversampleH = 2;
        config.OversampleV = 1;
        // With the default size 14 the face is rasterised at 28 and drawn at 14; a global font
        // scale of 2 brings it back to the rasterised size.
        ImFont* font = io.Fonts->AddFontFromFileTTF(options.font_file.c_str(), options.font_size * 2, &config,
                                                    glyph_ranges.Data);
        if (font) font->Scale = 0.5f;
    }

    void create_context(const RenderLoop& loop) {
        context = ImGui::CreateContext();
        ImGui::SetCurrentContext(context);
        ImGuiIO& io = ImGui::GetIO();
        // Nothing on disk unless the render loop asks for a settings file.
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.BackendPlatformName = "ks-headless";
        io.BackendRendererName = "ks-headless";
        // Long logs make draw lists beyond 16-bit indices.
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        map_named_keys(io);
        load_font(io, loop);
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        // This call builds the atlas, so the fonts must have been added before it, and NewFrame
        // needs it done. The pixels are fetched again when a frame is captured.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
    }

    // Feeds the user interface this frame's share of the pending input and tells which of it the
    // game gets to see.
    void deliver_input(RenderLoop& loop, ImGuiIO& io) {
        std::deque<InputEvent> events;
        {
            std::lock_guard lock(m);
            // Taking the whole queue at once lets callers keep queueing while the loop's filter
            // runs without the lock.
            events.swap(pending);
        }
        std::set<int> changed_buttons, changed_keys;
        std::vector<InputEvent> to_game;
        while (!events.empty()) {
            InputEvent& e = events.front();
            using K = InputEvent::Kind;
            if (e.kind == K::MouseMove) {
                // A move after a button change would make the library see that change at the new
                // position.
                if (!changed_buttons.empty()) break;
                io.MousePos = ImVec2(e.x, e.y);
            } else if (e.kind == K::MouseDown || e.kind == K::MouseUp) {
                // A second change of the same button stops delivery. The event is still at the
                // front of the queue and therefore waits for the next frame.
                if (!changed_buttons.insert(e.code).second) break;
                // mouse_down and mouse_up drop codes outside 0 to 4, which keeps this index in
                // range.
                io.MouseDown[e.code] = e.kind == K::MouseDown;
            } else if (e.kind == K::KeyDown || e.kind == K::KeyUp) {
                if (!changed_keys.insert(e.code).second) break;
                io.KeysDown[e.code] = e.kind == K::KeyDown;
                // Derived from the key array at once, so the filter call below already sees the
                // modifiers as they are after this event.
                io.KeyCtrl = io.KeysDown[keys::kControl];
                io.KeyShift = io.KeysDown[keys::kShift];
                io.KeyAlt = io.KeysDown[keys::kAlt];
            } else if (e.kind == K::MouseWheel) {
                // Wheel events in one frame add up: 1 and 2 notches scroll by 3.
                io.MouseWheel += e.y;
            } else {
                io.AddInputCharactersUTF8(e.text.c_str());
            }
            // Asked per event, after the event was applied. NewFrame has not run yet, so the
            // library's capture flags still describe the previous frame.
            if (!loop.message_filter(io).contains(e.message_class())) to_game.push_back(std::move(e));
            events.pop_front();
        }
        std::lock_guard lock(m);
        for (auto& e : to_game) game_input.push_back(std::move(e));
        // What did not fit in this frame goes before anything queued meanwhile.
        pending.insert(pending.begin(), std::make_move_iterator(events.begin()),
                       std::make_move_iterator(events.end()));
    }

    // Runs one complete frame: input, before_render, NewFrame, render, Render, then the record. If
    // the loop throws, the frame is not counted and the last record stays as it was.
    void overlay_frame(RenderLoop& loop) {
        std::lock_guard turn(ui_turn());
        // On the first frame this makes null current; create_context then switches to the new
        // context, and the scope's end restores whatever was current before.
        CurrentContext current(context);
        if (!context) create_context(loop);
        ImGuiIO& io = ImGui::GetIO();
        bool in_frame = false;
        try {
            if (!initialized) {
                // Set before the call, so initialize is not tried again even if it throws.
                initialized = true;
                loop.initialize(*context);
            }
            deliver_input(loop, io);
            float width, height;
            std::uint64_t index;
            {
                std::lock_guard lock(m);
                // One copy of the size serves the library, the Frame and the captured image, so
                // they agree even if set_display_size is called meanwhile.
                width = display_width;
                height = display_height;
                // The number of completed frames so far, hence 0 for the first.
                index = frames;
            }
            io.DisplaySize = ImVec2(width, height);
            io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
            io.DeltaTime = std::chrono::duration<float>(options.frame_time).count();

            const auto loop_start = std::chrono::steady_clock::now();
            // Must precede NewFrame, which reads settings such as the font scale.
            loop.before_render(*context);
            ImGui::NewFrame();
            in_frame = true;
            Frame frame(*context, index, width, height);
            loop.render(frame);
            // The span includes NewFrame, which lies between the two loop calls, but not Render,
            // the capture or the reading back of texts.
            const auto loop_time = std::chrono::steady_clock::now() - loop_start;
            ImGui::Render();
            // Render has ended the frame; an exception from the steps below must not end it a
            // second time.
            in_frame = false;

            FrameRecord record;
            record.index = index;
            record.loop_time = std::chrono::duration_cast<std::chrono::nanoseconds>(loop_time);
            std::optional<std::filesystem::path> capture;
            {
                std::lock_guard lock(m);
                // Taking the request out makes it serve one frame; a failed write is recorded and
                // not retried.
                capture = std::exchange(capture_path, std::nullopt);
            }
            if (capture) {
                unsigned char* pixels = nullptr;
                int tw = 0, th = 0;
                io.Fonts->GetTexDataAsRGBA32(&pixels, &tw, &th);
                Image image = rasterize(*ImGui::GetDrawData(), AtlasView{pixels, tw, th},
                                        static_cast<int>(width), static_cast<int>(height));
                if (auto written = write_png(image, *capture)) record.screenshot = *capture;
                else record.screenshot_error = written.error();
            }
            auto texts = drawn_texts(*ImGui::GetDrawData(), io);
            for (const auto& t : texts) {
                if (!record.text.empty()) record.text += '\n';
                record.text += t.text;
            }

            record.want_capture_keyboard = io.WantCaptureKeyboard;
            record.want_capture_mouse = io.WantCaptureMouse;
            record.want_text_input = io.WantTextInput;
            record.font_global_scale = io.FontGlobalScale;
            record.windows = windows_of_frame(texts);
            // For the record only; the next frame's deliver_input asks again for its own events.
            record.message_filter = loop.message_filter(io);

            std::lock_guard lock(m);
            // Copied before the record is moved away. The record and the count change under one
            // lock, so whoever sees a count of n finds a record with index n - 1 or later.
            if (capture) last_captured = record;
            last = std::move(record);
            ++frames;
        } catch (...) {
            auto text = exception_text(std::current_exception());
            if (in_frame) {
                // The loop may have thrown with windows still open. They are closed first, then
                // the frame is ended without drawing, which leaves the context in a consistent
                // state.
                ImGui::ErrorCheckEndFrameRecover(nullptr);
                ImGui::EndFrame();
            }
            std::lock_guard lock(m);
            escaped = std::move(text);
        }
    }

    std::vector<WindowInfo> windows_of_frame(const DrawnTexts& texts) const {
        std::vector<WindowInfo> out;
        for (ImGuiWindow* w : context->Windows) {
            // The library keeps windows from earlier frames in its list; Active marks those begun
            // in this one.
            if (!w->Active) continue;
            WindowInfo info;
            info.name = w->Name;
            info.x = w->Pos.x;
            info.y = w->Pos.y;
            info.width = w->Size.x;
            info.height = w->Size.y;
            info.child = (w->Flags & ImGuiWindowFlags_ChildWindow) != 0;
            info.popup = (w->Flags & ImGuiWindowFlags_Popup) != 0;
            info.modal = (w->Flags & ImGuiWindowFlags_Modal) != 0;
            info.collapsed = w->Collapsed;
            info.hidden = w->Hidden;
            // Compares with the exact window, so the parent of a focused child is not reported as
            // focused.
            info.focused = context->NavWindow == w;
            info.scroll_y = w->Scroll.y;
            info.scroll_max_y = w->ScrollMax.y;
            for (const auto& t : texts) {
                // A window's draw list is its link to the text read back. A window that drew no
                // text has no entry, and its text stays empty.
                if (t.list != w->DrawList) continue;
                info.text = t.text;
                info.glyphs = t.glyphs;
            }
            out.push_back(std::move(info));
        }
        return out;
    }

    // Recursion that the stack ends first, each level keeping a page of its stack in use.
    static std::size_t descend(std::size_t depth) {
        // Volatile, so the write to the page is not optimised away.
        volatile char page[4096];
        page[0] = static_cast<char>(depth);
        if (depth == std::numeric_limits<std::size_t>::max()) return page[0];
        // Using the page after the call keeps the level from becoming a tail call that reuses its
        // stack. With 4096 bytes a level, a 1 MiB stack ends within 256 levels.
        return descend(depth + 1) + static_cast<std::size_t>(page[0]);
    }

    void thread_body() {
        for (;;) {
            {
                std::unique_lock lock(m);
                if (stopping) return;
            }
            // Runs before present(), with no lock of this renderer or the hook held by the thread.
            if (overflow_stack.load()) (void)descend(0);
            present();
            std::unique_lock lock(m);
            // Pauses between presents, counted from the end of the last one. The predicate filters
            // out other wake-ups, and stop() ends the pause at once.
            if (frame_done.wait_for(lock, options.frame_interval, [this] { return stopping; })) return;
        }
    }

    // The render thread has been joined by then. The context, and with it the font atlas, goes
    // before the glyph ranges, which are a member and die after this body.
    ~Impl() {
        if (context) {
            std::lock_guard turn(ui_turn());
            CurrentContext current(context);
            ImGui::DestroyContext(context);
        }
    }
};

HeadlessRenderer::HeadlessRenderer(GraphicsHook& hook, RendererOptions options)
    : impl_(std::make_unique<Impl>(hook, options)) {}

// The thread uses the Impl, so it has to end before the member is destroyed.
HeadlessRenderer::~HeadlessRenderer() { stop(); }

// Does nothing while a thread runs. The mutex is held until the thread is created, so its first
// check of `stopping` waits for start() to finish.
void HeadlessRenderer::start() {
    std::lock_guard lock(impl_->m);
    if (impl_->thread_running) return;
    impl_->stopping = false;
    impl_->thread_running = true;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (impl_->options.stack_bytes != 0) pthread_attr_setstacksize(&attributes, impl_->options.stack_bytes);
    const int started = pthread_create(
        &impl_->thread, &attributes,
        [](void* impl) -> void* {
            static_cast<Impl*>(impl)->thread_body();
            return nullptr;
        },
        impl_.get());
    pthread_attr_destroy(&attributes);
    if (started != 0) throw std::system_error(started, std::generic_category(), "render thread");
}

// The mutex is released before joining, because the thread needs it to read `stopping`. Without a
// running thread it returns at once, so the destructor may call it after an explicit stop.
void HeadlessRenderer::stop() {
    {
        std::lock_guard lock(impl_->m);
        if (!impl_->thread_running) return;
        impl_->stopping = true;
    }
    impl_->frame_done.notify_all();
    pthread_join(impl_->thread, nullptr);
    std::lock_guard lock(impl_->m);
    impl_->thread_running = false;
}

bool HeadlessRenderer::running() const {
    std::lock_guard lock(impl_->m);
    return impl_->thread_running;
}

// Counts completed overlay frames, not presents: if the loop throws in the third of five, the
// result is 2.
std::uint64_t HeadlessRenderer::run_frames(std::uint64_t count) {
    std::uint64_t before;
    {
        std::lock_guard lock(impl_->m);
        if (impl_->thread_running) return 0;
        before = impl_->frames;
    }
    for (std::uint64_t i = 0; i < count; ++i) impl_->present();
    std::lock_guard lock(impl_->m);
    return impl_->frames - before;
}

std::uint64_t HeadlessRenderer::present_count() const {
    std::lock_guard lock(impl_->m);
    return impl_->presents;
}

std::uint64_t HeadlessRenderer::frame_count() const {
    std::lock_guard lock(impl_->m);
    return impl_->frames;
}

bool HeadlessRenderer::wait_for_frames(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->m);
    // Waiting releases the mutex so frames can proceed. An escaped error ends the wait early,
    // which is why the count is tested again for the result.
    impl_->frame_done.wait_for(lock, timeout, [&] { return impl_->frames >= count || impl_->escaped; });
    return impl_->frames >= count;
}

FrameRecord HeadlessRenderer::last_frame() const {
    std::lock_guard lock(impl_->m);
    // Returned as a copy made under the lock, so later frames do not change what the caller holds.
    return impl_->last;
}

std::optional<FrameRecord> HeadlessRenderer::last_captured_frame() const {
    std::lock_guard lock(impl_->m);
    return impl_->last_captured;
}

void HeadlessRenderer::mouse_move(float x, float y) {
    impl_->enqueue(InputEvent{InputEvent::Kind::MouseMove, x, y, 0, {}});
}

void HeadlessRenderer::mouse_down(int button) {
    if (button < 0 || button >= kMouseButtons) return;
    impl_->enqueue(InputEvent{InputEvent::Kind::MouseDown, 0, 0, button, {}});
}

void HeadlessRenderer::mouse_up(int button) {
    if (button < 0 || button >= kMouseButtons) return;
    impl_->enqueue(InputEvent{InputEvent::Kind::MouseUp, 0, 0, button, {}});
}

// Queued as two events for the same button, so deliver_input needs two overlay frames for them.
void HeadlessRenderer::click(int button) {
    mouse_down(button);
    mouse_up(button);
}

void HeadlessRenderer::mouse_wheel(float notches) {
    // The notches travel in the event's y field.
    impl_->enqueue(InputEvent{InputEvent::Kind::MouseWheel, 0, notches, 0, {}});
}

void HeadlessRenderer::key_down(int key) {
    // The code later indexes the library's key array, so anything outside 0 to 511 is dropped
    // here.
    if (key < 0 || key >= keys::kKeyCount) return;
    impl_->enqueue(InputEvent{InputEvent::Kind::KeyDown, 0, 0, key, {}});
}

void HeadlessRenderer::key_up(int key) {
    if (key < 0 || key >= keys::kKeyCount) return;
    impl_->enqueue(InputEvent{InputEvent::Kind::KeyUp, 0, 0, key, {}});
}

void HeadlessRenderer::key_press(int key) {
    key_down(key);
    key_up(key);
}

// The text is one event and arrives whole in a single frame. It changes no key state.
void HeadlessRenderer::type_text(std::string_view utf8) {
    if (utf8.empty()) return;
    impl_->enqueue(InputEvent{InputEvent::Kind::Text, 0, 0, 0, std::string(utf8)});
}

void HeadlessRenderer::capture_next_frame(std::filesystem::path path) {
    std::lock_guard lock(impl_->m);
    // A second request before the next overlay frame replaces the first. Presents without an
    // overlay leave it waiting.
    impl_->capture_path = std::move(path);
}

// Only the render thread's loop reads the flag; run_frames ignores it.
void HeadlessRenderer::overflow_stack_on_render_thread() { impl_->overflow_stack.store(true); }

void HeadlessRenderer::set_display_size(float width, float height) {
    std::lock_guard lock(impl_->m);
    // Negative sizes become 0.
    impl_->display_width = width < 0 ? 0 : width;
    impl_->display_height = height < 0 ? 0 : height;
}

std::vector<InputEvent> HeadlessRenderer::game_input() const {
    std::lock_guard lock(impl_->m);
    return impl_->game_input;
}

void HeadlessRenderer::clear_game_input() {
    std::lock_guard lock(impl_->m);
    impl_->game_input.clear();
}

std::optional<std::string> HeadlessRenderer::escaped_error() const {
    std::lock_guard lock(impl_->m);
    return impl_->escaped;
}

ImGuiContext* HeadlessRenderer::context() const { return impl_->context; }

}  // namespace platform::gfx
