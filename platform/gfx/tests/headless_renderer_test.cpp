/*
 * Drives the headless renderer through scripted render loops and checks what it draws, records and
 * passes on as game input. A test installs a loop in the fixture's hook, queues input, runs frames
 * and then reads the last frame's record or the counters. Input queued before a run is spread over
 * its frames, which is why several tests run more frames than they have actions. One test uses the
 * renderer's own thread instead, and there the loop is installed while presents are already under
 * way.
 */
#include "platform/gfx/headless_renderer.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/gfx/keys.hpp"

namespace headless_renderer_test {

using namespace std::chrono_literals;
using platform::gfx::Frame;
using platform::gfx::GraphicsHook;
using platform::gfx::HeadlessRenderer;
using platform::gfx::InputEvent;
using platform::gfx::MessageClass;
using platform::gfx::MessageFilter;
using platform::gfx::RenderLoop;
using platform::gfx::RendererOptions;
namespace keys = platform::gfx::keys;

// A render loop whose frame body and filter the test supplies; it notes the calls it gets.
struct ScriptedLoop : RenderLoop {
    // Both callbacks start with a harmless default, because calling an empty std::function would
    // throw.
    std::function<void(Frame&)> body = [](Frame&) {};
    std::function<MessageFilter(const ImGuiIO&)> filter = [](const ImGuiIO&) { return MessageFilter{}; };
    std::vector<std::string> calls;
    ImGuiContext* initialized_with = nullptr;

    void initialize(ImGuiContext& context) override {
        calls.push_back("initialize");
        initialized_with = &context;
    }
    void before_render(ImGuiContext&) override { calls.push_back("before_render"); }
    void render(Frame& frame) override {
        calls.push_back("render");
        body(frame);
    }
    // Not added to calls, so the order test compares just initialization and drawing.
    MessageFilter message_filter(const ImGuiIO& io) override { return filter(io); }
};

class RendererTest : public ::testing::Test {
protected:
    // The hook takes ownership, so the returned reference is good only while the hook holds the
    // loop. EXPECT is used because gtest's ASSERT macros need a function returning void.
    ScriptedLoop& install() {
        auto loop = std::make_unique<ScriptedLoop>();
        auto* raw = loop.get();
        EXPECT_TRUE(hook_.install(std::move(loop)).has_value());
        return *raw;
    }

