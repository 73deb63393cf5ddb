// The console, the submission of typed lines, the shared history, the clipboard, the menu's
// seams, and the password's way through the connection form.

#include <boost/json/parse.hpp>

#include <fstream>
#include <sstream>

#include "overlay_support.hpp"
#include "platform/os/clipboard.hpp"

namespace overlay_test {
namespace {

namespace history = shared::overlay::text_input_history;
using shared::core::QueuedCommand;

// The texts of the Say messages the server received, in order.
std::vector<std::string> says(const fixture::TestServer& server) {
    std::vector<std::string> out;
    for (const auto& frame : server.frames()) {
        // Kept in a variable because as_array() returns a reference into it, which would dangle if
        // the loop ran over a temporary. A frame is an array, so it can carry several messages.
        auto doc = boost::json::parse(frame.text);
        for (const auto& m : doc.as_array())
            if (m.at("cmd").as_string() == "Say") out.emplace_back(m.at("text").as_string());
    }
    return out;
}

// Adds to the overlay fixture a session connected to the test server and a counter in place of the
// real log export.
class ConsoleTest : public OverlayTest {
protected:
    OverlaySession& connect() {
        harness.start_server();
        auto& session = install(harness.config_for());
        // EXPECT, since ASSERT can't be used in a function that returns a value. A failed
        // connection is recorded here and the calling test goes on.
        EXPECT_TRUE(frames_until([&] { return session.driver.connected(); }));
        overlay().hooks.start_log_export = [this](shared::overlay::Overlay&, shared::core::Session&) { ++exports; };
        return session;
    }
    int exports = 0;
};

// Command and chat aren't exclusive: a command word outside the client's own, such as !hint, is
// queued and also sent as chat. For commands the line is trimmed, Unicode spaces included, and
// split at the first blank, so "!give 1 2" becomes "!give" with "1 2". Chat gets the line as
// typed, which is why "  hello  " keeps its spaces and an empty line is sent too.
TEST_F(ConsoleTest, SubmittedLinesGoToTheExportTheCommandHandlerOrTheChat) {
    auto& session = connect();
    struct Case {
        const char* line;
        bool export_started;
        std::optional<QueuedCommand> command;
        std::optional<std::string> say;
    };
    const Case cases[] = {
        {"!exportlog", true, {}, {}},
        {"  !exportlog  ", true, {}, {}},
        {"!exportlog now please", true, {}, {}},
        {"!ExportLog", false, QueuedCommand{"!ExportLog", ""}, {}},
        {"!region", false, QueuedCommand{"!region", ""}, {}},
        {"!flag 123", false, QueuedCommand{"!flag", "123"}, {}},
        {"!give 1 2", false, QueuedCommand{"!give", "1 2"}, {}},
        {"\u3000!flag 9\u00a0", false, QueuedCommand{"!flag", "9"}, {}},
        // Only blanks end the command word.
        {"!flag\t9", false, QueuedCommand{"!flag\t9", ""}, "!flag\t9"},
        {"!hint Sword", false, QueuedCommand{"!hint", "Sword"}, "!hint Sword"},
        // A line break may sit in the command word, never in the argument; "!" needs a word.
        {"!flag\n2 x", false, QueuedCommand{"!flag\n2", "x"}, "!flag\n2 x"},
        {"!flag 1\n2", false, {}, "!flag 1\n2"},
        {"!flag 1\r", false, QueuedCommand{"!flag", "1"}, {}},
        {"! flag", false, {}, "! flag"},
        {"!", false, {}, "!"},
        {"hello", false, {}, "hello"},
        {"  hello  ", false, {}, "  hello  "},
        {"", false, {}, ""},
    };
    // Gathers the expected chat over all rows. It is compared once at the end, because messages
    // reach the server some time after the call.
    std::vector<std::string> sent;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        session.commands.clear();
        // The counter runs on through the table, so each row looks only at the difference.
        const int before = exports;
        shared::overlay::submit_command_line(overlay(), c.line, session);
        EXPECT_EQ(exports - before, c.export_started ? 1 : 0);
        if (c.command) EXPECT_EQ(session.commands, std::vector<QueuedCommand>{*c.command});
        else EXPECT_TRUE(session.commands.empty());
        if (c.say) sent.push_back(*c.say);
    }
    // Waits for at least the expected number, then compares the full list, so a surplus message
    // shows up as a difference and not as a timeout.
    ASSERT_TRUE(harness.server->wait_until([&] { return says(*harness.server).size() >= sent.size(); }));
    EXPECT_EQ(says(*harness.server), sent);
}

TEST_F(ConsoleTest, NothingIsSentWhileDisconnected) {
    auto config = no_slot_config();
    config.slot = "Tarn";
    auto& session = install(config);
    // The client may not exist yet in the first frames, hence the pointer test before asking for
    // its state.
    ASSERT_TRUE(frames_until([&] { return session.driver.client && session.driver.client->disconnected(); }));
    // Taken after the connection has failed, so that lines logged by the failure itself aren't
    // counted.
    const auto lines = session.driver.log.size();
    shared::overlay::submit_command_line(overlay(), "hello", session);
    shared::overlay::submit_command_line(overlay(), "!hint Sword", session);
    // The command is still queued without a connection; only its chat copy is dropped.
    EXPECT_EQ(session.commands, (std::vector<QueuedCommand>{{"!hint", "Sword"}}));
    // An unchanged size shows that the dropped lines leave neither an echo nor an error in the
    // log.
    EXPECT_EQ(session.driver.log.size(), lines);
}

TEST_F(ConsoleTest, TheConsoleSubmitsOnEnterAndWalksTheHistory) {
    auto& session = connect();
    // Opened through the flag first, just to check the text. It is closed again below so that the
    // menu item can be tested from a closed console.
    overlay().console_open = true;
    auto frame = frames(2);
    ASSERT_NE(window(frame, "Console"), nullptr);
    EXPECT_TRUE(window(frame, "Console")->has_text("Dev console \u2014 output shows in the log window."));
    // The wheel acts on the window under the mouse, so the mouse has to be over the console before
    // it turns.
    renderer().mouse_move(window(frame, "Console")->x + 50, window(frame, "Console")->y + 60);
    renderer().mouse_wheel(-1);
    frame = frames(2);
    EXPECT_TRUE(window(frame, "Console")->has_text("!setflag <id> [0|1] \u00b7 !region \u00b7")) << window(frame, "Console")->text;
    overlay().console_open = false;
    frames();

    // The menu item opens it with the line focused.
    click_on("###ty-client-overlay", "Console");
    frames();
    EXPECT_TRUE(overlay().text_entry_active);
    type("!flag 7");
    press(keys::kEnter);
    EXPECT_EQ(session.commands.back(), (QueuedCommand{"!flag", "7"}));
    EXPECT_EQ(overlay().console_text, "");
    // The field keeps the focus for the next line (from the frame after).
    frames();
    type("!region");
    press(keys::kEnter);
    EXPECT_EQ(session.commands.back(), (QueuedCommand{"!region", ""}));
    // Newest first, so index 0 is what the first Up recalls.
    EXPECT_EQ(overlay().history.lines, (std::deque<std::string>{"!region", "!flag 7"}));

    // Up goes to "!region", then to "!flag 7", and stays there because nothing is older. Down
    // returns to "!region"; one more Down ends the walk, which clears the cursor but leaves the
    // text in the field.
    press(keys::kUp);
    EXPECT_EQ(overlay().console_text, "!region");
    press(keys::kUp);
    EXPECT_EQ(overlay().console_text, "!flag 7");
    press(keys::kUp);
    EXPECT_EQ(overlay().console_text, "!flag 7");
    press(keys::kDown);
    EXPECT_EQ(overlay().console_text, "!region");
    press(keys::kDown);
    EXPECT_EQ(overlay().console_text, "!region");
    EXPECT_FALSE(overlay().history.cursor.has_value());

    // Scrolls down to bring the Close button into view, since a click needs a drawn target. The
    // window's position is read from the last frame.
    renderer().mouse_move(window(renderer().last_frame(), "Console")->x + 50, window(renderer().last_frame(), "Console")->y + 60);
    renderer().mouse_wheel(-10);
    frames(2);
    click_on("Console", "Close");
    EXPECT_FALSE(overlay().console_open);
    EXPECT_EQ(window(frames(), "Console"), nullptr);
}

TEST(TextInputHistory, KeepsTheNewest500LinesAndWalksThem) {
    shared::overlay::TextInputHistory h;
    for (int i = 1; i <= 501; ++i) history::push(h, fmt::format("line {}", i));
    ASSERT_EQ(h.lines.size(), 500u);
    EXPECT_EQ(h.lines.front(), "line 501");
    EXPECT_EQ(h.lines.back(), "line 2");

    // Down outside a walk has nothing to return to and gives no text.
    EXPECT_EQ(history::navigate(h, history::Direction::Down), std::nullopt);
    EXPECT_EQ(history::navigate(h, history::Direction::Up), "line 501");
    EXPECT_EQ(history::navigate(h, history::Direction::Up), "line 500");
    EXPECT_EQ(history::navigate(h, history::Direction::Down), "line 501");
    // Down from the newest line gives no text and resets the cursor, so the next Up starts at the
    // newest line again.
    EXPECT_EQ(history::navigate(h, history::Direction::Down), std::nullopt);
    EXPECT_FALSE(h.cursor.has_value());
    // The first Up lands on index 0, so 500 of them end on 499, the oldest line.
    for (int i = 0; i < 500; ++i) (void)history::navigate(h, history::Direction::Up);
    EXPECT_EQ(h.cursor, 499u);
    // At the oldest line Up gives no text but keeps the cursor, unlike Down at the newest, which
    // clears it.
    EXPECT_EQ(history::navigate(h, history::Direction::Up), std::nullopt);
    EXPECT_EQ(h.cursor, 499u);

    // Empty lines and repeats are recorded; a push ends the walk.
    history::push(h, "");
    history::push(h, "");
    EXPECT_EQ(h.lines[0], "");
    EXPECT_EQ(h.lines[1], "");
    EXPECT_FALSE(h.cursor.has_value());
}

// The emoji lies beyond the 16-bit range and takes two units in UTF-16, so the round trip also
// covers characters that a unit-by-unit conversion would break.
TEST_F(ConsoleTest, ClipboardRoundTripsUnicodeAndGivesUpWhileHeldElsewhere) {
    shared::overlay::clipboard_set("h\u00e9llo \u2014 \U0001F600");
    EXPECT_EQ(shared::overlay::clipboard_get(), "h\u00e9llo \u2014 \U0001F600");

    platform::os::hold_clipboard_elsewhere(true);
    // The counter isn't reset for this test, so only the difference across the call counts.
    const int failed = platform::os::failed_clipboard_opens();
    EXPECT_EQ(shared::overlay::clipboard_get(), std::nullopt);
    // One read tries to open the clipboard 11 times before it gives up with no value.
    EXPECT_EQ(platform::os::failed_clipboard_opens() - failed, 11);
    // While the clipboard is held, a write is dropped without an error; the read after the release
    // still finds the old text.
    shared::overlay::clipboard_set("ignored");
    platform::os::hold_clipboard_elsewhere(false);
    EXPECT_EQ(shared::overlay::clipboard_get(), "h\u00e9llo \u2014 \U0001F600");

    // A text field pastes through it.
    connect();
    frames(2);
    click_on("###ty-client-overlay", "Console");
    shared::overlay::clipboard_set("!give 0x40002295");
    // Control goes down a frame before V, so the field already sees the modifier when the letter
    // arrives, and comes up only after the paste.
    renderer().key_down(keys::kControl);
    frames();
    press(keys::letter('V'));
    renderer().key_up(keys::kControl);
    frames();
    EXPECT_EQ(overlay().console_text, "!give 0x40002295");
}

// Works on a disconnected session, the state in which the row with "Reconnect" is looked for. Each
// hook is replaced by a counter, which shows that the click arrived without running an export or
// drawing the real settings.
TEST_F(ConsoleTest, MenuItemsReachTheirSeams) {
    ks_base::log::Capture log;
    auto config = no_slot_config();
    config.slot = "Tarn";
    auto& session = install(config);
    ASSERT_TRUE(frames_until([&] { return session.driver.client && session.driver.client->disconnected(); }));
    int polls = 0, bodies = 0;
    overlay().hooks.start_log_export = [this](shared::overlay::Overlay&, shared::core::Session&) { ++exports; };
    overlay().hooks.poll_log_export = [&](shared::overlay::Overlay&, shared::core::Session&) { ++polls; };
    overlay().hooks.draw_settings_popup = [&](shared::overlay::Overlay&, shared::core::Session&) { ++bodies; };
    frames(3);
    // The poll hook runs exactly once per frame, whether or not an export was started.
    EXPECT_EQ(polls, 3);

    const auto& main = "###ty-client-overlay";
    auto menu = window(renderer().last_frame(), main)->locate("Export client log");
    renderer().mouse_move(menu->x, menu->y);
    // The mouse rests on the item before the click, so the tooltip can be checked first; the click
    // then uses the same position.
    auto frame = frames(2);
    EXPECT_TRUE(frame.has_text("Save this session and the previous one to a small file for a bug report (also: !exportlog)"));
    renderer().click();
    frames(2);
    EXPECT_EQ(exports, 1);
    // The button beside "Reconnect" too.
    auto buttons = window(renderer().last_frame(), main)->glyphs_of("Reconnect Change connection Export client log");
    ASSERT_FALSE(buttons.empty());
    renderer().mouse_move(buttons.back().x0, buttons.back().y0 + 2);
    renderer().click();
    frames(2);
    EXPECT_EQ(exports, 2);

    click_on(main, "Settings");
    frame = frames(2);
    EXPECT_TRUE(log.contains("Click registered"));
    EXPECT_TRUE(overlay().settings_open);
    ASSERT_NE(window(frame, "Tessary Overlay Settings"), nullptr);
    // The popup's content comes from the hook, so a positive count shows that the open window
    // really asks for it.
    EXPECT_GT(bodies, 0);
}

// The chat line on its own, in a window of a loop the test drives.
struct SayLoop : platform::gfx::RenderLoop {
    shared::overlay::Overlay overlay;
    // Dereferenced in each render, so it has to be set before the loop is installed.
    shared::core::Session* session = nullptr;
    bool disabled = false;
    bool focus_next = false;
    void render(platform::gfx::Frame&) override {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(900, 200));
        ImGui::Begin("chat");
        ImGui::TextUnformatted("chat window");
        // Each focus request lasts one frame: exchange hands it over and clears it. A request the
        // overlay raises while drawing is picked up afterwards and passed in with the next frame,
        // which is how the field keeps its focus after a send.
        shared::overlay::draw_say_input(overlay, disabled, std::exchange(focus_next, false), *session);
        focus_next = std::exchange(overlay.focus_say_input, false);
        ImGui::End();
    }
};

