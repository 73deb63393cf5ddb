#pragma once
// The overlay's window state and the process-wide install mutex that lets one library per process
// install the overlay.

#include <expected>
#include <optional>
#include <string>

#include "platform/os/named_mutex.hpp"

struct ImGuiContext;

namespace platform::gfx {
class Frame;
}

namespace shared::core {
class Session;
}

namespace shared::overlay {

inline constexpr const char* kInstallMutexName = "Local\\KSTessaryPaneshookInstall.v1";

struct InstallMutexGuard {
    platform::os::NamedMutex mutex;
};

// Creates or opens the install mutex and waits up to 30 s for it.
std::expected<InstallMutexGuard, std::string> acquire_install_mutex();
// Releases the mutex and closes its handle; failures are ignored.
void release_install_mutex(InstallMutexGuard guard);

// The overlay shell's state.
class Overlay {
public:
    Overlay() = default;
    void before_render(ImGuiContext& context);
    void render(platform::gfx::Frame& frame, core::Session& session);

    float font_scale = 1.8f;
    float unfocused_opacity = 0.4f;
    bool log_export_pending = false;
    // The shell holds the input while a text field is active or the cursor is captured.
    bool text_entry_active = false;
    bool cursor_captured = false;
};

}  // namespace shared::overlay
