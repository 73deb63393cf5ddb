#include "shared/overlay.hpp"
#include "platform/os/files.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>
#include <unistd.h>

#include "platform/gfx/keys.hpp"
#include "platform/gfx/render_loop.hpp"
#include "shared/core.hpp"
#include "ks_logic/core/release.hpp"
#include "shared/core_driver.hpp"
#include "shared/lib.hpp"
#include "ks_base/log.hpp"
#include "shared/utils.hpp"
#include "tessary_rs/client/client.hpp"
#include "overlay/widgets.hpp"

namespace shared::overlay {

namespace {

namespace keys = platform::gfx::keys;

ImVec4 rgb(int r, int g, int b, float a) {
    return ImVec4(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, a);
}

struct StyleColour {
    ImGuiCol slot;
    int r, g, b;
    float a;
};

// The shell's scheme; the mod's frame part draws inside it too.
constexpr StyleColour kShellColours[] = {
    {ImGuiCol_Text, 231, 220, 195, 1.0f},
    {ImGuiCol_TextDisabled, 151, 144, 111, 1.0f},
    {ImGuiCol_WindowBg, 20, 17, 12, 0.92f},
    {ImGuiCol_PopupBg, 30, 24, 18, 0.97f},
    {ImGuiCol_TitleBg, 30, 24, 18, 0.97f},
    {ImGuiCol_TitleBgActive, 30, 24, 18, 1.0f},
    {ImGuiCol_MenuBarBg, 30, 24, 18, 0.97f},
    {ImGuiCol_Border, 74, 60, 36, 1.0f},
    {ImGuiCol_FrameBg, 30, 24, 18, 0.97f},
    {ImGuiCol_FrameBgHovered, 74, 60, 36, 1.0f},
    {ImGuiCol_Header, 74, 60, 36, 0.85f},
    {ImGuiCol_HeaderHovered, 200, 169, 110, 0.55f},
    {ImGuiCol_HeaderActive, 200, 169, 110, 0.72f},
    {ImGuiCol_Button, 74, 60, 36, 0.90f},
    {ImGuiCol_ButtonHovered, 200, 169, 110, 0.60f},
    {ImGuiCol_ButtonActive, 200, 169, 110, 0.78f},
    {ImGuiCol_CheckMark, 200, 169, 110, 1.0f},
    {ImGuiCol_SliderGrab, 200, 169, 110, 0.80f},
    {ImGuiCol_SliderGrabActive, 200, 169, 110, 1.0f},
};
constexpr int kShellColourCount = static_cast<int>(std::size(kShellColours));

bool respec_active() {
    const auto& f = game_services().respec_active;
    return f && f();
}

bool in_world() {
    const auto& f = game_services().no_player;
    return f && !f();
}

void show_overlay_cursor() {
    if (const auto& f = game_services().set_overlay_cursor) f();
}

// Key presses with the library's key repeat.
bool pressed(int key_index) { return key_index >= 0 && ImGui::IsKeyPressed(key_index, true); }

core::ConnectionDriver* driver_of(core::Session& session) { return session.connection_driver(); }

void copy_saved_into_form(Overlay& o, core::Session& session) {
    core::ConnectionDriver* d = driver_of(session);
    if (!d) return;
    o.server_text = d->config.url;
    o.slot_text = d->config.slot;
    o.password_text = d->config.password.value_or(std::string());
}

bool saved_settings_complete(core::Session& session) {
    core::ConnectionDriver* d = driver_of(session);
    return d && !d->config.url.empty() && !d->config.slot.empty();
}

// A text field over a std::string; `history` adds the Up/Down walk.
struct FieldData {
    std::string* text;
    TextInputHistory* history;
};

int field_callback(ImGuiInputTextCallbackData* data) {
    auto* field = static_cast<FieldData*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        field->text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = field->text->data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackHistory && field->history) {
        auto direction = data->EventKey == ImGuiKey_UpArrow ? text_input_history::Direction::Up
                                                            : text_input_history::Direction::Down;
        if (auto line = text_input_history::navigate(*field->history, direction)) {
            data->DeleteChars(0, data->BufTextLen);
            data->InsertChars(0, line->data(), line->data() + line->size());
        }
    }
    return 0;
}

// The placement file: read where the overlay is built (the start-up worker, not a frame) and
// written whenever the library asks for its settings to be saved, on the driver's jobs thread, so
// a frame never waits for the disk.
std::optional<std::string> read_placement(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

void save_placement(const std::string& path) {
    std::size_t size = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    core::run_off_frame([path, text = std::string(text, size)] {
        // A layout lost to a crash costs nothing: it is not flushed to the disk.
        if (platform::os::write_file_atomically(path, text, {.durable = false})) return;
        ks_base::log::warn(kLogTarget, "overlay: cannot save window placement to {}", path);
    });
}

}  // namespace

bool input_text(const char* label, const char* hint, std::string& text, ImGuiInputTextFlags flags,
                TextInputHistory* history) {
    FieldData data{&text, history};
    flags |= ImGuiInputTextFlags_CallbackResize;
    if (history) flags |= ImGuiInputTextFlags_CallbackHistory;
    if (hint) return ImGui::InputTextWithHint(label, hint, text.data(), text.capacity() + 1, flags, field_callback, &data);
    return ImGui::InputText(label, text.data(), text.capacity() + 1, flags, field_callback, &data);
}

std::string ModOverlay::format_message_part(const tessary_rs::client::TextPart& part, ks_base::Clock::Monotonic) {
    std::string out;
    tessary_rs::client::write_rich_part(part, out);
    return out;
}

LinkState link_state(core::Session& session) {
    core::ConnectionDriver* d = driver_of(session);
    if (!d || !d->client) return LinkState::NoClient;
    if (d->client->connecting()) return LinkState::Connecting;
    if (d->client->connected()) return LinkState::Connected;
    return LinkState::Disconnected;
}

std::string_view status_text(LinkState state) {
    switch (state) {
        case LinkState::Connecting: return "Connecting...";
        case LinkState::Connected: return "Connected";
        case LinkState::NoClient:
        case LinkState::Disconnected: return "Disconnected";
    }
    return "Disconnected";
}

std::string client_version_text() {
    return fmt::format("{} ({})", ks_logic::release::version(), ks_logic::release::revision());
}

std::expected<InstallMutexGuard, std::string> acquire_install_mutex() {
    auto created = platform::os::NamedMutex::create(kInstallMutexName);
    if (!created) {
        return std::unexpected(
            fmt::format("could not create the shared overlay installer mutex: {}", created.error()));
    }
    auto waited = created->wait(std::chrono::milliseconds(30000));
    if (waited && (*waited == platform::os::WaitStatus::Acquired || *waited == platform::os::WaitStatus::Abandoned)) {
        return InstallMutexGuard{std::move(*created)};
    }
    std::uint32_t code = waited ? platform::os::wait_code(*waited) : platform::os::kWaitFailed;
    // The refusal shows only the wait's result; what the system said is what a player can act on
    // (a full disk, a folder that cannot be written), so it goes to the log on a line of its own.
    if (!waited) {
        ks_base::log::error(kLogTarget, "the wait for the shared overlay installer mutex failed: {}", waited.error());
    }
    // Dropping the mutex closes its handle.
    return std::unexpected(fmt::format(
        "shared overlay installer mutex wait failed (WAIT_EVENT({})); restart the game to retry", code));
}

void release_install_mutex(InstallMutexGuard guard) { (void)guard.mutex.release(); }

Overlay::Overlay() {
    auto dir = utils::mod_directory();
    if (!dir) {
        ks_base::log::warn(kLogTarget, "overlay: cannot persist window placement: {}", dir.error().chain());
        return;
    }
    placement_path = (dir->get() / kPlacementFile).string();
    placement_text = read_placement(placement_path);
}

void Overlay::before_render(ImGuiContext&) {
    ImGuiIO& io = ImGui::GetIO();
    if (!ini_set) {
        if (placement_text) ImGui::LoadIniSettingsFromMemory(placement_text->data(), placement_text->size());
        placement_text.reset();
        ini_set = true;
    } else if (io.WantSaveIniSettings && !placement_path.empty()) {
        save_placement(placement_path);
        io.WantSaveIniSettings = false;
    }
    const ImVec2 size = ImGui::GetMainViewport()->Size;
    if (size.x == 0.0f && size.y == 0.0f) viewport_size.reset();
    else viewport_size = std::pair(size.x, size.y);
    io.FontGlobalScale = font_scale;
}

void Overlay::render(platform::gfx::Frame& frame, core::Session& session) {
    if (respec_active()) {
        text_entry_active = false;
        cursor_captured = false;
        return;
    }
    for (const auto& c : kShellColours) ImGui::PushStyleColor(c.slot, rgb(c.r, c.g, c.b, c.a));
    text_entry_active = false;
    poll_log_export(*this, session);

    const LinkState state = link_state(session);
    const bool not_connected = !connected_or_connecting(state);
    const bool esc = pressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
    const bool insert = pressed(ImGui::GetKeyIndex(ImGuiKey_Insert));
    const bool f5 = pressed(keys::kF5);
    visible = (f5 != visible) || not_connected;
    cursor_captured = visible && !esc && (insert != cursor_captured);
    if (cursor_captured) show_overlay_cursor();

    if (visible) {
        if (viewport_size) {
            const float width = viewport_size->first;
            const bool active = connected_or_connecting(state);
            if (esc || (out_of_world && in_world())) ImGui::SetWindowFocus(nullptr);

            const float alpha = visible && window_focused ? 1.0f : unfocused_opacity;
            ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(20, 17, 12, alpha));
            ImGui::PushStyleColor(ImGuiCol_MenuBarBg, rgb(20, 17, 12, alpha));
            ImGui::PushStyleColor(ImGuiCol_PopupBg, rgb(20, 17, 12, 1.0f));

            const std::string title = fmt::format("Tessary Client {} [{}]###ty-client-overlay", client_version_text(),
                                                  status_text(state));
            ImGui::SetNextWindowPos(ImVec2(width - 30.0f, 30.0f), ImGuiCond_FirstUseEver, ImVec2(1.0f, 0.0f));
            const ImVec2 first_size(width * 0.4f, 300.0f);
            if (window_size && active != was_connected) {
                const float d = std::ceil(ImGui::GetFrameHeight() + ImGui::GetStyle().WindowPadding.y);
                ImGui::SetNextWindowSize(ImVec2(window_size->first, window_size->second + (active ? -d : d)),
                                         ImGuiCond_Always);
            } else {
                ImGui::SetNextWindowSize(first_size, ImGuiCond_FirstUseEver);
            }
            const bool open = ImGui::Begin(title.c_str(), nullptr, ImGuiWindowFlags_MenuBar);
            if (open) draw_client_window(*this, session, frame, active, std::exchange(focus_say_input, false));
            ImGui::End();
            out_of_world = !in_world();
            was_connected = active;
            if (!open) window_focused = false;
            ImGui::PopStyleColor(3);
        }
        if (settings_open) {
            ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(20, 17, 12, 1.0f));
            ImGui::SetNextWindowSize(ImVec2(0.0f, 0.0f), ImGuiCond_Appearing);
            if (ImGui::Begin("Tessary Overlay Settings", nullptr, ImGuiWindowFlags_NoCollapse)) {
                draw_settings_popup(*this, session);
            }
            ImGui::End();
            ImGui::PopStyleColor();
        }
        if (console_open) {
            // At first use the console is as wide as the client window and as high as its text and
            // input line take at the font in force, so that none of it hides below its title.
            const float width = viewport_size ? std::max(viewport_size->first * 0.4f, 460.0f) : 460.0f;
            ImGui::SetNextWindowSize(ImVec2(width, dev_console_height(width)), ImGuiCond_FirstUseEver);
            if (ImGui::Begin("Console", nullptr, ImGuiWindowFlags_NoCollapse)) draw_dev_console(*this, session);
            ImGui::End();
        }
    }
    if (ModOverlay* mod = session.mod_overlay()) mod->render_overlay(frame);
    ImGui::PopStyleColor(kShellColourCount);
}