TEST_F(ConsoleTest, TheChatLineSendsOnEnterOrItsButtonAndIsGreyedWhileDisabled) {
    auto& session = connect();
    shared::CoreHandle keep = handle_;  // the session outlives the shell it was drawn by
    uninstall();
    auto loop = std::make_unique<SayLoop>();
    // Stays usable after the pointer is moved into the hook, because the object itself doesn't
    // move.
    SayLoop& say = *loop;
    say.session = &session;
    say.overlay.history.lines = {"older line"};
    ASSERT_TRUE(hook_->install(std::move(loop)).has_value());
    renderer_ = std::make_unique<platform::gfx::HeadlessRenderer>(*hook_, options_);
    frames(2);
    // The line of text above the field serves as a landmark: 20 pixels below its lower edge lies
    // the chat line.
    auto field = window(renderer().last_frame(), "chat")->glyphs_of("chat window").front();
    // Disabled: clicks and typing do nothing.
    say.disabled = true;
    renderer().mouse_move(field.x0 + 20, field.y1 + 20);
    renderer().click();
    frames(2);
    type("nope");
    EXPECT_EQ(say.overlay.say_text, "");

    say.disabled = false;
    // The mouse is still over the field, so the same click that did nothing while disabled now
    // focuses it.
    renderer().click();
    frames(2);
    type("hello there");
    press(keys::kEnter);
    EXPECT_EQ(say.overlay.say_text, "");
    EXPECT_EQ(say.overlay.history.lines.front(), "hello there");
    frames(2);
    // The focus stays; Up recalls the shared history.
    press(keys::kUp);
    EXPECT_EQ(say.overlay.say_text, "hello there");
    press(keys::kUp);
    EXPECT_EQ(say.overlay.say_text, "older line");
    // The arrow button sends too.
    const FrameRecord last = renderer().last_frame();
    const WindowInfo& w = *window(last, "chat");
    // 15 pixels in from the right edge is the arrow button, at the height of the chat line.
    renderer().mouse_move(w.x + w.width - 15, field.y1 + 20);
    renderer().click();
    frames(2);
    ASSERT_TRUE(harness.server->wait_until([&] { return says(*harness.server).size() >= 2; }));
    // The exact list also shows that the text typed while disabled wasn't sent, and that a line
    // recalled from the history goes out like a typed one.
    EXPECT_EQ(says(*harness.server), (std::vector<std::string>{"hello there", "older line"}));
}

