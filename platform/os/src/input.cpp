/*
 * Simulates the Windows input functions in memory, so that code which hooks them can run on a
 * POSIX system. Devices sets keys, pad, device bytes and loaded modules in one mutex-guarded
 * State, and the real_ functions answer from it and count their calls. Exported functions are
 * called through an entry that an enabled detour replaces, while DirectInput methods are called
 * through tables in write-protected pages that virtual_protect can open for patching. The game
 * functions take these same routes. Devices::reset restores state, entries and tables together.
 */
#include "platform/os/input.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace platform::os::input {

namespace {

// Module handles of the stand-in: never dereferenced, only compared.
constexpr std::uintptr_t kUser32 = 0x7FF1'0000'0000;
constexpr std::uintptr_t kXInput = 0x7FF2'0000'0000;
constexpr std::uintptr_t kDInput8 = 0x7FF3'0000'0000;

// Gives the maps an arbitrary but stable order; two keys are the same only when all their bytes
// match.
struct GuidLess {
    bool operator()(const Guid& a, const Guid& b) const { return std::memcmp(&a, &b, sizeof(Guid)) < 0; }
};

// One COM-style object: the virtual table pointer first.
struct DeviceObject {
    void** vtable;
    Guid guid;
};
struct InterfaceObject {
    void** vtable;
};

// The mutex guards the fields here and also the object allocator and protection map in Pages. It
// is not recursive, so helpers that lock it must be called without it held.
struct State {
    mutable std::mutex mutex;
    std::array<bool, 256> down{};
    // Remembers a press until the next GetAsyncKeyState call for that key, even if the key has
    // been released by then.
    std::array<bool, 256> pressed_since_async{};
    std::optional<XInputGamepad> pad;
    // Goes up with each set_pad call, so a reader can tell that the pad was set again.
    std::uint32_t packet = 0;
    std::map<Guid, std::vector<std::uint8_t>, GuidLess> device_state;
    std::map<Guid, std::deque<DeviceRecord>, GuidLess> device_records;
    bool xinput_loaded = true;
    bool dinput_loaded = true;
    // Other modules the process has loaded (companion libraries and the like), by file name.
    std::map<std::string, std::uintptr_t, std::less<>> other_loaded;
    std::map<std::string, std::string, std::less<>> refuse_detour;  // export -> text
    std::map<std::string, std::string, std::less<>> refuse_enable;
    // Counts calls that reach the real functions, directly or through a trampoline; a replacement
    // that does not call on leaves the number unchanged.
    std::map<std::string, std::size_t, std::less<>> real_calls;
};

State& state() {
    static State s;
    return s;
}

// Takes and releases the mutex itself, which is why the real functions call it before locking; the
// other order would deadlock. It also runs ahead of their argument checks, so rejected calls count
// too.
void count_call(std::string_view name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.real_calls.find(name);
    if (it == s.real_calls.end()) {
        s.real_calls.emplace(std::string(name), 1);
    } else {
        ++it->second;
    }
}

// --- memory for the DirectInput objects: pages the stand-in can protect ------------------------
struct Pages {
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t interface_vtable = 0;  // one page, read-only unless unprotected
    std::uintptr_t device_vtable = 0;     // one page, read-only unless unprotected
    std::uintptr_t objects = 0;           // read-write
    std::size_t objects_size = 0;
    std::size_t objects_used = 0;
    // Holds the two table pages and nothing else, so it doubles as the list of pages
    // virtual_protect accepts.
    std::map<std::uintptr_t, std::uint32_t> protection;  // page -> protection
};

Pages& pages() {
    static Pages p;
    return p;
}

// A protection other than kPageReadWrite is applied as read-only.
int prot_bits(std::uint32_t protect) { return protect == kPageReadWrite ? (PROT_READ | PROT_WRITE) : PROT_READ; }

// Fills the table slots that have no simulated method, so a call through one returns an error
// instead of jumping to null.
std::int32_t stub_method(void*) { return kDiErrNotAcquired; }

// --- the real functions ------------------------------------------------------------------------
std::int16_t real_get_async_key_state(std::int32_t key) {
    count_call("GetAsyncKeyState");
    if (key < 0 || key > 255) return 0;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::uint16_t v = s.down[key] ? 0x8000 : 0;
    if (s.pressed_since_async[key]) v |= 1;
    s.pressed_since_async[key] = false;
    return static_cast<std::int16_t>(v);
}

// Reports only whether the key is down and leaves the pressed-since mark for GetAsyncKeyState.
std::int16_t real_get_key_state(std::int32_t key) {
    count_call("GetKeyState");
    if (key < 0 || key > 255) return 0;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<std::int16_t>(s.down[key] ? 0x8000 : 0);
}

// The caller's buffer must hold 256 bytes, one per key.
std::int32_t real_get_keyboard_state(std::uint8_t* keys) {
    count_call("GetKeyboardState");
    if (keys == nullptr) return 0;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (std::size_t i = 0; i < 256; ++i) keys[i] = s.down[i] ? 0x80 : 0;
    return 1;
}

std::uint32_t real_xinput_get_state(std::uint32_t user_index, XInputState* out) {
    count_call("XInputGetState");
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Only user 0 can have a pad; other indexes are answered as not connected.
    if (user_index != 0 || !s.pad) return kErrorDeviceNotConnected;
    if (out != nullptr) {
        out->packet_number = s.packet;
        out->gamepad = *s.pad;
    }
    return 0;
}

// Declared ahead because build_vtables needs their addresses, while the definitions use the
// allocator that follows it.
std::int32_t real_create_device(void* self, const Guid* device, void** out, void* /*outer*/);
std::int32_t real_get_device_state(void* self, std::uint32_t size, void* data);
std::int32_t real_get_device_data(void* self, std::uint32_t record_size, DeviceRecord* records, std::uint32_t* count,
                                  std::uint32_t flags);

// Both pages must be writable when this runs. Each slot is rewritten, so patches made to the
// tables earlier are undone.
void build_vtables() {
    auto& p = pages();
    auto& slots_i = *reinterpret_cast<std::array<void*, 16>*>(p.interface_vtable);
    for (auto& slot : slots_i) slot = reinterpret_cast<void*>(&stub_method);
    slots_i[kCreateDeviceSlot] = reinterpret_cast<void*>(&real_create_device);
    auto& slots_d = *reinterpret_cast<std::array<void*, 32>*>(p.device_vtable);
    for (auto& slot : slots_d) slot = reinterpret_cast<void*>(&stub_method);
    slots_d[kGetDeviceStateSlot] = reinterpret_cast<void*>(&real_get_device_state);
    slots_d[kGetDeviceDataSlot] = reinterpret_cast<void*>(&real_get_device_data);
}

// Builds (or rebuilds, on reset) the DirectInput memory: fresh tables, read-only again.
void build_direct_input() {
    auto& p = pages();
    // The mapping is made once and kept, so the tables stay at the same addresses across resets.
    // Both lie in one mapping: with 4096-byte pages the device table starts 4096 bytes after the
    // interface table and the object area has 65536 bytes.
    if (p.interface_vtable == 0) {
        void* mem = ::mmap(nullptr, p.page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        p.interface_vtable = reinterpret_cast<std::uintptr_t>(mem);
        p.device_vtable = p.interface_vtable + p.page;
        p.objects_size = p.page * 16;
        void* objects = ::mmap(nullptr, p.objects_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        p.objects = reinterpret_cast<std::uintptr_t>(objects);
    }
    ::mprotect(reinterpret_cast<void*>(p.interface_vtable), p.page * 2, PROT_READ | PROT_WRITE);
    build_vtables();
    ::mprotect(reinterpret_cast<void*>(p.interface_vtable), p.page * 2, PROT_READ);
    p.protection[p.interface_vtable] = kPageReadOnly;
    p.protection[p.device_vtable] = kPageReadOnly;
    // Objects handed out earlier lose their table pointer here, so after a reset interfaces and
    // devices must be created anew.
    std::memset(reinterpret_cast<void*>(p.objects), 0, p.objects_size);
    p.objects_used = 0;
}

std::once_flag g_built;
// Covers the first use only; reset calls build_direct_input directly because call_once will not
// run it again.
void ensure_built() { std::call_once(g_built, build_direct_input); }

// Hands out consecutive pieces of the object area and returns null when it is full. Single objects
// are not freed; only a rebuild reclaims the space. Callers must not hold the state mutex.
void* allocate_object(std::size_t size) {
    auto& p = pages();
    std::lock_guard lock(state().mutex);
    // Rounds up to a multiple of 16 to keep the next object aligned: 24 bytes become (24 + 15) &
    // ~15 = 32.
    size = (size + 15) & ~std::size_t{15};
    if (p.objects_used + size > p.objects_size) return nullptr;
    void* at = reinterpret_cast<void*>(p.objects + p.objects_used);
    p.objects_used += size;
    return at;
}

std::int32_t real_direct_input8_create(std::uintptr_t, std::uint32_t, const Guid*, void** out, void*) {
    count_call("DirectInput8Create");
    // The tables must exist before an object can point at them, and this may be the first
    // DirectInput call.
    ensure_built();
    if (out == nullptr) return kDiErrNotAcquired;
    auto* object = static_cast<InterfaceObject*>(allocate_object(sizeof(InterfaceObject)));
    if (object == nullptr) return kDiErrNotAcquired;
    object->vtable = reinterpret_cast<void**>(pages().interface_vtable);
    *out = object;
    return kDiOk;
}

std::int32_t real_create_device(void*, const Guid* device, void** out, void*) {
    count_call("CreateDevice");
    if (device == nullptr || out == nullptr) return kDiErrNotAcquired;
    auto* object = static_cast<DeviceObject*>(allocate_object(sizeof(DeviceObject)));
    if (object == nullptr) return kDiErrNotAcquired;
    object->vtable = reinterpret_cast<void**>(pages().device_vtable);
    // The GUID is the device's only link to its data: later calls look up state and records by it.
    // An unknown GUID is accepted too and simply reads as idle.
    object->guid = *device;
    *out = object;
    return kDiOk;
}

std::int32_t real_get_device_state(void* self, std::uint32_t size, void* data) {
    count_call("GetDeviceState");
    if (self == nullptr || data == nullptr) return kDiErrNotAcquired;
    const Guid guid = static_cast<DeviceObject*>(self)->guid;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.device_state.find(guid);
    // Clearing the whole buffer first means a short or missing state reads as zeros: a request for
    // 256 bytes with 80 stored gets those 80 and 176 zeros.
    std::memset(data, 0, size);
    if (it != s.device_state.end()) std::memcpy(data, it->second.data(), std::min<std::size_t>(size, it->second.size()));
    return kDiOk;
}

// On entry *count is the room in records, on return the number taken, oldest first. With three
// queued and *count 2, two are delivered and one waits for the next call.
std::int32_t real_get_device_data(void* self, std::uint32_t, DeviceRecord* records, std::uint32_t* count,
                                  std::uint32_t) {
    count_call("GetDeviceData");
    if (self == nullptr || count == nullptr) return kDiErrNotAcquired;
    const Guid guid = static_cast<DeviceObject*>(self)->guid;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto& queue = s.device_records[guid];
    std::uint32_t n = 0;
    while (n < *count && !queue.empty()) {
        // A null buffer still drains the queue, so records can be discarded without being read.
        if (records != nullptr) records[n] = queue.front();
        queue.pop_front();
        ++n;
    }
    *count = n;
    return kDiOk;
}

// --- exports and their patchable entries -------------------------------------------------------
struct Export {
    std::uintptr_t module;
    std::string_view name;
    std::uintptr_t real;
    std::atomic<std::uintptr_t> entry;  // what a call runs now
    // Claimed when a detour is created, not when it is enabled; Devices::reset releases it.
    std::atomic<bool> detoured{false};
};

template <class Fn>
std::uintptr_t addr(Fn* fn) {
    return reinterpret_cast<std::uintptr_t>(fn);
}

// The table lives as long as the program and its elements never move, so a StandInDetour can keep
// a reference to its Export.
std::array<Export, 5>& exports() {
    static std::array<Export, 5> table{{
        {kUser32, "GetAsyncKeyState", addr(&real_get_async_key_state), addr(&real_get_async_key_state)},
        {kUser32, "GetKeyState", addr(&real_get_key_state), addr(&real_get_key_state)},
        {kUser32, "GetKeyboardState", addr(&real_get_keyboard_state), addr(&real_get_keyboard_state)},
        {kXInput, "XInputGetState", addr(&real_xinput_get_state), addr(&real_xinput_get_state)},
        {kDInput8, "DirectInput8Create", addr(&real_direct_input8_create), addr(&real_direct_input8_create)},
    }};
    return table;
}

Export& export_named(std::string_view name) {
    for (auto& e : exports()) {
        if (e.name == name) return e;
    }
    std::abort();  // a name of our own table
}

// Hooks one export by swapping its entry. The replacement can call trampoline() to reach the
// original function without coming back to itself.
class StandInDetour final : public FunctionDetour {
public:
    explicit StandInDetour(Export& e, std::uintptr_t replacement) : export_(e), replacement_(replacement) {}
    std::expected<void, std::string> enable() override {
        auto& s = state();
        std::string refusal;
        {
            std::lock_guard lock(s.mutex);
            if (auto it = s.refuse_enable.find(export_.name); it != s.refuse_enable.end()) {
                refusal = it->second;
                // A refusal is used up by the attempt it stops, so a second enable goes through.
                s.refuse_enable.erase(it);
            }
        }
        if (!refusal.empty()) return std::unexpected(refusal);
        export_.entry.store(replacement_);
        return {};
    }
    std::uintptr_t trampoline() const override { return export_.real; }

private:
    Export& export_;
    std::uintptr_t replacement_;
};

// The entry is loaded anew for each call, so a detour enabled between two calls already takes the
// second. Fn must match the export's signature, since the cast checks nothing.
template <class Fn>
Fn entry_of(std::string_view name) {
    return reinterpret_cast<Fn>(export_named(name).entry.load());
}

}  // namespace

// Names are compared exactly, including case. user32.dll is present at all times; the two input
// libraries follow their flags.
std::optional<std::uintptr_t> loaded_module(std::string_view file_name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (file_name == "user32.dll") return kUser32;
    if (file_name == "xinput1_4.dll" && s.xinput_loaded) return kXInput;
    if (file_name == "dinput8.dll" && s.dinput_loaded) return kDInput8;
    if (auto it = s.other_loaded.find(file_name); it != s.other_loaded.end()) return it->second;
    return std::nullopt;
}

// Returns real even while a detour is active, because create_detour finds the export by that
// address. Whether the module counts as loaded is not checked; that is loaded_module's answer.
std::optional<std::uintptr_t> export_address(std::uintptr_t module, std::string_view name) {
    for (auto& e : exports()) {
        if (e.module == module && e.name == name) return e.real;
    }
    return std::nullopt;
}

// The target must be an address as export_address returns it. The detour comes back not yet
// enabled, so calls keep reaching the real function until enable.
std::expected<std::unique_ptr<FunctionDetour>, std::string> create_detour(std::uintptr_t target,
                                                                          std::uintptr_t replacement) {
    auto& s = state();
    for (auto& e : exports()) {
        if (e.real != target) continue;
        {
            std::lock_guard lock(s.mutex);
            // Looked up before the export is claimed, so a refused attempt does not mark it as
            // hooked and a retry can succeed.
            if (auto it = s.refuse_detour.find(e.name); it != s.refuse_detour.end()) {
                std::string refusal = it->second;
                s.refuse_detour.erase(it);
                return std::unexpected(refusal);
            }
        }
        // exchange tests and claims in one step: of two simultaneous callers only one gets false
        // and goes on.
        if (e.detoured.exchange(true)) return std::unexpected(std::string("the function is already hooked"));
        return std::make_unique<StandInDetour>(e, replacement);
    }
    return std::unexpected(std::string("not a function the facility can patch"));
}

// Works on whole pages, as mprotect does. With 4096-byte pages, address 0x5FF8 and size 16 reach
// 0x6007, so the pages at 0x5000 and 0x6000 both change; size 0 counts as the page holding the
// address.
bool virtual_protect(std::uintptr_t address, std::size_t size, std::uint32_t protect, std::uint32_t* old_protect) {
    ensure_built();
    auto& p = pages();
    std::lock_guard lock(state().mutex);
    const std::uintptr_t first = address & ~(p.page - 1);
    const std::uintptr_t last = (address + (size == 0 ? 0 : size - 1)) & ~(p.page - 1);
    // The whole range is checked before anything changes, so one foreign page makes the call fail
    // with no page altered.
    for (std::uintptr_t at = first; at <= last; at += p.page) {
        if (!p.protection.contains(at)) return false;
    }
    // Only the first page's protection is reported, even when the range spans both tables.
    if (old_protect != nullptr) *old_protect = p.protection[first];
    if (::mprotect(reinterpret_cast<void*>(first), last - first + p.page, prot_bits(protect)) != 0) return false;
    // Recorded only after mprotect has succeeded, so the map keeps matching the real protection.
    for (std::uintptr_t at = first; at <= last; at += p.page) p.protection[at] = protect;
    return true;
}

namespace game {
std::int16_t get_async_key_state(std::int32_t key) { return entry_of<GetAsyncKeyStateFn>("GetAsyncKeyState")(key); }
std::int16_t get_key_state(std::int32_t key) { return entry_of<GetKeyStateFn>("GetKeyState")(key); }
std::int32_t get_keyboard_state(std::uint8_t* keys) { return entry_of<GetKeyboardStateFn>("GetKeyboardState")(keys); }
std::uint32_t xinput_get_state(std::uint32_t user_index, XInputState* out) {
    return entry_of<XInputGetStateFn>("XInputGetState")(user_index, out);
}
std::int32_t direct_input8_create(void** out) {
    static constexpr Guid kIidDirectInput8W{0xBF798031, 0x483A, 0x4DA2, {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}};
    return entry_of<DirectInput8CreateFn>("DirectInput8Create")(0, 0x0800, &kIidDirectInput8W, out, nullptr);
}
// The table is read from the object's first word on each call, so a patched slot takes effect at
// once. direct_input must come from a successful direct_input8_create that no reset has followed.
std::int32_t create_device(void* direct_input, const Guid& device, void** out) {
    auto** vtable = *static_cast<void***>(direct_input);
    return reinterpret_cast<CreateDeviceFn>(vtable[kCreateDeviceSlot])(direct_input, &device, out, nullptr);
}
std::int32_t get_device_state(void* device, std::uint32_t size, void* data) {
    auto** vtable = *static_cast<void***>(device);
    return reinterpret_cast<GetDeviceStateFn>(vtable[kGetDeviceStateSlot])(device, size, data);
}
std::int32_t get_device_data(void* device, DeviceRecord* records, std::uint32_t* count) {
    auto** vtable = *static_cast<void***>(device);
    return reinterpret_cast<GetDeviceDataFn>(vtable[kGetDeviceDataSlot])(device, sizeof(DeviceRecord), records,
                                                                         count, 0);
}
}  // namespace game

void Devices::set_key_down(std::int32_t key, bool down) {
    if (key < 0 || key > 255) return;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Compared with the old value before it is overwritten: only a change from up to down counts
    // as a press, so setting a held key down again leaves no new mark.
    if (down && !s.down[key]) s.pressed_since_async[key] = true;
    s.down[key] = down;
}

// An empty value unplugs the pad; that raises the packet number as well.
void Devices::set_pad(std::optional<XInputGamepad> pad) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.pad = pad;
    ++s.packet;
}

// Replaces the earlier bytes as a whole, and they stay in force until set again or reset, however
// often they are read.
void Devices::set_device_state(const Guid& guid, std::vector<std::uint8_t> bytes) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.device_state[guid] = std::move(bytes);
}

