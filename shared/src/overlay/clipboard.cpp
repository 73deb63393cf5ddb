// The clipboard of the overlay's text fields, on the system clipboard's Unicode text.

#include <imgui.h>

#include <thread>

#include "platform/os/clipboard.hpp"
#include "platform/os/modules.hpp"
#include "shared/overlay.hpp"

namespace shared::overlay {

namespace {

// Another program may hold the clipboard for a moment: try a few times, giving way in between.
bool open_with_retries() {
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (platform::os::open_clipboard()) return true;
        std::this_thread::yield();
    }
    return false;
}

bool valid_utf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// The library asks for the text by pointer; it stays valid until the next ask.
struct ClipboardBackend {
    std::string last;
};

const char* get_text(void* user_data) {
    auto* backend = static_cast<ClipboardBackend*>(user_data);
    auto text = clipboard_get();
    if (!text) return nullptr;
    backend->last = std::move(*text);
    return backend->last.c_str();
}

void set_text(void*, const char* text) { (void)clipboard_set(text ? text : ""); }

}  // namespace

std::optional<std::string> clipboard_get() {
    if (!open_with_retries()) return std::nullopt;
    auto wide = platform::os::clipboard_unicode_text();
    platform::os::close_clipboard();
    if (!wide) return std::nullopt;
    std::u16string_view text(*wide);
    if (auto zero = text.find(u'\0'); zero != std::u16string_view::npos) text = text.substr(0, zero);
    if (!valid_utf16(text)) return std::nullopt;
    return platform::os::to_utf8(text);
}

bool clipboard_set(std::string_view text) {
    if (!open_with_retries()) return false;
    std::u16string wide = platform::os::to_utf16(text);
    wide.push_back(u'\0');
    const bool set = platform::os::empty_clipboard() && platform::os::set_clipboard_unicode_text(std::move(wide));
    platform::os::close_clipboard();
    return set;
}

void install_clipboard(ImGuiContext&) {
    static auto* backend = new ClipboardBackend;  // the context may outlive any owner of ours
    ImGuiIO& io = ImGui::GetIO();
    io.ClipboardUserData = backend;
    io.GetClipboardTextFn = get_text;
    io.SetClipboardTextFn = set_text;
}

}  // namespace shared::overlay