    // As a fixture member the hook outlives the renderers, which are locals of the test bodies and
    // refer to it.
    GraphicsHook hook_;
    RendererOptions options_{.display_width = 800, .display_height = 600};
};

// Leaves the window open: the caller adds its widgets and must call ImGui::End itself. The fixed
// place and size keep results independent of automatic layout.
void fixed_window(const char* name, float x = 0, float y = 0) {
    ImGui::SetNextWindowPos(ImVec2(x, y));
    ImGui::SetNextWindowSize(ImVec2(300, 200));
    ImGui::Begin(name);
}

TEST_F(RendererTest, WithoutARenderLoopFramesArePresentedButNoOverlayIsDrawn) {
    HeadlessRenderer renderer(hook_, options_);
    renderer.key_press(keys::kF5);
    // run_frames returns the overlay frames drawn, not the presents: here 0 against 3. The single
    // key press counts as two game events, down and up.
    EXPECT_EQ(renderer.run_frames(3), 0u);
    EXPECT_EQ(renderer.present_count(), 3u);
    EXPECT_EQ(renderer.frame_count(), 0u);
    EXPECT_EQ(renderer.context(), nullptr);
    EXPECT_EQ(renderer.game_input().size(), 2u) << "the game's window gets all input";
}

TEST_F(RendererTest, CallsTheLoopInOrderAndInitializesOnce) {
    auto& loop = install();
    std::vector<std::uint64_t> indices;
    std::vector<std::pair<float, float>> sizes;
    loop.body = [&](Frame& f) {
        indices.push_back(f.index());
        sizes.emplace_back(f.display_width(), f.display_height());
        EXPECT_EQ(&f.context(), ImGui::GetCurrentContext());
    };
    HeadlessRenderer renderer(hook_, options_);
    EXPECT_EQ(renderer.run_frames(2), 2u);
    EXPECT_EQ(loop.calls, (std::vector<std::string>{"initialize", "before_render", "render", "before_render", "render"}));
    EXPECT_EQ(loop.initialized_with, renderer.context());
    // Indices start at 0, so after two frames the count is 2 while the last index is 1.
    EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(sizes.front(), (std::pair<float, float>{800, 600}));
    EXPECT_EQ(renderer.frame_count(), 2u);
    EXPECT_EQ(renderer.last_frame().index, 1u);
}

TEST_F(RendererTest, RecordsTheWindowsAndTextsOfTheLastFrame) {
    auto& loop = install();
    // Captured by reference, so the body can be switched to show the popup between two runs
    // without installing another loop.
    bool show_popup = false;
    bool ticked = true;
    loop.body = [&](Frame&) {
        fixed_window("Tessary Client 1.0 [Connected]###ty-client-overlay", 10, 20);
        ImGui::Text("first line");
        ImGui::Checkbox("Show full error", &ticked);
        ImGui::Button("Exit");
        if (ImGui::TreeNode("closed node")) {
            ImGui::Text("inside the node");
            ImGui::TreePop();
        }
        ImGui::BeginChild("log");
        ImGui::Text("child text");
        ImGui::EndChild();
        ImGui::End();
        if (show_popup) {
            ImGui::OpenPopup("#fatal-error");
            ImGui::SetNextWindowSize(ImVec2(800, 500));
            if (ImGui::BeginPopupModal("#fatal-error", nullptr, ImGuiWindowFlags_NoTitleBar)) {
                ImGui::TextWrapped("the error text");
                ImGui::EndPopup();
            }
        }
    };
    HeadlessRenderer renderer(hook_, options_);
    renderer.run_frames(2);
    auto frame = renderer.last_frame();
    // ImGui builds a window's identity from the part starting at ###, so the visible title may
    // change. The lookup has to work by that part and by the full name.
    auto* main = frame.find_window("###ty-client-overlay");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->name, "Tessary Client 1.0 [Connected]###ty-client-overlay");
    EXPECT_EQ(frame.find_window("Tessary Client 1.0 [Connected]###ty-client-overlay"), main);
    EXPECT_FLOAT_EQ(main->x, 10);
    EXPECT_FLOAT_EQ(main->y, 20);
    EXPECT_FLOAT_EQ(main->width, 300);
    EXPECT_FALSE(main->child);
    EXPECT_EQ(frame.find_window("#fatal-error"), nullptr);
    EXPECT_TRUE(frame.has_text("first line"));
    EXPECT_TRUE(frame.has_text("Show full error"));
    EXPECT_TRUE(frame.has_text("Exit"));
    EXPECT_TRUE(frame.has_text("closed node"));
    EXPECT_FALSE(frame.has_text("inside the node")) << "capturing the text must not open tree nodes";
    EXPECT_TRUE(frame.has_text("child text"));
    bool child_listed = false;
    for (auto& w : frame.windows) child_listed |= w.child;
    EXPECT_TRUE(child_listed);

    show_popup = true;
    renderer.run_frames(2);
    // Assigning the new record may leave the earlier main pointer dangling, so windows are looked
    // up again from here on.
    frame = renderer.last_frame();
    auto* popup = frame.find_window("#fatal-error");
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->popup);
    EXPECT_TRUE(popup->modal);
    EXPECT_FLOAT_EQ(popup->width, 800);
    EXPECT_FLOAT_EQ(popup->height, 500);
    EXPECT_TRUE(popup->has_text("the error text"));
    // Text belongs to the window that drew it: the popup's text is missing from the main window
    // but found when the whole frame is searched.
    EXPECT_FALSE(frame.find_window("###ty-client-overlay")->has_text("the error text"));
    EXPECT_TRUE(frame.has_text("the error text"));
}