// Unlike the device state, a record is delivered once: get_device_data removes it from the queue.
void Devices::push_device_record(const Guid& guid, DeviceRecord record) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.device_records[guid].push_back(record);
}

void Devices::set_module_loaded(std::string_view file_name, bool loaded) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (file_name == "xinput1_4.dll") s.xinput_loaded = loaded;
    if (file_name == "dinput8.dll") s.dinput_loaded = loaded;
    // The three simulated modules have fixed handles and must not enter other_loaded. For
    // user32.dll this makes the call a no-op.
    if (file_name == "user32.dll" || file_name == "xinput1_4.dll" || file_name == "dinput8.dll") return;
    // Loading a name that is already present keeps its handle, as emplace does not overwrite. The
    // first such module gets 0x7ff8'0010'0000.
    if (!loaded) s.other_loaded.erase(std::string(file_name));
    else s.other_loaded.emplace(std::string(file_name), 0x7ff8'0000'0000 + 0x10'0000 * (s.other_loaded.size() + 1));
}

// Arms a refusal for the next create_detour on this export; setting it again before then replaces
// the text.
void Devices::refuse_detour_of(std::string_view name, std::string text) {
    std::lock_guard lock(state().mutex);
    state().refuse_detour[std::string(name)] = std::move(text);
}

