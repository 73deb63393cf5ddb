// The settings window's body and the log export as the overlay runs it: the start's refusals, the
// poll's lines, the clipboard, and one real export through "!exportlog".

#include <fstream>
#include <regex>
#include <system_error>

#include "overlay_support.hpp"
#include "platform/os/clipboard.hpp"
#include "ks_test/temp_dir.hpp"

namespace overlay_settings_test {

using overlay_test::OverlaySession;
using overlay_test::OverlayTest;
using shared::log_export::ExportOutcome;
using shared::log_export::LogExportResult;
using shared::log_export::Receiver;
using shared::log_export::Sender;

// Works the settings window and the log export through real frames, without needing a connected
// room. The window tests click its controls and read the overlay's fields back. The export tests
// replace the routine's two hooks: log_file answers with a path or nothing, and spawn keeps the
// sending half of a one-shot channel, so the test decides when and how an export ends. Starting
// one stores the receiver in the overlay's export_result; a later frame polls it, logs the outcome
// and empties it again. The last test puts the standard routine back and lets it write a file.
constexpr const char* kSettings = "Tessary Overlay Settings";

// With a slot the configuration counts as complete, so the connection form does not open by itself
// over the windows under test.
shared::config::RawConfig refused_config() {
    auto c = overlay_test::no_slot_config();
    c.slot = "Tarn";
    return c;
}

class SettingsWindowTest : public OverlayTest {
protected:
    // Waits for the disconnected state before drawing on, because the client window changes height
    // with the connection and a click is aimed at where things were last drawn.
    void SetUp() override {
        OverlayTest::SetUp();
        auto& session = install(refused_config());
        ASSERT_TRUE(frames_until([&] { return session.driver.client && session.driver.client->disconnected(); }));
        frames(2);
    }
    // Copies the last frame into frame_ and returns a pointer into that copy, so the next call
    // overwrites what an earlier pointer refers to. Null means the window was not drawn.
    const platform::gfx::WindowInfo* settings() {
        frame_ = renderer().last_frame();
        return window(frame_, kSettings);
    }
    platform::gfx::FrameRecord frame_;
};

TEST_F(SettingsWindowTest, FontSizeStepsByATenthAndStopsAtItsBounds) {
    click_on("###ty-client-overlay", "Settings");
    ASSERT_NE(settings(), nullptr) << renderer().last_frame().text;
    struct Case {
        float start;
        const char* button;
        float after_one, after_two;
    };
    // The bounds are 0.5 and 4.0. From 0.7 two clicks reach the lower one (0.6, then 0.5); from
    // 0.6 the first click reaches it and the second changes nothing. The upper pair mirrors this.
    const Case cases[] = {{0.7f, "-", 0.6f, 0.5f}, {0.6f, "-", 0.5f, 0.5f}, {3.8f, "+", 3.9f, 4.0f}, {3.9f, "+", 4.0f, 4.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.button) + std::to_string(c.start));
        overlay().font_scale = c.start;
        // The scale was set from outside, so frames are drawn first to put the buttons where the
        // click will look for them.
        frames(2);
        click_on(kSettings, c.button);
        EXPECT_FLOAT_EQ(overlay().font_scale, c.after_one);
        // The library draws with the new scale from the next frame on.
        EXPECT_FLOAT_EQ(frames(1).font_global_scale, c.after_one);
        click_on(kSettings, c.button);
        EXPECT_FLOAT_EQ(overlay().font_scale, c.after_two);
    }
}

TEST_F(SettingsWindowTest, OpacityShowsWholePercentAndIsWrittenBackEveryFrame) {
    struct Case {
        float opacity;
        const char* shown;
        float kept;
    };
    // The control works in whole percent and writes its value back: 0.123 becomes 12, which
    // returns as 0.12. The other values are whole percents already and come back unchanged.
    const Case cases[] = {{0.4f, "40%", 0.4f}, {0.123f, "12%", 0.12f}, {0.0f, "0%", 0.0f}, {1.0f, "100%", 1.0f}};
    overlay().settings_open = true;
    for (const auto& c : cases) {
        overlay().unfocused_opacity = c.opacity;
        frames(3);
        ASSERT_NE(settings(), nullptr);
        EXPECT_TRUE(settings()->has_text(c.shown)) << settings()->text;
        // Compared exactly after three frames, so a value that crept by a rounding step per frame
        // would fail.
        EXPECT_EQ(overlay().unfocused_opacity, c.kept);
    }
    // Not a number reads as 0.
    overlay().unfocused_opacity = std::numeric_limits<float>::quiet_NaN();
    frames(1);
    // Not a number is unequal to everything, itself included, so this holds only once the field
    // has been replaced.
    EXPECT_EQ(overlay().unfocused_opacity, 0.0f);
}

