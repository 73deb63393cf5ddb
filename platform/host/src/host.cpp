#include "platform/host/host.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::host {

namespace {

// A process in which no host game has built anything: no main module, no singletons, no
// functions. Allocation and the clock still work, as they would in any process.
class AbsentHost final : public Host {
public:
    std::optional<ModuleImage> main_module() override { return std::nullopt; }
    std::expected<std::uintptr_t, LookupError> find_singleton(std::string_view class_name) override {
        return std::unexpected(LookupError{fmt::format("singleton {} not found: no host game in this process",
                                                       class_name)});
    }
    std::uintptr_t callable(std::uintptr_t) override { return 0; }
    std::expected<std::unique_ptr<Detour>, HookError> create_detour(std::uintptr_t target,
                                                                   std::uintptr_t) override {
        return std::unexpected(HookError{fmt::format("no host function at {:#x}", target)});
    }
    std::expected<void, TaskError> register_task(std::uintptr_t, std::uint32_t, FrameTask) override {
        return std::unexpected(TaskError{"no host task system in this process"});
    }
    std::uintptr_t allocate_forever(std::size_t size) override {
        std::lock_guard l(mutex_);
        void* p = std::calloc(1, size == 0 ? 1 : size);
        if (p == nullptr) return 0;
        blocks_.push_back(p);  // kept reachable: the host may read it for the rest of the process
        return reinterpret_cast<std::uintptr_t>(p);
    }
    const ks_base::Clock& clock() override { return ks_base::system_clock(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }

private:
    std::mutex mutex_;
    std::vector<void*> blocks_;
};

AbsentHost& absent_host() {
    static auto* host = new AbsentHost;  // never destroyed: hooks may ask for it during exit
    return *host;
}

std::atomic<Host*> g_host{nullptr};

}  // namespace

Host& current() {
    Host* h = g_host.load(std::memory_order_acquire);
    return h != nullptr ? *h : absent_host();
}

void install(Host* host) { g_host.store(host, std::memory_order_release); }

}  // namespace platform::host