void draw_client_window(Overlay& o, core::Session& session, platform::gfx::Frame& frame, bool connected_at_start,
                        bool focus_say) {
    draw_settings_menu(frame, o, session);
    ImGui::Separator();
    draw_log_window(o, frame, session);

    LinkState now = link_state(session);
    if (!connected_at_start) {
        // The row below the log: the connection buttons, or the chat line once a connection
        // started in this frame (it stays greyed until the client is connected).
        if (!connected_or_connecting(now)) draw_connection_buttons(o, frame, session);
        else draw_say_input(o, now != LinkState::Connected, focus_say, session);
    }

    now = link_state(session);
    if (!o.connect_prompted && !connected_or_connecting(now) && !saved_settings_complete(session)) {
        copy_saved_into_form(o, session);
        o.connect_prompted = true;
        ImGui::OpenPopup("#connect-modal");
    }
    if (std::exchange(o.open_connect_form, false)) ImGui::OpenPopup("#connect-modal");
    if (ImGui::BeginPopupModal("#connect-modal", nullptr,
                               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_AlwaysAutoResize)) {
        draw_connection_form(o, frame, session);
        ImGui::EndPopup();
    }
    o.window_focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
    const ImVec2 size = ImGui::GetWindowSize();
    o.window_size = std::pair(size.x, size.y);
}