TEST_F(SettingsWindowTest, OkIsTheOnlyWayOut) {
    overlay().settings_open = true;
    frames(2);
    ASSERT_NE(settings(), nullptr);
    EXPECT_TRUE(settings()->has_text("Font Size"));
    EXPECT_TRUE(settings()->has_text("Unfocused Opacity"));
    EXPECT_TRUE(settings()->has_text("Show log legend"));
    // The legend switch is the log view's.
    click_on(kSettings, "Show log legend");
    EXPECT_FALSE(overlay().show_log_legend);
    click_on(kSettings, "Ok");
    EXPECT_FALSE(overlay().settings_open);
    // The flag is already down; the extra frame gives a record drawn without the window.
    frames(1);
    EXPECT_EQ(settings(), nullptr);
}

// ---- log export ----------------------------------------------------------------------------------

class ExportTest : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        session = &install(refused_config());
        frames(1);
        // Reads the member at the time of the call, so a test can change or clear the path after
        // SetUp.
        overlay().export_routine.log_file = [this] { return log_file; };
        overlay().export_routine.spawn = [this](shared::log_export::Path file, std::string stamp) -> Receiver {
            // The same exception std::thread throws when the system cannot start another thread.
            // It comes before the count, so a refused start leaves spawned as it was.
            if (refuse_thread) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            ++spawned;
            spawned_file = file;
            spawned_stamp = stamp;
            auto [tx, rx] = tessary_rs::client::oneshot::channel<LogExportResult>();
            sender = std::move(tx);
            return std::move(rx);
        };
    }
    void start() { shared::overlay::start_log_export(overlay(), *session); }
    std::vector<std::string> lines() { return driver_test::log_texts(session->driver); }
    std::string last_line() { return lines().empty() ? "" : lines().back(); }

    OverlaySession* session = nullptr;
    std::optional<std::filesystem::path> log_file = std::filesystem::path("/logs/kestrune_tessary.log");
    bool refuse_thread = false;
    int spawned = 0;
    std::filesystem::path spawned_file;
    std::string spawned_stamp;
    // Empty until spawn has run. While it is held the export counts as running; sending a result
    // finishes it, and destroying it unsent looks like a thread that died.
    std::optional<Sender> sender;
};

TEST_F(ExportTest, StartRunsOneExportAtATime) {
    start();
    start();  // the menu item and "!exportlog" in one frame
    EXPECT_EQ(spawned, 1);
    EXPECT_EQ(spawned_file, "/logs/kestrune_tessary.log");
    EXPECT_TRUE(std::regex_match(spawned_stamp, std::regex(R"(\d{8}-\d{6})"))) << spawned_stamp;
    EXPECT_TRUE(overlay().export_result.has_value());
    auto all = lines();
    ASSERT_GE(all.size(), 2u);
    // Counted from the end, as the session may have logged lines of its own before.
    EXPECT_EQ(all[all.size() - 2], "Exporting client log...");
    EXPECT_EQ(all.back(), "Log export already in progress...");
    // Nothing sent yet: the poll leaves it running.
    frames(2);
    EXPECT_TRUE(overlay().export_result.has_value());
}

TEST_F(ExportTest, NoLogFileAndNoThreadStartNothing) {
    ks_base::log::Capture log;
    // With no path the start stops before spawn is reached, so nothing is counted and no receiver
    // is stored.
    log_file.reset();
    start();
    EXPECT_EQ(last_line(), "File logging is off this session, so there is no client log to export.");
    EXPECT_EQ(spawned, 0);
    EXPECT_FALSE(overlay().export_result.has_value());

    log_file = "/logs/kestrune_tessary.log";
    // Now there is a path but spawn throws. The start turns the exception into a line for the
    // player and an error in the log, and leaves export_result empty, which is what allows a later
    // start.
    refuse_thread = true;
    start();
    EXPECT_EQ(last_line(), "Client log export FAILED: failed to spawn thread");
    EXPECT_FALSE(overlay().export_result.has_value());
    EXPECT_TRUE(log.contains("Client log export failed: failed to spawn thread"));
    // The overlay goes on drawing, and the next export may start.
    refuse_thread = false;
    frames(1);
    start();
    EXPECT_EQ(spawned, 1);
}

