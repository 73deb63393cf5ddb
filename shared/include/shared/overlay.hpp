#pragma once
// The overlay shell: the generic part of the overlay that the render-loop object runs every frame
// with the session locked. It draws the client window (menu bar, connection log, connection
// buttons and form), the console and the settings window, owns the keys that show, hide and
// capture, pushes the shell's colour scheme around everything the mod draws, and keeps window
// placement in "ty-overlay.ini" in the mod directory.
//
// The shell reaches the mod only through the session: `Session::handle_command` for commands and
// `Session::mod_overlay` for the mod's frame part, its menu-bar rows and the display text of log
// pieces; and through the game services (in-world test, overlay cursor, respec state).
//
// Log target: "shared::overlay".

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/os/named_mutex.hpp"
#include "ks_base/clock.hpp"
#include "shared/log_export.hpp"
#include "shared/overlay/command_line.hpp"
#include "shared/overlay/text_input_history.hpp"
#include "tessary_rs/client/rich_text.hpp"

struct ImGuiContext;

namespace platform::gfx {
class Frame;
}

namespace shared::core {
class Session;
class ConnectionDriver;
}  // namespace shared::core

namespace shared::overlay {

inline constexpr std::string_view kLogTarget = "shared::overlay";
inline constexpr const char* kInstallMutexName = "Local\\KSTessaryPaneshookInstall.v1";
inline constexpr std::string_view kPlacementFile = "ty-overlay.ini";

struct InstallMutexGuard {
    platform::os::NamedMutex mutex;
};

// Creates or opens the install mutex and waits up to 30 s for it.
std::expected<InstallMutexGuard, std::string> acquire_install_mutex();
// Releases the mutex and closes its handle; failures are ignored.
void release_install_mutex(InstallMutexGuard guard);

// The client window's menu bar as its items are drawn. Items stand on the bar in the order drawn
// while they fit its width; the first that does not, and every one after it, go under one menu,
// "More", at the bar's end, so that each stays within reach whatever the window's width and the
// font's size.
class MenuBar {
public:
    static constexpr const char* kOverflowLabel = "More";

    // A menu item, enabled and never shown as selected; true when it was clicked in this frame.
    bool item(const char* label);
    // Whether the mouse is over the item drawn last (false when it was not drawn: under a closed
    // overflow menu).
    bool hovered() const;
    // Ends the overflow menu if this frame opened it; before the bar ends.
    void end();

private:
    bool overflowing_ = false;
    bool overflow_open_ = false;
    bool drawn_ = false;
};

// What the mod adds to the shell. The session hands it out (`Session::mod_overlay`); without one
// the shell draws its own windows only and writes log pieces plainly.
class ModOverlay {
public:
    virtual ~ModOverlay() = default;
    // The mod's frame part, every frame the shell runs, whether or not the shell is visible.
    virtual void render_overlay(platform::gfx::Frame& /*frame*/) {}
    // The mod's rows on the client window's menu bar, after the shell's items.
    virtual void settings_rows(platform::gfx::Frame& /*frame*/, MenuBar& /*bar*/) {}
    // The display text of one piece of a log line that arrived at `at`.
    virtual std::string format_message_part(const tessary_rs::client::TextPart& part, ks_base::Clock::Monotonic at);
};

// The connection state as the shell names it.
enum class LinkState { NoClient, Connecting, Connected, Disconnected };
LinkState link_state(core::Session& session);
// "Connecting...", "Connected" or "Disconnected".
std::string_view status_text(LinkState state);
inline bool connected_or_connecting(LinkState s) { return s == LinkState::Connecting || s == LinkState::Connected; }

// The release version and the build's twelve-hex-digit commit, "0.1.0 (0123456789ab)".
std::string client_version_text();

// Texts of the shell that need glyphs beyond Latin-1.
inline constexpr std::string_view kGlyphText = "\u2014\u00b7";

// The shell's state on the render thread.
class Overlay {
public:
    // Finds the placement file and reads it: built off the frame, as the start-up worker builds it.
    Overlay();

    void before_render(ImGuiContext& context);
    void render(platform::gfx::Frame& frame, core::Session& session);

    TextInputHistory history;
    std::string server_text;
    std::string slot_text;
    std::string password_text;
    std::string say_text;
    std::string console_text;
    std::optional<std::pair<float, float>> viewport_size;
    std::optional<std::pair<float, float>> window_size;
    float log_scroll_max = 0.0f;
    float font_scale = 1.8f;
    float unfocused_opacity = 0.4f;
    bool ini_set = false;
    bool connect_prompted = false;
    bool open_connect_form = false;
    bool log_follow = true;
    bool show_log_legend = true;
    bool visible = true;
    bool settings_open = false;
    bool console_open = false;
    // Cleared at the start of every frame; set while the connection form is open or the console
    // has focus. The shell then holds keyboard and mouse.
    bool text_entry_active = false;
    // The overlay holds mouse and keyboard (Insert / Esc).
    bool cursor_captured = false;
    bool focus_console_input = false;
    bool out_of_world = false;
    bool window_focused = false;
    bool was_connected = true;
    bool focus_say_input = false;

