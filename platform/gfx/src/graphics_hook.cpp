#include "platform/gfx/graphics_hook.hpp"

#include "platform/os/fault.hpp"

namespace platform::gfx {

std::string_view to_string(HookStatus status) {
    switch (status) {
        case HookStatus::AlreadyInstalled: return "AlreadyInstalled";
        case HookStatus::NoRenderLoop: return "NoRenderLoop";
        case HookStatus::ModuleNotFound: return "ModuleNotFound";
        case HookStatus::FunctionNotFound: return "FunctionNotFound";
        case HookStatus::NotExecutable: return "NotExecutable";
        case HookStatus::MemoryProtect: return "MemoryProtect";
    }
    return "Unknown";
}

GraphicsHook::~GraphicsHook() = default;

std::expected<void, HookFailure> GraphicsHook::install(std::unique_ptr<RenderLoop> loop) {
    std::unique_ptr<RenderLoop> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    if (forced_failure_) {
        auto status = *forced_failure_;
        forced_failure_.reset();
        dropped = std::move(loop);
        return std::unexpected(HookFailure{status});
    }
    if (!loop) return std::unexpected(HookFailure{HookStatus::NoRenderLoop});
    if (loop_) {
        dropped = std::move(loop);
        return std::unexpected(HookFailure{HookStatus::AlreadyInstalled});
    }
    loop_ = std::move(loop);
    installed_.store(true, std::memory_order_release);
    return {};
}

void GraphicsHook::fail_next_install(HookStatus status) {
    std::lock_guard lock(mutex_);
    forced_failure_ = status;
}

void GraphicsHook::present(const std::function<void(RenderLoop*)>& frame) {
    std::lock_guard lock(mutex_);
    // The render thread runs the client's render loop from here on: a fault on it must still be
    // reported.
    if (loop_) os::ensure_alternate_signal_stack();
    frame(loop_.get());
}

GraphicsHook& graphics_hook() {
    // Never destroyed: the render thread may present while the process exits.
    static auto* hook = new GraphicsHook;
    return *hook;
}

}  // namespace platform::gfx