TEST_F(RendererTest, TextsAreReadAsTheyAreShown) {
    auto& loop = install();
    loop.body = [&](Frame&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        // 160 pixels is too narrow for the long sentence, which forces the wrapping checked below.
        ImGui::SetNextWindowSize(ImVec2(160, 300));
        ImGui::Begin("Narrow", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGui::TextWrapped("a long error text that cannot fit on one line of this window");
        ImGui::Text("left");
        ImGui::SameLine();
        ImGui::Text("right");
        ImGui::Text("caf\xC3\xA9 \xE2\x80\x94 done");
        // Puts the next text far right of the 160-pixel window, where it is clipped entirely and
        // so must not be recorded.
        ImGui::SetCursorPosX(1000);
        ImGui::Text("beyond the edge");
        ImGui::End();
    };
    HeadlessRenderer renderer(hook_, options_);
    renderer.run_frames(2);
    auto frame = renderer.last_frame();
    const auto* window = frame.find_window("Narrow");
    ASSERT_NE(window, nullptr);
    EXPECT_NE(window->text.find('\n'), std::string::npos) << "the wrapped text spans lines";
    // The stored text contains a line break, yet the unbroken sentence matches, because the
    // comparison treats a break like a blank.
    EXPECT_TRUE(window->has_text("a long error text that cannot fit on one line of this window"));
    EXPECT_TRUE(window->has_text("left right"));
    EXPECT_TRUE(window->has_text("caf\xC3\xA9"));
    EXPECT_FALSE(window->has_text("beyond")) << window->text;
}

// Runs of blanks are equal on either side, but a blank can't match nothing: "a b" is not in "ab".
// An empty fragment is found in any text here, and case counts.
TEST(DrawnTextTest, BlanksAndLineBreaksCountAsOneBlank) {
    struct Case {
        std::string_view text, fragment;
        bool found;
    };
    for (auto c : {Case{"a long\nerror", "long error", true}, Case{"a  b", "a b", true},
                   Case{"a b", "a  \n b", true}, Case{"ab", "a b", false}, Case{"x", "", true},
                   Case{"Exit", "exit", false}}) {
        EXPECT_EQ(platform::gfx::contains_drawn_text(c.text, c.fragment), c.found) << c.text << " / " << c.fragment;
    }
}

TEST_F(RendererTest, ClickReachesAButtonAsOnePressAcrossTwoFrames) {
    auto& loop = install();
    int pressed = 0;
    ImVec2 centre{};
    loop.body = [&](Frame&) {
        fixed_window("Buttons");
        if (ImGui::Button("Press me")) ++pressed;
        ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
        // The button's place is known only after layout, so one frame runs first and the mouse is
        // then sent to the centre it measured.
        centre = ImVec2((lo.x + hi.x) / 2, (lo.y + hi.y) / 2);
        ImGui::End();
    };
    HeadlessRenderer renderer(hook_, options_);
    renderer.run_frames(1);
    renderer.mouse_move(centre.x, centre.y);
    // Press and release are queued together, but an ImGui button fires when it sees the release
    // after the press, so they have to land in different frames. The extra frames show that the
    // count stays at 1.
    renderer.click();
    renderer.run_frames(4);
    EXPECT_EQ(pressed, 1);
    EXPECT_TRUE(renderer.last_frame().want_capture_mouse);
}

TEST_F(RendererTest, KeysArriveByTheirCodesAndThroughTheNamedKeyMap) {
    auto& loop = install();
    std::vector<std::string> seen;
    loop.body = [&](Frame& f) {
        std::string s = std::to_string(f.index()) + ":";
        if (ImGui::IsKeyPressed(keys::kF5)) s += " F5";
        if (ImGui::IsKeyDown(keys::kF5)) s += " F5-down";
        if (ImGui::GetIO().KeyCtrl) s += " Ctrl";
        // GetKeyIndex goes through the key map to find the code for Escape, while F5 is queried by
        // its code directly; both routes have to work.
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) s += " Esc";
        seen.push_back(s);
    };
    HeadlessRenderer renderer(hook_, options_);
    // Six events are queued before the first frame and keep their order. Ctrl could have gone down
    // in frame 0, but it waits behind F5's release.
    renderer.key_press(keys::kF5);
    renderer.key_down(keys::kControl);
    renderer.key_press(keys::kEscape);
    renderer.key_up(keys::kControl);
    renderer.run_frames(4);
    // A key changes once per frame: F5's release waits for frame 1, which takes Ctrl and Esc too;
    // Esc's release waits for frame 2, and Ctrl's release with it.
    EXPECT_EQ(seen, (std::vector<std::string>{"0: F5 F5-down", "1: Ctrl Esc", "2:", "3:"}));
}

