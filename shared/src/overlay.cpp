#include "shared/overlay.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "platform/gfx/render_loop.hpp"
#include "shared/core.hpp"

namespace shared::overlay {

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
    // Dropping the mutex closes its handle.
    return std::unexpected(fmt::format(
        "shared overlay installer mutex wait failed (WAIT_EVENT({})); restart the game to retry", code));
}

void release_install_mutex(InstallMutexGuard guard) { (void)guard.mutex.release(); }

void Overlay::before_render(ImGuiContext&) { ImGui::GetIO().FontGlobalScale = font_scale; }

void Overlay::render(platform::gfx::Frame&, core::Session&) {}

}  // namespace shared::overlay