// Every file below `dir`, read whole.
std::vector<std::pair<fs::path, std::string>> files_below(const fs::path& dir) {
    std::vector<std::pair<fs::path, std::string>> out;
    // With an error code a missing folder or a failed step ends the walk instead of throwing, and
    // the files read so far are returned.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        // Binary mode, so the bytes searched are those on disk.
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        out.emplace_back(it->path(), text.str());
    }
    return out;
}

TEST_F(ConsoleTest, ThePasswordIsMaskedNeverLoggedNeverWrittenAndReachesTheServer) {
    constexpr std::string_view kSecret = "hunter2-Secret";
    // Started before the server and the session, so that lines from the very first connection
    // attempt are searched too.
    ks_base::log::Capture log;
    auto room = driver_test::sample_room();
    room.password = std::string(kSecret);
    harness.start_server(std::move(room));
    auto& session = install(harness.config_for());
    // The room asks for a password the first attempt doesn't have, so that attempt must end
    // disconnected before the form can be used.
    ASSERT_TRUE(frames_until([&] { return session.driver.client && session.driver.client->disconnected(); }));
    frames(2);
    click_on("###ty-client-overlay", "Change connection");
    frames();
    // Clicking the slot name puts the focus in its field, and Tab moves on to the password field.
    click_on("#connect-modal", "Tarn");
    press(keys::kTab);
    type(kSecret);
    // The buffer holds the plain text; the masking is done only in what is drawn.
    EXPECT_EQ(overlay().password_text, kSecret);
    auto frame = frames();
    // One asterisk for each of the 14 characters typed.
    EXPECT_TRUE(window(frame, "#connect-modal")->has_text("**************")) << window(frame, "#connect-modal")->text;
    click_on("#connect-modal", "Connect");
    // The room accepts only the right password, so being connected proves that it went from the
    // form to the server intact.
    ASSERT_TRUE(frames_until([&] { return session.driver.connected(); }));
    // The form's save and the rewrite after the room accepts the password land off the frame.
    const fs::path config = harness.dir.path() / "tyconfig.json";
    // Draws frames until the file on disk has a null password. A file that is missing or half
    // written on one pass simply fails the search and is read again on the next.
    ASSERT_TRUE(frames_until([&] {
        std::ifstream in(config, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("\"password\": null") != std::string::npos;
    }));

    // Searches everything drawn during the test, not just the last frame, so a password shown for
    // a single frame would be caught.
    for (const auto& text : drawn) ASSERT_EQ(text.find(kSecret), std::string::npos) << text;
    for (const auto& line : log.lines()) ASSERT_EQ(line.message.find(kSecret), std::string::npos) << line.message;
    for (const fs::path& dir : {harness.dir.path(), mod_dir()}) {
        for (const auto& [path, text] : files_below(dir)) {
            EXPECT_EQ(text.find(kSecret), std::string::npos) << path;
        }
    }
    // Without a config file the search above would pass with nothing to look at.
    EXPECT_TRUE(fs::exists(harness.dir.path() / "tyconfig.json"));
}

}  // namespace
}  // namespace overlay_test