TEST_F(RendererTest, HeldKeyRepeatsAtTheLibrarysRate) {
    auto& loop = install();
    int presses = 0;
    loop.body = [&](Frame&) { presses += ImGui::IsKeyPressed(keys::kInsert) ? 1 : 0; };
    // Time is simulated: 60 frames of 10 ms make 0.6 s, well past ImGui's default repeat delay of
    // about a quarter second. The check asks just for more than one press, so it doesn't depend on
    // the exact rate.
    HeadlessRenderer renderer(hook_, RendererOptions{.frame_time = 10ms});
    renderer.key_down(keys::kInsert);
    renderer.run_frames(60);  // 0.6 s held: the press, then repeats after the delay
    EXPECT_GT(presses, 1);
}

TEST_F(RendererTest, TypedTextFillsAFocusedField) {
    auto& loop = install();
    char buffer[64] = "";
    loop.body = [&](Frame& f) {
        fixed_window("Console");
        // The request applies to the next widget, so it must come before InputText. It is made in
        // frame 0 alone, and the field keeps the focus afterwards.
        if (f.index() == 0) ImGui::SetKeyboardFocusHere();
        ImGui::InputText("##console-input", buffer, sizeof buffer);
        ImGui::End();
    };
    HeadlessRenderer renderer(hook_, options_);
    renderer.run_frames(3);  // the focus request takes effect a frame later
    auto frame = renderer.last_frame();
    EXPECT_TRUE(frame.want_text_input);
    EXPECT_TRUE(frame.want_capture_keyboard);
    // The accented letter is two bytes but one character. Text and keys must stay in order:
    // Backspace removes the "o" before "!" arrives, while the other order would remove the "!" and
    // leave the "o".
    renderer.type_text("h\xC3\xA9llo");
    renderer.key_press(keys::kBackspace);
    renderer.type_text("!");
    renderer.run_frames(3);
    EXPECT_STREQ(buffer, "h\xC3\xA9ll!");
    EXPECT_TRUE(renderer.last_frame().has_text("h\xC3\xA9ll!"));
}

TEST_F(RendererTest, TheFilterDecidesWhichInputTheGameSees) {
    auto& loop = install();
    std::atomic<bool> hold_keyboard{true};
    // The returned classes are those withheld from the game; an empty filter lets its input
    // through.
    loop.filter = [&](const ImGuiIO&) {
        return hold_keyboard ? MessageFilter{MessageClass::Keyboard, MessageClass::RawInput} : MessageFilter{};
    };
    HeadlessRenderer renderer(hook_, options_);
    renderer.mouse_move(5, 6);
    renderer.key_press('A');
    renderer.type_text("a");
    renderer.run_frames(3);
    // The key press and the typed text are both held back by the keyboard class, so just the mouse
    // move is left.
    EXPECT_EQ(renderer.game_input(), (std::vector<InputEvent>{{InputEvent::Kind::MouseMove, 5, 6, 0, {}}}));
    EXPECT_EQ(renderer.last_frame().message_filter, (MessageFilter{MessageClass::Keyboard, MessageClass::RawInput}));

    // Cleared so that the second comparison sees only what arrives after the filter is lifted.
    renderer.clear_game_input();
    hold_keyboard = false;
    renderer.key_press('B');
    renderer.run_frames(2);
    EXPECT_EQ(renderer.game_input(), (std::vector<InputEvent>{{InputEvent::Kind::KeyDown, 0, 0, 'B', {}},
                                                              {InputEvent::Kind::KeyUp, 0, 0, 'B', {}}}));
    EXPECT_TRUE(renderer.last_frame().message_filter.empty());
}

TEST_F(RendererTest, OutOfRangeButtonsAndKeysAreIgnored) {
    // The installed loop's default filter holds nothing back, so an empty game input below means
    // that the renderer itself dropped these events.
    install();
    HeadlessRenderer renderer(hook_, options_);
    // ImGui's mouse buttons run from 0 to 4, so 5 is the first one out of range.
    renderer.mouse_down(5);
    renderer.mouse_up(-1);
    renderer.key_down(keys::kKeyCount);
    renderer.key_up(-3);
    renderer.type_text("");
    renderer.run_frames(1);
    EXPECT_TRUE(renderer.game_input().empty());
}

TEST_F(RendererTest, DisplaySizeChangesReachTheNextFrame) {
    auto& loop = install();
    std::vector<std::pair<float, float>> viewport;
    loop.body = [&](Frame&) {
        auto size = ImGui::GetMainViewport()->Size;
        viewport.emplace_back(size.x, size.y);
    };
    HeadlessRenderer renderer(hook_, options_);
    // A display of size zero still gets its frame: the body runs and records {0, 0} instead of
    // being skipped.
    renderer.set_display_size(0, 0);
    renderer.run_frames(1);
    renderer.set_display_size(1280, 720);
    renderer.run_frames(1);
    EXPECT_EQ(viewport, (std::vector<std::pair<float, float>>{{0, 0}, {1280, 720}}));
}

