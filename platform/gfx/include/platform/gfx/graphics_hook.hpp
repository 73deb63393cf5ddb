#pragma once
// The graphics hook: installed once around a render-loop object, it makes every frame the game
// presents draw the overlay through that object (see headless_renderer.hpp for the presenting
// side that stands in for the game's swap chain here).

#include <fmt/core.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gfx/render_loop.hpp"

namespace platform::gfx {

// Why an installation failed.
enum class HookStatus {
    AlreadyInstalled,  // a render loop is installed already
    NoRenderLoop,      // nothing to install
    ModuleNotFound,    // the graphics library is not loaded in the process
    FunctionNotFound,  // the present or resize entry could not be found
    NotExecutable,     // the found entry is not code
    MemoryProtect,     // the entry could not be made writable for the patch
};

// The status's name, as installation failures are reported ("AlreadyInstalled", ...).
std::string_view to_string(HookStatus status);

struct HookFailure {
    HookStatus status;
    std::string to_string() const { return std::string(gfx::to_string(status)); }
};

class GraphicsHook {
public:
    GraphicsHook() = default;
    GraphicsHook(const GraphicsHook&) = delete;
    GraphicsHook& operator=(const GraphicsHook&) = delete;
    ~GraphicsHook();

    // Takes the render loop and hooks it into every later frame. A failure drops the loop.
    std::expected<void, HookFailure> install(std::unique_ptr<RenderLoop> loop);
    bool installed() const { return installed_.load(std::memory_order_acquire); }

    // Makes the next installation fail with `status`, as a real hook does when the game's graphics
    // state is not what it expects.
    void fail_next_install(HookStatus status);

    // The presenting side: runs `frame` with the installed loop (nullptr while none is installed);
    // no installation happens meanwhile.
    void present(const std::function<void(RenderLoop*)>& frame);

private:
    std::mutex mutex_;
    std::unique_ptr<RenderLoop> loop_;
    std::optional<HookStatus> forced_failure_;
    std::atomic<bool> installed_{false};
};

// The process's hook on the game's swap chain. It lives as long as the process.
GraphicsHook& graphics_hook();

}  // namespace platform::gfx

template <>
struct fmt::formatter<platform::gfx::HookFailure> : fmt::formatter<std::string_view> {
    auto format(const platform::gfx::HookFailure& f, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(platform::gfx::to_string(f.status), ctx);
    }
};