TEST_F(ExportTest, PollReportsEachOutcomeOnce) {
    struct Case {
        const char* name;
        std::optional<LogExportResult> sent;  // none: the thread ends without a message
        bool clipboard_held;
        std::string line;
        std::optional<std::string> error_log;
    };
    const std::string path = "/logs/export-20261214-143000.log";
    // Sizes are in units of 1048576 bytes with one decimal: 1572864 gives 1.5, one byte over seven
    // units still gives 7.0, and 52429 is just above 0.05 and so rounds up to 0.1.
    const std::vector<Case> cases = {
        {"success", ExportOutcome{path, 1572864, false}, false,
         "Client log exported (1.5 MB). Attach this file to your bug report -- the path is on your clipboard: " + path,
         std::nullopt},
        {"trimmed", ExportOutcome{path, 7 * 1048576 + 1, true}, false,
         "Client log exported (7.0 MB, long sessions trimmed). Attach this file to your bug report -- the path is on "
         "your clipboard: " + path,
         std::nullopt},
        {"clipboard held", ExportOutcome{path, 52429, false}, true,
         "Client log exported (0.1 MB). Attach this file to your bug report -- copy the path from here: " + path,
         std::nullopt},
        {"failure", LogExportResult(std::unexpected("disk full (log file: /logs/kestrune_tessary.log)")), false,
         "Client log export FAILED: disk full (log file: /logs/kestrune_tessary.log)",
         "Client log export failed: disk full (log file: /logs/kestrune_tessary.log)"},
        {"thread gone", std::nullopt, false, "Client log export FAILED: the export thread stopped",
         "Client log export failed: the export thread stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks_base::log::Capture log;
        (void)shared::overlay::clipboard_set("before");
        start();
        ASSERT_TRUE(sender.has_value());
        if (c.sent) sender->send(*c.sent);
        // In the case without a result this closes the channel unsent, which the poll reports as a
        // stopped thread. After a send the message stays waiting for the receiver.
        sender.reset();
        // The poll is what copies the path, so the clipboard has to be held during that one frame
        // and let go before it is read back.
        platform::os::hold_clipboard_elsewhere(c.clipboard_held);
        // Taken after the start, so that its "Exporting client log..." line is not counted as the
        // outcome.
        const std::size_t before = lines().size();
        frames(1);
        platform::os::hold_clipboard_elsewhere(false);
        EXPECT_FALSE(overlay().export_result.has_value());
        ASSERT_EQ(lines().size(), before + 1);
        EXPECT_EQ(last_line(), c.line);
        // A failed export or a held clipboard must leave the earlier text in place.
        const bool on_clipboard = c.sent && c.sent->has_value() && !c.clipboard_held;
        EXPECT_EQ(shared::overlay::clipboard_get(), on_clipboard ? path : "before");
        if (c.error_log) {
            bool found = false;
            for (const auto& l : log.lines()) {
                found |= l.level == ks_base::log::Level::Error && l.target == "shared::overlay" && l.message == *c.error_log;
            }
            EXPECT_TRUE(found);
        }
        // Shown once; a new export may start in the next frame.
        frames(1);
        EXPECT_EQ(lines().size(), before + 1);
    }
}

TEST_F(ExportTest, ExportLogCommandWritesTheExportFile) {
    ks_test::TempDir dir;
    const auto file = dir.path() / "kestrune_tessary.log";
    {
        // The block closes the stream, so the text is in the file before the export reads it.
        std::ofstream out(file);
        out << "12:00:00 [INFO] === SESSION START 2026-12-14 ===\n12:00:01 [INFO] hello\n";
    }
    overlay().export_routine = shared::overlay::Overlay::standard_export_routine();
    overlay().export_routine.log_file = [file] { return std::optional(file); };
    shared::overlay::submit_command_line(overlay(), "!exportlog", *session);
    // The export runs on its own thread, so the number of frames until its result arrives is not
    // fixed.
    ASSERT_TRUE(frames_until([&] { return !overlay().export_result.has_value(); }, false));
    const std::string line = last_line();
    EXPECT_TRUE(line.starts_with("Client log exported (0.0 MB). Attach this file to your bug report -- ")) << line;
    auto copied = shared::overlay::clipboard_get();
    ASSERT_TRUE(copied.has_value());
    EXPECT_TRUE(line.ends_with(*copied)) << line;
    // The export is written beside the log it was made from.
    EXPECT_EQ(std::filesystem::path(*copied).parent_path(), dir.path());
    EXPECT_TRUE(std::filesystem::exists(*copied));
}

}  // namespace overlay_settings_test
