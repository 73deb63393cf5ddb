#pragma once
// The simulated host game: the host executable mapped in memory (headers, version resource, the
// pinned functions' first bytes and static slots), singletons by class name, host functions the
// sim calls through patchable slots, the task system that runs the client's frame task once per
// simulated frame, and a clock that moves only when the sim says so.
//
//   sim::SimHost sim({.build = sim::HostBuild::Ww2710});
//   sim.install();                       // the process's host from now on
//   sim.set_singleton("CSTask", sim.arena().allocate(0x100));
//   sim.advance_frames(3);

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/host.hpp"
#include "platform/host/sim/arena.hpp"
#include "platform/host/sim/builds.hpp"
#include "platform/host/sim/pe_image.hpp"
#include "ks_base/clock.hpp"

namespace platform::host::sim {

class SimHost final : public Host {
public:
    struct Options {
        // The build the executable image claims to be; nothing maps no main module at all.
        std::optional<HostBuild> build = HostBuild::Ww2620;
        // Overrides the version resource the build would carry (product name, language, ...).
        std::optional<VersionInfoSpec> version_info;
        // Whether the image's data directory names its resource directory.
        bool resource_directory = true;
        // The time one simulated frame takes.
        std::chrono::nanoseconds frame_time = std::chrono::microseconds(16'667);
    };

    SimHost();
    explicit SimHost(Options options);
    ~SimHost() override;
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    // Makes this sim the process's host (until it is destroyed).
    void install();

    Arena& arena() { return arena_; }
    ks_base::FakeClock& fake_clock() { return clock_; }
    std::optional<HostBuild> build() const { return options_.build; }

    // --- the executable image -----------------------------------------------------------------
    std::uintptr_t image_base() const { return image_; }
    std::size_t image_size() const { return image_size_; }
    // Places a host function at `rva`: its first bytes in the image and the native code the sim
    // runs for it.
    void define_function(std::uint64_t rva, std::span<const std::uint8_t> prologue, std::uintptr_t native);
    // What a call of the function at `rva` runs now (the detour's replacement once one is
    // enabled); 0 when no function is there.
    std::uintptr_t function_slot(std::uint64_t rva) const;
    // Writes the u64 static at `rva` of the image.
    void set_static(std::uint64_t rva, std::uint64_t value);

    // --- singletons -----------------------------------------------------------------------------
    void set_singleton(const std::string& class_name, std::uintptr_t instance);
    void remove_singleton(const std::string& class_name);
    // The class registers itself at the given time of the sim's clock, with `instance`.
    void singleton_appears_at(const std::string& class_name, std::uintptr_t instance,
                              ks_base::Clock::Monotonic when);
    std::size_t lookups(const std::string& class_name) const;

    // --- detours ----------------------------------------------------------------------------------
    // The next detour creation / enable fails with this text.
    void refuse_next_detour(std::string text);
    void refuse_next_enable(std::string text);

    // --- the talk scripts -------------------------------------------------------------------------
    // The virtual table the talk-command binding answers with (0: this build's is not known).
    void set_talk_command_vtable(std::uintptr_t vtable);

    // --- the task system --------------------------------------------------------------------------
    std::size_t registered_tasks() const;
    // Runs `n` frames: each calls every registered task (group order, then registration order)
    // and then moves the clock on by one frame time.
    void advance_frames(int n);
    std::uint64_t frame() const { return frame_; }
    // The host's own work at the end of each frame, after the tasks (the game's systems that the
    // client does not drive); the returned number takes it away again.
    std::size_t add_frame_work(std::function<void()> work);
    void remove_frame_work(std::size_t id);

    // --- talk scripts ------------------------------------------------------------------------------
    // What builds the host's talk-script environments (none: the host builds none). Not owned.
    using EsdFactory = std::function<std::expected<std::unique_ptr<EsdEnvironment>, EsdError>(std::int32_t, std::int32_t)>;
    void set_esd_factory(EsdFactory factory);
    // Runs at the end of every frame, after the tasks, while set (the game's own per-frame work).
    void set_frame_end(std::function<void()> step);