bool MenuBar::item(const char* label) {
    if (!overflowing_) {
        // An item on the bar takes its label's width and the spacing on either side; room for the
        // overflow menu is kept, so that whatever comes after still has a place.
        const ImGuiStyle& style = ImGui::GetStyle();
        const float spacing = 2.0f * style.ItemSpacing.x;
        const float right = ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - style.WindowPadding.x;
        const float needed = ImGui::CalcTextSize(label, nullptr, true).x + spacing +
                             ImGui::CalcTextSize(kOverflowLabel).x + spacing;
        if (ImGui::GetCursorScreenPos().x + needed <= right) {
            drawn_ = true;
            return ImGui::MenuItem(label, nullptr, false, true);
        }
        overflowing_ = true;
        overflow_open_ = ImGui::BeginMenu(kOverflowLabel);
    }
    drawn_ = overflow_open_;
    return overflow_open_ && ImGui::MenuItem(label, nullptr, false, true);
}

bool MenuBar::hovered() const { return drawn_ && ImGui::IsItemHovered(); }

void MenuBar::end() {
    if (std::exchange(overflow_open_, false)) ImGui::EndMenu();
    overflowing_ = false;
}

void draw_settings_menu(platform::gfx::Frame& frame, Overlay& o, core::Session& session) {
    if (!ImGui::BeginMenuBar()) return;
    MenuBar bar;
    if (bar.item("Settings")) {
        ks_base::log::warn(kLogTarget, "Click registered");
        o.settings_open = true;
    }
    if (bar.item("Export client log")) start_log_export(o, session);
    if (bar.hovered()) {
        ImGui::SetTooltip("Save this session and the previous one to a small file for a bug report (also: !exportlog)");
    }
    if (bar.item("Connection")) {
        copy_saved_into_form(o, session);
        o.open_connect_form = true;
    }
    if (bar.item("Console")) {
        o.console_open = true;
        o.focus_console_input = true;
    }
    bool hidden_now = false;
    if (bar.item("Hide (F5)")) {
        o.visible = false;
        o.cursor_captured = false;
        hidden_now = true;
    }
    const char* capture = o.cursor_captured && !hidden_now ? "Release cursor (Esc)" : "Capture cursor (Insert)";
    if (bar.item(capture)) o.cursor_captured = !o.cursor_captured;
    if (ModOverlay* mod = session.mod_overlay()) mod->settings_rows(frame, bar);
    bar.end();
    ImGui::EndMenuBar();
}

