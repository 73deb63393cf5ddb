/*
 * Stands in for the game process: a mapped executable image, a table of functions, a singleton
 * registry, frame tasks and a clock that moves when told to. Callers find singletons by name, hook
 * functions by their image address and register tasks, and advance_frames then runs those tasks
 * and moves the clock. Functions do not run from the image; its bytes are there to be read and
 * patched, while the function table says which native code a call reaches. The mutex guards the
 * tables, and callbacks are run after it has been released.
 */
#include "platform/host/sim/sim_host.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/host/memory.hpp"

namespace platform::host::sim {

// A hook on one function of the host's table. It takes effect when enable succeeds; the class has
// no way to take the hook out again.
class SimHost::SimDetour final : public Detour {
public:
    SimDetour(SimHost& host, std::uintptr_t target, std::uintptr_t replacement, std::uintptr_t trampoline)
        : host_(host), target_(target), replacement_(replacement), trampoline_(trampoline) {}
    std::expected<void, HookError> enable() override {
        if (enabled_) return {};
        auto r = host_.enable_detour(target_, replacement_);
        // Set on success alone, so an enable that was refused can be tried again.
        if (r) enabled_ = true;
        return r;
    }
    bool enabled() const override { return enabled_; }
    std::uintptr_t target() const override { return target_; }
    std::uintptr_t trampoline() const override { return trampoline_; }

private:
    SimHost& host_;
    std::uintptr_t target_;
    std::uintptr_t replacement_;
    std::uintptr_t trampoline_;
    bool enabled_ = false;
};

SimHost::SimHost() : SimHost(Options{}) {}

namespace {

// The game's process heap on its own platform serves a block of about a MiB or more from the
// system on its own and gives it back when it is freed. glibc's heap moves that line up to the
// size of every large block freed, after which blocks of up to that size come from its pools and
// their pages stay with the process once freed, under whatever is placed there next. The
// simulated game's process keeps the line where the real heap has it.
void keep_large_blocks_apart() {
    // A function-local static runs its initializer once per process, also when several threads
    // build hosts. The threshold is 0xFE00 * 16 = 1,040,384 bytes, a little under one MiB, and
    // setting it by hand stops glibc from adjusting it.
    static const bool once = [] {
        ::mallopt(M_MMAP_THRESHOLD, 0xFE00 * 16);
        return true;
    }();
    (void)once;
}

// Tells hosts apart where an address cannot: a host built where a destroyed one stood gets another
// serial, so name-cache slots left over from the old one do not match it. Counting starts at 1.
std::uint64_t next_host_serial() {
    static std::atomic<std::uint64_t> serial{0};
    return ++serial;
}

}  // namespace

SimHost::SimHost(Options options) : options_(std::move(options)), serial_(next_host_serial()) {
    keep_large_blocks_apart();
    // Without a build there is no image: main_module then returns nothing, and define_function and
    // set_static throw.
    if (!options_.build) return;
    image_size_ = kImageSize;
    // Untouched pages of the mapping cost nothing; only the headers, resources and the pinned
    // places are ever written.
    void* p = ::mmap(nullptr, image_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("simulated host: cannot map the executable image");
    image_ = reinterpret_cast<std::uintptr_t>(p);

    const BuildInfo& info = build_info(*options_.build);
    VersionInfoSpec version = options_.version_info.value_or(
        version_info(info.product_version, info.language, u"KESTRUNE"));
    ImageSpec spec;
    spec.image_size = static_cast<std::uint32_t>(image_size_);
    spec.resource_rva = kResourceRva;
    spec.resource_directory = options_.resource_directory;
    spec.version_resource = version_resource_bytes(version);
    write_image({static_cast<std::uint8_t*>(p), image_size_}, spec);

    // The pinned functions' first bytes are there from the start, as in the game's executable;
    // which native code runs for them is up to whoever defines the function.
    const BuildAddresses& a = info.addresses;
    auto prologue = [&](std::uint64_t rva, std::span<const std::uint8_t> bytes) {
        std::memcpy(reinterpret_cast<void*>(image_ + rva), bytes.data(), bytes.size());
    };
    prologue(a.add_item, add_item_prologue());
    prologue(a.lua_warp, lua_warp_prologue());
    prologue(a.search_string_table, search_string_table_prologue());
    prologue(a.chr_asm_commit, chr_asm_commit_prologue());
}

SimHost::~SimHost() {
    // Takes the host out only while it is still the current one, so a host installed after it
    // stays in place.
    if (installed_ && &current() == this) platform::host::install(nullptr);
    if (image_ != 0) ::munmap(reinterpret_cast<void*>(image_), image_size_);
}

void SimHost::install() {
    platform::host::install(this);
    installed_ = true;
}

// Writes the prologue into the image for code that inspects it and maps the address to the native
// function. Defining the same address again replaces the entry and with it the record of a detour.
void SimHost::define_function(std::uint64_t rva, std::span<const std::uint8_t> prologue, std::uintptr_t native) {
    if (image_ == 0 || rva + prologue.size() > image_size_) throw std::out_of_range("function outside the image");
    std::memcpy(reinterpret_cast<void*>(image_ + rva), prologue.data(), prologue.size());
    std::lock_guard l(mutex_);
    functions_[image_ + rva] = Function{native, native, false};
}

std::uintptr_t SimHost::function_slot(std::uint64_t rva) const {
    std::lock_guard l(mutex_);
    auto it = functions_.find(image_ + rva);
    return it == functions_.end() ? 0 : it->second.current;
}

void SimHost::set_static(std::uint64_t rva, std::uint64_t value) {
    if (image_ == 0 || rva + 8 > image_size_) throw std::out_of_range("static outside the image");
    memory::write<std::uint64_t>(image_ + rva, value);
}

void SimHost::set_singleton(const std::string& class_name, std::uintptr_t instance) {
    std::lock_guard l(mutex_);
    auto& s = singletons_[class_name];
    // Lookups read these fields without the mutex, testing removed first and loading the instance
    // last. Storing in the opposite order means that a lookup which sees the entry back also sees
    // its new instance.
    s.instance.store(instance);
    s.appears_at.store(Singleton::kPresent);
    s.removed.store(false);
}

// The entry is marked rather than erased, because the per-thread name caches keep pointers to it
// and to its key. The lookup count starts again from zero.
void SimHost::remove_singleton(const std::string& class_name) {
    std::lock_guard l(mutex_);
    auto it = singletons_.find(class_name);
    if (it == singletons_.end()) return;
    Singleton& s = it->second;
    // The instance stays: a lookup that saw the entry still there answers with it.
    s.removed.store(true);
    s.lookups.store(0);
}

// Keeps repeated lookups off the mutex. Each thread has 64 slots chosen by the address of the
// name's characters: 0x1008 >> 3 is 513, and 513 % 64 gives slot 1.
SimHost::Singleton* SimHost::find_entry(std::string_view class_name) {
    thread_local std::array<NameCacheSlot, 64> cache{};
    const auto at = reinterpret_cast<std::uintptr_t>(class_name.data());
    NameCacheSlot& slot = cache[(at >> 3) % cache.size()];
    // The serial is tested first, so the stored name pointer is not followed for another host's
    // entry. The text is compared as well, since one buffer can hold different names over time.
    if (slot.host == serial_ && slot.data == class_name.data() && *slot.name == class_name) return slot.entry;
    std::lock_guard l(mutex_);
    auto it = singletons_.find(class_name);
    // A miss is not cached, so a name registered later is found by the next lookup.
    if (it == singletons_.end()) return nullptr;
    slot = NameCacheSlot{serial_, class_name.data(), &it->first, &it->second};
    return &it->second;
}

// Registers the instance ahead of time: lookups fail until the host's clock reaches the given
// moment.
void SimHost::singleton_appears_at(const std::string& class_name, std::uintptr_t instance,
                                   ks_base::Clock::Monotonic when) {
    std::lock_guard l(mutex_);
    auto& s = singletons_[class_name];
    s.instance.store(instance);
    s.appears_at.store(when.time_since_epoch().count());
    s.removed.store(false);
}

std::size_t SimHost::lookups(const std::string& class_name) const {
    std::lock_guard l(mutex_);
    auto it = singletons_.find(class_name);
    return it == singletons_.end() || it->second.removed.load() ? 0 : it->second.lookups.load();
}

// Works once: the next create_detour fails with this text and clears it, and the one after
// proceeds normally.
void SimHost::refuse_next_detour(std::string text) {
    std::lock_guard l(mutex_);
    refuse_detour_ = std::move(text);
}

void SimHost::refuse_next_enable(std::string text) {
    std::lock_guard l(mutex_);
    refuse_enable_ = std::move(text);
}

std::size_t SimHost::registered_tasks() const {
    std::lock_guard l(mutex_);
    return tasks_.size();
}

// Needs mutex_ held by the caller. It builds a new snapshot instead of changing the current one,
// so a frame that is being run keeps the lists it started with.
void SimHost::rebuild_frame_run() {
    auto run = std::make_shared<FrameRun>();
    run->tasks = tasks_;
    run->frame_end = frame_end_;
    run->work.reserve(frame_work_.size());
    for (const auto& [id, fn] : frame_work_) run->work.push_back(fn);
    frame_run_ = std::move(run);
}

void SimHost::advance_frames(int n) {
    for (int i = 0; i < n; ++i) {
        std::shared_ptr<const FrameRun> run;
        {
            // The snapshot is taken under the lock and run outside it, so a task may itself
            // register tasks or frame work without deadlocking. A task registered during this loop
            // first runs in the next frame.
            std::lock_guard l(mutex_);
            run = frame_run_;
        }
        for (const auto& t : run->tasks) t.task();
        // The frame's end and the host's own work as they stand once the tasks have run.
        {
            std::lock_guard l(mutex_);
            run = frame_run_;
        }
        if (run->frame_end) run->frame_end();
        {
            std::lock_guard l(mutex_);
            run = frame_run_;
        }
        for (const auto& fn : run->work) fn();
        clock_.advance(options_.frame_time);
        // The clock moves before the frame count does, after the work of the frame is done.
        std::lock_guard l(mutex_);
        ++frame_;
    }
}

void SimHost::set_esd_factory(EsdFactory factory) {
    std::lock_guard l(mutex_);
    esd_factory_ = std::move(factory);
}

void SimHost::set_frame_end(std::function<void()> step) {
    std::lock_guard l(mutex_);
    frame_end_ = std::move(step);
    rebuild_frame_run();
}

std::expected<std::unique_ptr<EsdEnvironment>, EsdError> SimHost::create_esd_environment(std::int32_t a,
                                                                                         std::int32_t b) {
    EsdFactory factory;
    {
        std::lock_guard l(mutex_);
        // Copied so that the factory runs without the mutex and can call back into the host.
        factory = esd_factory_;
    }
    if (!factory) return Host::create_esd_environment(a, b);
    return factory(a, b);
}

std::size_t SimHost::add_frame_work(std::function<void()> work) {
    std::lock_guard l(mutex_);
    const std::size_t id = next_frame_work_++;
    frame_work_.emplace(id, std::move(work));
    rebuild_frame_run();
    return id;
}

void SimHost::remove_frame_work(std::size_t id) {
    std::lock_guard l(mutex_);
    if (frame_work_.erase(id) != 0) rebuild_frame_run();
}

std::optional<ModuleImage> SimHost::main_module() {
    if (image_ == 0) return std::nullopt;
    return ModuleImage{image_, image_size_};
}

std::expected<std::uintptr_t, LookupError> SimHost::find_singleton(std::string_view class_name) {
    if (Singleton* s = find_entry(class_name); s != nullptr && !s->removed.load()) {
        // Counted before the time check, so polling for a singleton that has not appeared yet
        // shows in lookups. A removed entry is not counted.
        s->lookups.fetch_add(1, std::memory_order_relaxed);
        const std::int64_t appears_at = s->appears_at.load();
        if (appears_at == Singleton::kPresent || clock_.now().time_since_epoch().count() >= appears_at) {
            return s->instance.load();
        }
    }
    return std::unexpected(LookupError{fmt::format("singleton {} is not registered", class_name)});
}

void SimHost::set_talk_command_vtable(std::uintptr_t vtable) {
    std::lock_guard l(mutex_);
    talk_vtable_ = vtable;
}

std::uintptr_t SimHost::talk_command_vtable() {
    std::lock_guard l(mutex_);
    return talk_vtable_;
}

// Translates an address in the image to the code to call: the native function, or the replacement
// once a detour is enabled. An address without a defined function gives 0.
std::uintptr_t SimHost::callable(std::uintptr_t entry) {
    std::lock_guard l(mutex_);
    auto it = functions_.find(entry);
    return it == functions_.end() ? 0 : it->second.current;
}

std::expected<std::unique_ptr<Detour>, HookError> SimHost::create_detour(std::uintptr_t target,
                                                                        std::uintptr_t replacement) {
    std::lock_guard l(mutex_);
    if (refuse_detour_) {
        std::string text = std::move(*refuse_detour_);
        refuse_detour_.reset();
        return std::unexpected(HookError{std::move(text)});
    }
    auto it = functions_.find(target);
    if (it == functions_.end()) return std::unexpected(HookError{fmt::format("no function at {:#x}", target)});
    if (it->second.detoured) return std::unexpected(HookError{fmt::format("{:#x} is already hooked", target)});
    // The trampoline is the native function itself. The patch goes over the image's bytes and
    // leaves the native code whole, so no moved instructions are needed to reach the original.
    return std::make_unique<SimDetour>(*this, target, replacement, it->second.native);
}

std::expected<void, HookError> SimHost::enable_detour(std::uintptr_t target, std::uintptr_t replacement) {
    std::lock_guard l(mutex_);
    if (refuse_enable_) {
        std::string text = std::move(*refuse_enable_);
        refuse_enable_.reset();
        return std::unexpected(HookError{std::move(text)});
    }
    auto it = functions_.find(target);
    if (it == functions_.end()) return std::unexpected(HookError{fmt::format("no function at {:#x}", target)});
    // Checked again because two detours can be created for one target before either is enabled;
    // the second enable fails here.
    if (it->second.detoured) return std::unexpected(HookError{fmt::format("{:#x} is already hooked", target)});
    // An absolute jump to the replacement over the function's first 14 bytes, as a detour
    // library writes it.
    std::uint8_t jump[14] = {0xFF, 0x25, 0, 0, 0, 0};
    // The address follows the six instruction bytes, and 6 + 8 makes the 14 bytes copied.
    std::memcpy(jump + 6, &replacement, 8);
    std::memcpy(reinterpret_cast<void*>(target), jump, sizeof jump);
    // This redirects the calls that go through callable or function_slot; the bytes above are what
    // a reader of the image sees.
    it->second.current = replacement;
    it->second.detoured = true;
    return {};
}

std::expected<void, TaskError> SimHost::register_task(std::uintptr_t cs_task, std::uint32_t group, FrameTask task) {
    std::lock_guard l(mutex_);
    auto it = singletons_.find("CSTask");
    // The pointer has to be the instance registered as CSTask at this moment, so a stale or null
    // one is refused.
    if (cs_task == 0 || it == singletons_.end() || it->second.removed.load() || it->second.instance.load() != cs_task) {
        return std::unexpected(TaskError{fmt::format("{:#x} is not the host's task system", cs_task)});
    }
    // Behind every task of the same or an earlier group: group order, then registration order.
    auto at = std::upper_bound(tasks_.begin(), tasks_.end(), group,
                               [](std::uint32_t g, const Task& t) { return g < t.group; });
    // With groups 1, 2, 2, 5 in the list, a new task of group 2 goes in at index 3, ahead of the
    // 5.
    tasks_.insert(at, Task{group, std::move(task)});
    rebuild_frame_run();
    return {};
}

std::uintptr_t SimHost::allocate_forever(std::size_t size) { return arena_.allocate(size); }

// Moves the simulated clock and returns at once; a zero or negative duration leaves the clock as
// it is.
void SimHost::sleep_for(std::chrono::nanoseconds duration) {
    if (duration > std::chrono::nanoseconds::zero()) clock_.advance(duration);
}

}  // namespace platform::host::sim