    // --- Host -----------------------------------------------------------------------------------
    std::optional<ModuleImage> main_module() override;
    std::expected<std::uintptr_t, LookupError> find_singleton(std::string_view class_name) override;
    std::uintptr_t callable(std::uintptr_t entry) override;
    std::expected<std::unique_ptr<Detour>, HookError> create_detour(std::uintptr_t target,
                                                                   std::uintptr_t replacement) override;
    std::expected<void, TaskError> register_task(std::uintptr_t cs_task, std::uint32_t group,
                                                 FrameTask task) override;
    std::uintptr_t allocate_forever(std::size_t size) override;
    std::uintptr_t talk_command_vtable() override;
    const ks_base::Clock& clock() override { return clock_; }
    void sleep_for(std::chrono::nanoseconds duration) override;
    std::expected<std::unique_ptr<EsdEnvironment>, EsdError> create_esd_environment(std::int32_t a,
                                                                                   std::int32_t b) override;

    // The size of the simulated executable image and where its resources start.
    static constexpr std::size_t kImageSize = 0x3E10000;
    static constexpr std::uint32_t kResourceRva = 0x3E00000;

private:
    class SimDetour;
    struct Function {
        std::uintptr_t native = 0;
        std::uintptr_t current = 0;
        bool detoured = false;
    };
    // Read without the host's mutex (a frame looks singletons up dozens of times); written under
    // it. An entry taken away is only marked so, which keeps every entry where it is for the
    // host's life: a lookup may hold on to it without a lock.
    struct Singleton {
        static constexpr std::int64_t kPresent = std::numeric_limits<std::int64_t>::min();
        std::atomic<std::uintptr_t> instance{0};
        std::atomic<std::int64_t> appears_at{kPresent};  // steady-clock ticks, or kPresent
        std::atomic<std::size_t> lookups{0};
        std::atomic<bool> removed{false};
    };
    struct Task {
        std::uint32_t group;
        FrameTask task;
    };
    // Singletons are looked up by name many times a frame: hashed, and found by a string_view
    // without building a string.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    // What one frame runs: taken whole at the frame's start, so that a task or work added while
    // the frame runs starts with the next one. Rebuilt only when a task or work is added or
    // taken away, never per frame.
    struct FrameRun {
        std::vector<Task> tasks;  // in group order, then registration order
        std::function<void()> frame_end;
        std::vector<std::function<void()>> work;  // in the order of their numbers
    };
    void rebuild_frame_run();  // under mutex_
    // Lookups mostly name their class with a literal: each thread keeps the entry last found for
    // the characters at one address by that address, and takes it only when its name still
    // equals the one asked for and it belongs to this host.
    struct NameCacheSlot {
        std::uint64_t host = 0;
        const char* data = nullptr;
        const std::string* name = nullptr;
        Singleton* entry = nullptr;
    };
    Singleton* find_entry(std::string_view class_name);

    std::expected<void, HookError> enable_detour(std::uintptr_t target, std::uintptr_t replacement);

    Options options_;
    Arena arena_;
    ks_base::FakeClock clock_;
    std::uintptr_t image_ = 0;
    std::size_t image_size_ = 0;
    bool installed_ = false;

    mutable std::mutex mutex_;
    std::map<std::uintptr_t, Function> functions_;  // by entry address
    std::unordered_map<std::string, Singleton, NameHash, std::equal_to<>> singletons_;
    const std::uint64_t serial_;  // tells this host's cached entries from an earlier host's
    std::optional<std::string> refuse_detour_;
    std::optional<std::string> refuse_enable_;
    std::vector<Task> tasks_;
    std::map<std::size_t, std::function<void()>> frame_work_;
    std::size_t next_frame_work_ = 1;
    std::uint64_t frame_ = 0;
    std::uintptr_t talk_vtable_ = 0;
    EsdFactory esd_factory_;
    std::function<void()> frame_end_;
    std::shared_ptr<const FrameRun> frame_run_ = std::make_shared<const FrameRun>();
};

}  // namespace platform::host::sim
