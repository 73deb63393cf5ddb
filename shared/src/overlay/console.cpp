// The console window, the chat line and what happens to a submitted line.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "overlay/widgets.hpp"
#include "shared/core.hpp"
#include "shared/core_driver.hpp"
#include "shared/overlay.hpp"
#include "shared/overlay/command_line.hpp"
#include "tessary_rs/client/client.hpp"
#include "tessary_rs/protocol/client_message.hpp"

namespace shared::overlay {

namespace {

constexpr std::string_view kConsoleIntro =
    "Dev console \u2014 output shows in the log window. !exportlog saves a log for bug reports.";

constexpr std::string_view kUsage[] = {
    "!flag <id>",
    "!setflag <id> [0|1]",
    "!region",
    "!warp <grace entity id>",
    "!grace <name substring>",
    "!check <name substring>",
    "!unlockgrace <unique name substring|flag>",
    "!markerprobe [set|verify|clear]",
    "!mfgprobe",
    "!give <fullId> [qty]",
    "!tandemprobe [start|stop]",
    "!ability [lock|unlock <name|all>]",
    "!scaling [seed|off|0..19]",
    "!autoequip [off|seed]",
    "!help",
    "!respec (experimental native rebirth)",
};

const std::string& usage_text() {
    static const std::string text = [] {
        std::string out;
        for (std::string_view u : kUsage) {
            if (!out.empty()) out += " \u00b7 ";
            out += u;
        }
        return out;
    }();
    return text;
}

void wrapped(std::string_view text) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
}

// Unicode white space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence of `len` bytes at `p` (no validation beyond the length: the caller
// passes a sequence whose lead byte announced `len`).
char32_t decode(const unsigned char* p, std::size_t len) {
    switch (len) {
        case 1: return p[0];
        case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    }
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    for (;;) {
        if (s.empty()) return s;
        auto* p = reinterpret_cast<const unsigned char*>(s.data());
        std::size_t len = sequence_length(p[0]);
        if (len == 0 || len > s.size() || !is_white_space(decode(p, len))) break;
        s.remove_prefix(len);
    }
    for (;;) {
        if (s.empty()) return s;
        // Step back over continuation bytes to the lead byte of the last character.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto* p = reinterpret_cast<const unsigned char*>(s.data() + start);
        std::size_t len = sequence_length(p[0]);
        if (len == 0 || start + len != s.size() || !is_white_space(decode(p, len))) break;
        s.remove_suffix(len);
    }
    return s;
}

namespace {

void send_say(core::Session& session, const std::string& line) {
    core::ConnectionDriver* d = session.connection_driver();
    tessary_rs::client::Client* client = d ? d->connected_client() : nullptr;
    if (!client) return;
    // A broken connection shows up in the driver's own poll; the chat line is simply lost.
    (void)client->send(tessary_rs::protocol::ClientMessage{tessary_rs::protocol::Say{line}});
}

bool connected(core::Session& session) { return link_state(session) == LinkState::Connected; }

void take_and_submit(Overlay& o, std::string& field, core::Session& session) {
    std::string line = std::exchange(field, std::string());
    text_input_history::push(o.history, line);
    submit_command_line(o, std::move(line), session);
}

}  // namespace

std::optional<CommandLine> parse_command_line(std::string_view line) {
    // "!" and one character other than a blank begin the command word; it runs to the first
    // blank (or the end), and every blank after it is skipped.
    if (line.size() < 2 || line[0] != '!' || line[1] == ' ') return std::nullopt;
    const std::size_t word_end = std::min(line.find(' ', 1), line.size());
    std::size_t argument_start = word_end;
    while (argument_start < line.size() && line[argument_start] == ' ') ++argument_start;
    const std::string_view argument = line.substr(argument_start);
    // The pattern's "." matches neither: such a line is no command, whichever way it is split.
    if (argument.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
    return CommandLine{line.substr(0, word_end), argument};
}

void submit_command_line(Overlay& o, std::string line, core::Session& session) {
    if (line.size() > kMaxCommandLineBytes) {
        // Said in the log window, where the console's answers go; the line goes nowhere else.
        if (core::ConnectionDriver* d = session.connection_driver()) {
            core::log_string(*d, fmt::format("console: line too long ({} bytes, limit {})", line.size(),
                                             kMaxCommandLineBytes));
        }
        return;
    }
    if (const auto parsed = parse_command_line(trim_white_space(line))) {
        if (parsed->command == "!exportlog") {
            start_log_export(o, session);
            return;
        }
        if (session.handle_command(parsed->command, parsed->argument)) return;
    }
    if (connected(session)) send_say(session, line);
}

float dev_console_height(float width) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float wrap = std::max(width - 2.0f * style.WindowPadding.x, 1.0f);
    const float text = ImGui::CalcTextSize(kConsoleIntro.data(), kConsoleIntro.data() + kConsoleIntro.size(), false, wrap).y +
                       ImGui::CalcTextSize(usage_text().c_str(), nullptr, false, wrap).y;
    const float title = ImGui::GetFontSize() + 2.0f * style.FramePadding.y;
    // The two texts, the separator, the input line and the button, each with the spacing after it.
    return title + 2.0f * style.WindowPadding.y + text + 2.0f * ImGui::GetFrameHeight() + 4.0f * style.ItemSpacing.y +
           1.0f;
}

void draw_dev_console(Overlay& o, core::Session& session) {
    if (ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) o.text_entry_active = true;
    wrapped(kConsoleIntro);
    wrapped(usage_text());
    ImGui::Separator();
    if (std::exchange(o.focus_console_input, false)) ImGui::SetKeyboardFocusHere();
    ImGui::PushItemWidth(-1.0f);
    const bool entered =
        input_text("##console-input", nullptr, o.console_text, ImGuiInputTextFlags_EnterReturnsTrue, &o.history);
    ImGui::PopItemWidth();
    if (entered) {
        take_and_submit(o, o.console_text, session);
        o.focus_console_input = true;
    }
    if (ImGui::Button("Close")) o.console_open = false;
}

void draw_say_input(Overlay& o, bool disabled, bool focus, core::Session& session) {
    ImGui::BeginDisabled(disabled);
    const float gap = ImGui::GetStyle().ItemSpacing.x * o.font_scale * 0.7f;
    ImGui::PushItemWidth(-(ImGui::GetFrameHeight() + gap));
    if (focus) ImGui::SetKeyboardFocusHere();
    const bool entered =
        input_text("##say-input", nullptr, o.say_text, ImGuiInputTextFlags_EnterReturnsTrue, &o.history);
    ImGui::PopItemWidth();
    ImGui::SameLine(0.0f, gap);
    const bool clicked = ImGui::ArrowButton("##say-button", ImGuiDir_Right);
    if (entered || clicked) {
        take_and_submit(o, o.say_text, session);
        o.focus_say_input = true;
    }
    ImGui::EndDisabled();
}

}  // namespace shared::overlay