void draw_connection_buttons(Overlay& o, platform::gfx::Frame&, core::Session& session) {
    if (ImGui::Button("Reconnect")) {
        if (core::ConnectionDriver* d = driver_of(session)) tessary_rs::client::reconnect(*d);
    }
    ImGui::SameLine();
    if (ImGui::Button(saved_settings_complete(session) ? "Change connection" : "Connect")) {
        ImGui::OpenPopup("#connect-modal");
        copy_saved_into_form(o, session);
    }
    ImGui::SameLine();
    if (ImGui::Button("Export client log")) start_log_export(o, session);
}

void draw_connection_form(Overlay& o, platform::gfx::Frame&, core::Session& session) {
    o.text_entry_active = true;
    static const std::string server_hint =
        fmt::format("{}:12345", core::kPublicRoomHost.empty() ? std::string_view("host") : core::kPublicRoomHost);
    ImGui::PushItemWidth(o.font_scale * 500.0f);
    input_text("Server", server_hint.c_str(), o.server_text, ImGuiInputTextFlags_CharsNoBlank, nullptr);
    input_text("Slot", "Your player name", o.slot_text, 0, nullptr);
    input_text("Password", nullptr, o.password_text, ImGuiInputTextFlags_Password, nullptr);
    ImGui::PopItemWidth();

    const bool can_connect = !o.server_text.empty() && !o.slot_text.empty();
    ImGui::BeginDisabled(!can_connect);
    if (ImGui::Button("Connect")) {
        ImGui::CloseCurrentPopup();
        std::optional<std::string> password;
        if (!o.password_text.empty()) password = o.password_text;
        if (core::ConnectionDriver* d = driver_of(session)) core::connect(*d, o.server_text, o.slot_text, std::move(password));
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) ImGui::CloseCurrentPopup();
}

}  // namespace shared::overlay