    // Stand-ins for the log export's start, its poll and the settings window's body; an empty one
    // runs the overlay's own.
    struct Hooks {
        std::function<void(Overlay&, core::Session&)> start_log_export;
        std::function<void(Overlay&, core::Session&)> poll_log_export;
        std::function<void(Overlay&, core::Session&)> draw_settings_popup;
    };
    Hooks hooks;

    // What a log export runs on: this run's log file and the start of the export thread. Tests
    // put routines of their own in place.
    struct ExportRoutine {
        std::function<std::optional<std::filesystem::path>()> log_file;
        // Starts the thread and hands back the end its result arrives at; throws
        // std::system_error when no thread can be started.
        std::function<log_export::Receiver(log_export::Path, std::string)> spawn;
    };
    ExportRoutine export_routine = standard_export_routine();
    static ExportRoutine standard_export_routine();
    // The running export's result, from its start until its message (or the end of its thread)
    // has been taken.
    std::optional<log_export::Receiver> export_result;

    // Where the placement file is kept (empty: nowhere).
    std::string placement_path;
    // What the placement file held when the overlay was built, until the first frame applies it.
    std::optional<std::string> placement_text;

    // The height each log line took when it was last laid out, by entry, for the width and font
    // size it was laid out at: a line outside the view is stepped over by that height instead of
    // being laid out word by word, so a full log costs a frame little more than what it shows.
    struct LogLineLayout {
        ks_base::Clock::Monotonic at;
        float width = 0;
        float font_size = 0;
        float height = 0;
    };
    std::unordered_map<const void*, LogLineLayout> log_layout;
};

// ---- windows and their parts, in the order a frame draws them ---------------------------------

// The main window's body.
void draw_client_window(Overlay& overlay, core::Session& session, platform::gfx::Frame& frame, bool connected_at_start,
                        bool focus_say);
void draw_settings_menu(platform::gfx::Frame& frame, Overlay& overlay, core::Session& session);
void draw_connection_buttons(Overlay& overlay, platform::gfx::Frame& frame, core::Session& session);
void draw_connection_form(Overlay& overlay, platform::gfx::Frame& frame, core::Session& session);

// The log view (legend and the "#log" child window) and its lines.
void draw_log_window(Overlay& overlay, platform::gfx::Frame& frame, core::Session& session);
void draw_log_lines(Overlay& overlay, core::Session& session);

// One piece's colour as 0xBBGGRR; `own_slot` is the saved slot name.
std::uint32_t piece_color(const tessary_rs::client::TextPart& part, std::string_view own_slot);
// The line's alpha byte: 255 for lines about this player and for chat, status and command lines,
// 170 for the rest.
std::uint8_t line_alpha(const tessary_rs::client::RichText& line, std::string_view own_slot);

// The console window's body and the chat line.
void draw_dev_console(Overlay& overlay, core::Session& session);
// The height the console's window takes to show the whole of its body at `width`, at the font in
// force.
float dev_console_height(float width);
void draw_say_input(Overlay& overlay, bool disabled, bool focus, core::Session& session);

// Runs one submitted line: "!exportlog" starts a log export, other commands go to the session's
// command handler, and what it does not handle (and any other text) goes out as chat while
// connected. A line longer than `kMaxCommandLineBytes` is refused whole, with a line in the log
// window that says so. (How a line reads as a command: shared/overlay/command_line.hpp.)
void submit_command_line(Overlay& overlay, std::string line, core::Session& session);

// The log export: starts one export thread at a time (or says why not), and once per frame takes
// its result into the connection log, with the export file's path on the clipboard.
void start_log_export(Overlay& overlay, core::Session& session);
void poll_log_export(Overlay& overlay, core::Session& session);
// The body of the window "Tessary Overlay Settings": font size, the unfocused window's opacity,
// the log legend switch and "Ok", the only way to close it.
void draw_settings_popup(Overlay& overlay, core::Session& session);

// The clipboard that every overlay text field uses. `clipboard_set` answers whether the text got
// there.
std::optional<std::string> clipboard_get();
bool clipboard_set(std::string_view text);
// Installs it as the user interface's clipboard.
void install_clipboard(ImGuiContext& context);

}  // namespace shared::overlay