TEST_F(RendererTest, RenderThreadDrawsOnceALoopIsInstalledFromAnotherThread) {
    HeadlessRenderer renderer(hook_, RendererOptions{.frame_interval = 1ms});
    renderer.start();
    EXPECT_TRUE(renderer.running());
    EXPECT_EQ(renderer.run_frames(1), 0u) << "no synchronous frames while the thread runs";
    // The thread presents the game's frames before any overlay exists; the loop is installed
    // only once it has, so that the presents without an overlay frame are certain to be counted.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The deadline turns a thread that doesn't present into a failed assertion instead of an
    // endless wait.
    while (renderer.present_count() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(renderer.present_count(), 0u) << "the render thread never presented";
    // Certain to be zero, since no loop is installed until the worker below runs.
    EXPECT_EQ(renderer.frame_count(), 0u);
    std::thread worker([&] {
        auto loop = std::make_unique<ScriptedLoop>();
        // Captures nothing, because the render thread calls it after the worker and its locals are
        // gone.
        loop->body = [](Frame&) {
            ImGui::Begin("#fatal-error");
            ImGui::Text("a start-up error");
            ImGui::End();
        };
        EXPECT_TRUE(hook_.install(std::move(loop)).has_value());
    });
    worker.join();
    EXPECT_TRUE(renderer.wait_for_frames(5, 30s));
    renderer.stop();
    EXPECT_FALSE(renderer.running());
    // Read after stop so that the number can't move; the pause of 10 ms, ten frame intervals, then
    // shows that nothing more is drawn.
    auto frames = renderer.frame_count();
    // Strictly greater, because at least one present was counted before the loop existed.
    EXPECT_GT(renderer.present_count(), frames);
    EXPECT_TRUE(renderer.last_frame().has_text("a start-up error"));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(renderer.frame_count(), frames);
    EXPECT_EQ(renderer.run_frames(2), 2u) << "synchronous frames again once stopped";
}

TEST_F(RendererTest, AnExceptionOutOfTheLoopStopsTheOverlayAndKeepsItsText) {
    auto& loop = install();
    loop.body = [&](Frame& f) {
        ImGui::Begin("Half drawn");
        // Thrown between Begin and End in the second frame, so ImGui is left with an open window
        // when the error escapes.
        if (f.index() == 1) throw std::runtime_error("render blew up");
        ImGui::End();
    };
    HeadlessRenderer renderer(hook_, options_);
    // Only frame 0 completes and counts. The three presents go on regardless, since the game's own
    // frames don't depend on the overlay.
    EXPECT_EQ(renderer.run_frames(3), 1u);
    EXPECT_EQ(renderer.escaped_error(), "render blew up");
    EXPECT_EQ(renderer.present_count(), 3u);
    // The count stays at 1, so waiting for 2 has to time out and return false.
    EXPECT_FALSE(renderer.wait_for_frames(2, 10ms));
    renderer.key_press('A');
    renderer.run_frames(1);
    EXPECT_EQ(renderer.game_input().size(), 2u) << "with the overlay gone the game gets the input";
}

TEST_F(RendererTest, FramesLeaveTheCallersCurrentContextAlone) {
    install();
    ImGuiContext* mine = ImGui::CreateContext();
    // Set explicitly, because CreateContext makes the new context current only when there was
    // none.
    ImGui::SetCurrentContext(mine);
    {
        // Two renderers share one hook and one loop, yet each has its own context. The inner scope
        // ends both before the last check, so their destruction must leave the caller's context
        // current too.
        HeadlessRenderer a(hook_, options_);
        HeadlessRenderer b(hook_, options_);
        a.run_frames(1);
        b.run_frames(1);
        EXPECT_NE(a.context(), b.context());
        EXPECT_EQ(ImGui::GetCurrentContext(), mine);
    }
    EXPECT_EQ(ImGui::GetCurrentContext(), mine);
    ImGui::DestroyContext(mine);
}

}  // namespace headless_renderer_test
