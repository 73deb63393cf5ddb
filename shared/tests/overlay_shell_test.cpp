// The overlay shell as the player meets it: the client window's title per connection state, the
// connection form, the keys that show, hide and capture, and the input the game still sees.

#include <regex>

#include "overlay_support.hpp"
#include "platform/os/files.hpp"
#include "shared/core_driver.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include "platform/os/clipboard.hpp"

namespace overlay_test {
namespace {

using shared::overlay::LinkState;

// Plays the shell through real frames: a test installs a session, sends keys and clicks through
// the renderer, and reads the result from the frame record, the overlay's fields, the driver and
// the input passed on to the game. Raw renderer input takes effect once frames are drawn, while
// press and click_on can be followed by a check at once. Connections progress while frames run, so
// tests that need a certain state wait for it with frames_until. Saves run on the driver's jobs
// and need wait_for_driver_jobs before the disk or the log is examined.
constexpr const char* kMain = "###ty-client-overlay";

// The library shows the part before ### as the title and takes the window's identity from ### on,
// so the status can change without making a new window.
std::string expected_title(std::string_view status) {
    return fmt::format("Tessary Client {} [{}]###ty-client-overlay", shared::overlay::client_version_text(), status);
}

class ShellTest : public OverlayTest {};

TEST_F(ShellTest, VersionNamesTheReleaseAndATwelveDigitCommit) {
    EXPECT_TRUE(std::regex_match(shared::overlay::client_version_text(),
                                 std::regex(R"(\d+\.\d+\.\d+ \([0-9a-f]{12}\))")))
        << shared::overlay::client_version_text();
}

TEST_F(ShellTest, TitleFollowsEachConnectionState) {
    harness.start_server();
    struct Case {
        const char* name;
        shared::config::RawConfig config;
        LinkState wanted;
        const char* status;
    };
    // The title has fewer forms than there are states: having no client and having lost the
    // connection both read Disconnected.
    std::vector<Case> cases;
    cases.push_back({"no client", shared::config::RawConfig{}, LinkState::NoClient, "Disconnected"});
    cases.push_back({"connecting", harness.config_for(), LinkState::Connecting, "Connecting..."});
    cases.push_back({"connected", harness.config_for(), LinkState::Connected, "Connected"});
    cases.push_back({"disconnected", no_slot_config(), LinkState::Disconnected, "Disconnected"});
    // Without a slot no connection would be tried, and the state would stay NoClient.
    cases.back().config.slot = "Tarn";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the case with a new overlay and session, so that nothing of the previous
        // connection shows in the title.
        uninstall();
        auto& session = install(c.config);
        // Connecting is a passing state that a wait could miss, so it is checked in the frames
        // straight after the install.
        if (c.wanted != LinkState::Connecting) {
            ASSERT_TRUE(frames_until([&] { return shared::overlay::link_state(session) == c.wanted; },
                                     c.wanted != LinkState::NoClient));
        }
        auto frame = frames(2);
        const WindowInfo* main = window(frame, kMain);
        ASSERT_NE(main, nullptr) << frame.text;
        // The library keeps the name a window was first begun with; the title bar shows the current one.
        EXPECT_TRUE(main->has_text(expected_title(c.status).substr(0, expected_title(c.status).find("###"))))
            << main->text;
    }
}

// A mod part that counts its frames.
struct CountingMod : shared::overlay::ModOverlay {
    // The two counts are kept apart because the mod's own drawing goes on while the shell is
    // hidden, whereas its rows belong to the shell's menu.
    int frames = 0;
    int rows = 0;
    void render_overlay(platform::gfx::Frame&) override { ++frames; }
    void settings_rows(platform::gfx::Frame&, shared::overlay::MenuBar&) override { ++rows; }
};

// The slot makes the saved settings complete, so the form stays closed and the connection attempt
// ends in the disconnected state.
shared::config::RawConfig refused_config() {
    auto c = no_slot_config();
    c.slot = "Tarn";
    return c;
}

TEST_F(ShellTest, FormOpensByItselfOnceWhenTheSavedSettingsLackASlot) {
    install(no_slot_config("ws://127.0.0.1:5"));
    // The first frame has no viewport size yet, the second measures the form.
    auto frame = frames(3);
    ASSERT_NE(window(frame, "#connect-modal"), nullptr) << frame.text;
    EXPECT_EQ(overlay().server_text, "ws://127.0.0.1:5");
    EXPECT_EQ(overlay().slot_text, "");
    EXPECT_TRUE(overlay().text_entry_active);

    click_on("#connect-modal", "Cancel");
    frame = frames(5);
    EXPECT_EQ(window(frame, "#connect-modal"), nullptr);
    // The slot is still missing after the cancel, so this flag is what keeps the form from opening
    // again in the frames just drawn.
    EXPECT_TRUE(overlay().connect_prompted);
    EXPECT_FALSE(overlay().text_entry_active);
    // Without a complete saved connection the middle button offers to connect.
    EXPECT_TRUE(window(frame, kMain)->has_text("Reconnect Connect Export client log")) << window(frame, kMain)->text;
}

TEST_F(ShellTest, FormNeverOpensByItselfWithACompleteConfiguration) {
    auto& session = install(refused_config());
    ASSERT_TRUE(frames_until([&] { return shared::overlay::link_state(session) == LinkState::Disconnected; }));
    auto frame = frames(3);
    EXPECT_EQ(window(frame, "#connect-modal"), nullptr);
    EXPECT_TRUE(window(frame, kMain)->has_text("Reconnect Change connection Export client log"));

    click_on(kMain, "Change connection");
    frame = frames();
    ASSERT_NE(window(frame, "#connect-modal"), nullptr);
    // The form takes its fields from the session's configuration when it is opened.
    EXPECT_EQ(overlay().slot_text, "Tarn");
}

TEST_F(ShellTest, ConnectNeedsServerAndSlotButNoPassword) {
    harness.start_server();
    // The server is running and its address is filled in, which leaves the empty slot as the one
    // reason for the button to refuse.
    auto& session = install(no_slot_config(harness.server->url("ws")));
    frames(3);
    // Slot empty: the button does nothing.
    click_on("#connect-modal", "Connect");
    EXPECT_NE(window(frames(), "#connect-modal"), nullptr);
    EXPECT_FALSE(session.driver.client.has_value());
    // A refused click must not save the half-filled settings either.
    EXPECT_FALSE(fs::exists(harness.dir.path() / "tyconfig.json"));

    // Server empty, slot set: still nothing.
    overlay().server_text.clear();
    overlay().slot_text = "Tarn";
    // The fields were changed from outside, so a frame is drawn for the form to take them up
    // before the click.
    frames();
    click_on("#connect-modal", "Connect");
    EXPECT_NE(window(frames(), "#connect-modal"), nullptr);
    EXPECT_FALSE(session.driver.client.has_value());

    // Both set, password empty: the connection starts and the settings are saved.
    overlay().server_text = harness.server->url("ws");
    frames();
    click_on("#connect-modal", "Connect");
    EXPECT_EQ(window(frames(), "#connect-modal"), nullptr);
    EXPECT_TRUE(session.driver.client.has_value());
    EXPECT_EQ(session.driver.config.slot, "Tarn");
    // An empty password field is stored as no password, not as an empty one.
    EXPECT_FALSE(session.driver.config.password.has_value());
    // The save happens on the driver's jobs, so the file may not exist until they have finished.
    shared::core::wait_for_driver_jobs();
    EXPECT_TRUE(fs::exists(harness.dir.path() / "tyconfig.json"));
    EXPECT_TRUE(driver_test::log_has(session.driver, "Connecting..."));
    EXPECT_TRUE(frames_until([&] { return session.driver.connected(); }));
}

TEST_F(ShellTest, AFailedSaveIsLoggedAndTheFormStillConnects) {
    ks_base::log::Capture log;
    auto& session = install(refused_config());
    ASSERT_TRUE(frames_until([&] { return shared::overlay::link_state(session) == LinkState::Disconnected; }));
    harness.start_server();
    // Set before the form is used, so the saves that follow fail. The inner error is the cause;
    // the log line joins the two with a colon.
    harness.save_failure = ks_base::Error("cannot write tyconfig.json", ks_base::Error("disk full"));
    click_on(kMain, "Change connection");
    frames();
    overlay().server_text = harness.server->url("ws");
    frames();
    click_on("#connect-modal", "Connect");
    EXPECT_TRUE(frames_until([&] { return session.driver.connected(); }));
    // Without the wait the second failure might not be in the log yet when it is counted.
    shared::core::wait_for_driver_jobs();
    // The save at the connect and the one after the room accepted it.
    EXPECT_EQ(log.count("Failed to save config: cannot write tyconfig.json: disk full"), 2u);
    // The new address holds for the running session although it could not be written.
    EXPECT_EQ(session.driver.config.url, harness.server->url("ws"));
}

TEST_F(ShellTest, BlanksCannotBeTypedIntoServerButIntoSlot) {
    install(no_slot_config("ws://127.0.0.1:5"));
    frames(3);
    click_on("#connect-modal", "ws://127.0.0.1:5");
    // The click leaves the caret where it landed in the text; End moves it behind the last
    // character, so what is typed gets appended.
    press(keys::kEnd);
    // The blanks and the tab are dropped and the two digits kept, so port 5 becomes 567.
    type(" 6\t7 ");
    EXPECT_EQ(overlay().server_text, "ws://127.0.0.1:567");

    // The empty field is found by its hint text.
    click_on("#connect-modal", "Your player name");
    type("Ta rn");
    EXPECT_EQ(overlay().slot_text, "Ta rn");
}

TEST_F(ShellTest, F5HidesTheShellOnlyWhileConnected) {
    harness.start_server();
    CountingMod mod;
    auto& session = install(harness.config_for());
    session.mod = &mod;
    ASSERT_TRUE(frames_until([&] { return session.driver.connected(); }));

    press(keys::kF5);
    auto frame = frames();
    EXPECT_FALSE(overlay().visible);
    EXPECT_EQ(window(frame, kMain), nullptr);
    // Measured as a difference, because the mod was already drawn while the connection was being
    // made.
    const int before = mod.frames;
    frames(3);
    EXPECT_EQ(mod.frames, before + 3) << "the mod's part runs while the shell is hidden";
    // Insert while hidden does not capture.
    press(keys::kInsert);
    EXPECT_FALSE(overlay().cursor_captured);
    press(keys::kF5);
    EXPECT_NE(window(frames(), kMain), nullptr);

    // Disconnected: F5 cannot hide it.
    harness.server->drop();
    ASSERT_TRUE(frames_until([&] { return shared::overlay::link_state(session) == LinkState::Disconnected; }));
    press(keys::kF5);
    EXPECT_TRUE(overlay().visible);
    EXPECT_NE(window(frames(), kMain), nullptr);
    EXPECT_GT(mod.rows, 0);
}

TEST_F(ShellTest, HoldingF5TogglesAtTheKeyRepeatRate) {
    harness.start_server();
    auto& session = install(harness.config_for());
    ASSERT_TRUE(frames_until([&] { return session.driver.connected(); }));
    renderer().key_down(keys::kF5);
    int toggles = 0;
    bool last = overlay().visible;
    for (int i = 0; i < 40; ++i) {
        frames();
        // Counts changes between frames rather than key events, so the press and its repeats are
        // measured by their effect.
        if (overlay().visible != last) ++toggles;
        last = overlay().visible;
    }
    renderer().key_up(keys::kF5);
    // A press, then after the repeat delay one toggle every few frames.
    EXPECT_GE(toggles, 4);
    EXPECT_LE(toggles, 12);
}

TEST_F(ShellTest, InsertCapturesAndEscReleases) {
    install(refused_config());
    frames(3);
    renderer().mouse_move(5, 890);  // away from every window
    frames();
    // The baseline: with the pointer off the windows and nothing captured, the overlay claims no
    // input.
    EXPECT_EQ(shared::error_display::overlay_input_capture(), 0);

    press(keys::kInsert);
    auto frame = frames();
    EXPECT_TRUE(overlay().cursor_captured);
    EXPECT_GT(world_->cursor_calls.load(), 0);
    // Capturing sets all three bits of the byte, and the frame's filter names its three message
    // classes along with it.
    EXPECT_EQ(shared::error_display::overlay_input_capture(), 0b111);
    EXPECT_EQ(frame.message_filter, (platform::gfx::MessageFilter{platform::gfx::MessageClass::Keyboard,
                                                                  platform::gfx::MessageClass::Mouse,
                                                                  platform::gfx::MessageClass::RawInput}));
    EXPECT_TRUE(window(frame, kMain)->has_text("Release cursor (Esc)"));
    // Keys pressed while captured stay with the overlay.
    renderer().clear_game_input();
    press(keys::letter('W'));
    EXPECT_TRUE(renderer().game_input().empty());

    press(keys::kEscape);
    frame = frames();
    EXPECT_FALSE(overlay().cursor_captured);
    EXPECT_EQ(shared::error_display::overlay_input_capture(), 0);
    EXPECT_TRUE(frame.message_filter.empty());
    EXPECT_TRUE(window(frame, kMain)->has_text("Capture cursor (Insert)"));
    press(keys::letter('W'));
    const auto reached = renderer().game_input();
    // Searched for instead of compared as a whole, because other input may have reached the game
    // too.
    EXPECT_NE(std::find(reached.begin(), reached.end(),
                        platform::gfx::InputEvent{platform::gfx::InputEvent::Kind::KeyDown, 0, 0, keys::letter('W'), {}}),
              reached.end());
}

TEST_F(ShellTest, FocusIsReleasedByEscAndOnEnteringTheWorld) {
    install(refused_config());
    frames(3);
    // Looks at the windows of the last frame, so it tells whether the library itself still holds a
    // focus, apart from the overlay's own flag.
    auto focused = [&] {
        for (const auto& w : renderer().last_frame().windows)
            if (w.focused) return true;
        return false;
    };
    click_on(kMain, "Tessary Client");
    ASSERT_TRUE(window(renderer().last_frame(), kMain)->focused);
    EXPECT_TRUE(overlay().window_focused);
    press(keys::kEscape);
    EXPECT_FALSE(focused());
    EXPECT_FALSE(overlay().window_focused);

    click_on(kMain, "Tessary Client");
    ASSERT_TRUE(focused());
    // The change from outside to inside the world is what releases the focus. The value stays true
    // afterwards, and the click further down keeps its focus.
    world_->player_in_world = true;
    frames();
    EXPECT_FALSE(focused()) << "entering the world hands the keyboard back to the game";
    click_on(kMain, "Tessary Client");
    frames(2);
    EXPECT_TRUE(focused()) << "only the entry itself releases the focus";
}

TEST_F(ShellTest, HideFromTheMenuReleasesTheCursorInTheSameFrame) {
    install(refused_config());
    frames(2);
    press(keys::kInsert);
    ASSERT_TRUE(overlay().cursor_captured);
    auto frame = renderer().last_frame();
    auto at = window(frame, kMain)->locate("Hide (F5)");
    ASSERT_TRUE(at.has_value());
    // Moved and clicked by hand so that frames can be counted: the press is taken in one frame and
    // the release in the next, and the menu item acts on the release.
    renderer().mouse_move(at->x, at->y);
    renderer().click();
    frames();
    frame = frames();  // the frame of the release
    EXPECT_FALSE(overlay().cursor_captured);
    // While disconnected the window cannot be hidden, so its label can still be read, and it must
    // show the released cursor in that same frame.
    EXPECT_TRUE(window(frame, kMain)->has_text("Capture cursor (Insert)"));
}

TEST_F(ShellTest, CaptureByteAndFilterDuringARespec) {
    auto& session = install(no_slot_config("ws://127.0.0.1:5"));
    frames(2);
    ASSERT_NE(window(frames(), "#connect-modal"), nullptr);
    EXPECT_EQ(shared::error_display::overlay_input_capture(), 0b111) << "the open form holds the input";

    // A respec with no fatal error: nothing drawn, all input to the game.
    world_->respec = true;
    auto frame = frames(2);
    EXPECT_EQ(shared::error_display::overlay_input_capture(), 0);
    EXPECT_TRUE(frame.message_filter.empty());
    EXPECT_EQ(window(frame, kMain), nullptr);
    EXPECT_FALSE(overlay().cursor_captured);
    EXPECT_FALSE(overlay().text_entry_active);

    // A fatal error on show: the library's want-capture outputs decide (its modal takes both).
    session.fatal = ks_base::Error("halted", ks_base::Error("because"));
    frame = frames(2);
    ASSERT_NE(window(frame, "#fatal-error"), nullptr);
    // The respec is still on, so it is the error window that claims the input again.
    EXPECT_EQ(shared::error_display::overlay_input_capture(), 0b111);
    EXPECT_TRUE(frame.message_filter.contains(platform::gfx::MessageClass::Keyboard));
    EXPECT_TRUE(frame.message_filter.contains(platform::gfx::MessageClass::Mouse));
    EXPECT_TRUE(frame.message_filter.contains(platform::gfx::MessageClass::RawInput));
}

TEST_F(ShellTest, FatalErrorOnlyModeDrawsTheErrorWindowAlone) {
    // Three errors nested in one another, so that the short form has a middle cause to leave out.
    install_fatal(ks_base::Error("Start-up failed", ks_base::Error("the task system", ks_base::Error("no task system"))));
    auto frame = frames(3);
    std::vector<std::string> shown;
    // Windows recorded as hidden are passed over, which leaves what the player can see.
    for (const auto& w : frame.windows)
        if (!w.hidden) shown.push_back(w.name);
    EXPECT_EQ(shown, std::vector<std::string>{"#fatal-error"});
    EXPECT_FLOAT_EQ(frame.font_global_scale, 1.8f);
    const WindowInfo* error = window(frame, "#fatal-error");
    EXPECT_FLOAT_EQ(error->width, 800.0f);
    // The short form is sized to its text and stays well below the 500 of the full one.
    EXPECT_LT(error->height, 400.0f);
    // The short form: the error and its innermost cause.
    EXPECT_TRUE(error->has_text("Start-up failed: no task system"));
    EXPECT_FALSE(error->has_text("the task system"));

    click_on("#fatal-error", "Show full error");
    frame = frames();
    error = window(frame, "#fatal-error");
    // Unfolding the error changes the height alone; the width stays at 800.
    EXPECT_FLOAT_EQ(error->width, 800.0f);
    EXPECT_FLOAT_EQ(error->height, 500.0f);
    EXPECT_TRUE(error->has_text("Start-up failed: the task system: no task system"));
}

TEST_F(ShellTest, MainWindowGrowsAndShrinksByTheButtonRowWhenTheConnectionFlips) {
    harness.start_server();
    auto config = refused_config();
    auto& session = install(config);
    ASSERT_TRUE(frames_until([&] { return shared::overlay::link_state(session) == LinkState::Disconnected; }));
    frames(3);
    // One button row: the scaled text height, 3 of padding above and below, and 8 of spacing,
    // rounded up. A text 19.5 high would give 33.5 and so a row of 34.
    const float row = std::ceil(options_.font_size * overlay().font_scale + 2 * 3.0f + 8.0f);
    const float disconnected = window(frames(), kMain)->height;

    // Pointed at the running server first, since Reconnect uses the session's configuration as it
    // stands.
    session.driver.config.url = harness.server->url("ws");
    click_on(kMain, "Reconnect");
    // The row is already gone while connecting: leaving the disconnected state removes it, not the
    // room's acceptance.
    EXPECT_FLOAT_EQ(window(frames(), kMain)->height, disconnected - row);
    ASSERT_TRUE(frames_until([&] { return session.driver.connected(); }));
    EXPECT_FLOAT_EQ(window(frames(), kMain)->height, disconnected - row);

    harness.server->drop();
    ASSERT_TRUE(frames_until([&] { return shared::overlay::link_state(session) == LinkState::Disconnected; }));
    // The window must return to its exact former height, so repeated flips do not make it drift.
    EXPECT_FLOAT_EQ(window(frames(), kMain)->height, disconnected);
}

TEST_F(ShellTest, PlacementIsKeptInTheModDirectory) {
    install(refused_config());
    frames(2);
    ImGui::SetCurrentContext(renderer().context());
    // This is the library's delay in seconds between a change and its saving. The default of five
    // seconds would outlast the few frames drawn here. The setting belongs to the renderer's
    // context, which is made current just for this.
    ImGui::GetIO().IniSavingRate = 0.05f;
    ImGui::SetCurrentContext(nullptr);
    auto frame = frames();
    const WindowInfo* main = window(frame, kMain);
    ASSERT_NE(main, nullptr);
    // Copied because main points into frame, which is replaced further down.
    const float x = main->x, y = main->y;
    // Drag the window by its title bar.
    renderer().mouse_move(main->x + 40, main->y + 10);
    frames();
    renderer().mouse_down(0);
    frames();
    // Grabbed at (40, 10) from the corner and let go at (-200, 100), the window moves by -240 and
    // 90, which is what the last two checks expect.
    renderer().mouse_move(main->x - 200, main->y + 100);
    frames();
    // The frames hand the write over; the disk is the driver's jobs thread's to wait for.
    std::mutex m;
    std::optional<std::thread::id> writer;
    // Called for the writes made through the platform's file functions, here to note the thread of
    // this one; returning 0 lets the write go ahead. The lock is needed because the call comes
    // from another thread.
    platform::os::set_write_fault([&](const fs::path& target) {
        if (target.filename() == "ty-overlay.ini") {
            std::lock_guard lock(m);
            writer = std::this_thread::get_id();
        }
        return 0;
    });
    renderer().mouse_up(0);
    frames(10);
    // The write must be finished before the hook is removed, or the thread would go unrecorded.
    // The hook holds references to locals of this test and so must not outlive it.
    shared::core::wait_for_driver_jobs();
    platform::os::set_write_fault({});
    const fs::path ini = mod_dir() / "ty-overlay.ini";
    ASSERT_TRUE(fs::exists(ini));
    {
        std::lock_guard lock(m);
        ASSERT_TRUE(writer.has_value());
        EXPECT_NE(*writer, std::this_thread::get_id()) << "the placement was written on the render frame";
    }

    // A new overlay in the process places the window where it was left.
    uninstall();
    install(refused_config());
    frame = frames(2);
    EXPECT_NEAR(window(frame, kMain)->x, x - 240, 1.0f);
    EXPECT_NEAR(window(frame, kMain)->y, y + 90, 1.0f);
}

}  // namespace
}  // namespace overlay_test