// Stops the next enable, after create_detour has succeeded, so the two stages of hooking can be
// made to fail separately.
void Devices::refuse_enable_of(std::string_view name, std::string text) {
    std::lock_guard lock(state().mutex);
    state().refuse_enable[std::string(name)] = std::move(text);
}

// A function that was not called since the last reset has no entry and reads as 0.
std::size_t Devices::real_calls(std::string_view name) const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.real_calls.find(name);
    return it == s.real_calls.end() ? 0 : it->second;
}

void Devices::reset() {
    // Uses up the one-time build first. Otherwise the first DirectInput8Create after this reset
    // would trigger it and build the tables a second time.
    ensure_built();
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.down.fill(false);
        s.pressed_since_async.fill(false);
        s.pad.reset();
        s.packet = 0;
        s.device_state.clear();
        s.device_records.clear();
        s.xinput_loaded = true;
        s.dinput_loaded = true;
        s.other_loaded.clear();
        s.refuse_detour.clear();
        s.refuse_enable.clear();
        s.real_calls.clear();
    }
    // Runs after the state lock is released; the entries are atomics and do not depend on it.
    // Enabled hooks end here, and each export can be detoured again.
    for (auto& e : exports()) {
        e.entry.store(e.real);
        e.detoured.store(false);
    }
    build_direct_input();
}

// The Devices methods work on the shared State rather than on the object, so what is set here is
// what the simulated functions see.
Devices& devices() {
    static Devices d;
    return d;
}

}  // namespace platform::os::input
