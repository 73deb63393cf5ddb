/*
 * Hides gamepad, keyboard and mouse input from the game while the overlay captures it, by standing
 * in for the system's input functions. install_hooks sets up five function detours, and the
 * reading hooks test the overlay's capture byte to either blank the answer or pass it on.
 * DirectInput needs two further steps: the creation hook patches CreateDevice in the interface's
 * vtable, and that hook notes the keyboard and mouse devices and patches the two device read
 * methods. The g_real_ slots carry the unpatched functions, and a slot must be filled before its
 * hook can run.
 */
#include "kestrune_tessary/host/input.hpp"

#include <atomic>
#include <cstring>
#include <memory>

#include "kestrune_tessary/host/install.hpp"
#include "platform/os/fault.hpp"
#include "shared/error_display.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::input {

namespace os_input = platform::os::input;

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::input";

// Bits of the capture byte, which can be combined: 0b110 hides keyboard and mouse and leaves the
// gamepad alone.
constexpr std::uint8_t kPadBit = 0b001;
constexpr std::uint8_t kKeyboardBit = 0b010;
constexpr std::uint8_t kMouseBit = 0b100;

// Any thread of the game may call a hook, and this may be the first time it runs the client's
// code: it gets the stack the fault handler runs on.
void input_hook_entered() { platform::os::ensure_alternate_signal_stack(); }

// Each hook loads the byte once per call.
std::uint8_t capture() { return shared::error_display::overlay_input_capture(); }

// The unpatched functions, in place before any hook can be reached.
std::atomic<std::uintptr_t> g_real_async{0};
std::atomic<std::uintptr_t> g_real_key_state{0};
std::atomic<std::uintptr_t> g_real_keyboard{0};
std::atomic<std::uintptr_t> g_real_xinput{0};
std::atomic<std::uintptr_t> g_real_di_create{0};
std::atomic<std::uintptr_t> g_real_create_device{0};
std::atomic<std::uintptr_t> g_real_get_device_state{0};
std::atomic<std::uintptr_t> g_real_get_device_data{0};

// Used only for comparing addresses in kind_of and not followed. A later device of the same kind
// replaces the earlier one.
std::atomic<void*> g_keyboard_device{nullptr};
std::atomic<void*> g_mouse_device{nullptr};
// Set by the first CreateDevice that succeeds, so the two device methods are swapped once.
std::atomic<bool> g_device_vtable_patched{false};
std::atomic<bool> g_untagged_warned{false};

// The detours live for the rest of the process (there is no unload path).
std::unique_ptr<os_input::FunctionDetour> g_detours[5];

template <class Fn>
Fn real(const std::atomic<std::uintptr_t>& slot) {
    // The acquire load pairs with the release store in install_one. There is no test for 0, so the
    // slot must be filled before a hook calls through it.
    return reinterpret_cast<Fn>(slot.load(std::memory_order_acquire));
}

template <class Fn>
std::uintptr_t address_of(Fn* fn) {
    return reinterpret_cast<std::uintptr_t>(fn);
}

bool same_guid(const os_input::Guid& a, const os_input::Guid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

// How one function hook reports its steps.
struct HookLines {
    std::string_view function;
    std::string_view module;
    // Each returns the log call for that outcome; an empty one drops it.
    void (*not_found)(std::string_view function);
    void (*create_failed)(std::string_view function, const std::string& error);
    void (*already)(std::string_view function);
    void (*enable_failed)(std::string_view function, const std::string& error);
    void (*hooked)(std::string_view function);
};

// Installs one detour, with `index` naming its place in g_detours. A failed step is reported
// through `lines`, where a null callback means silence, and ends this hook only.
void install_one(int index, const HookLines& lines, std::uintptr_t replacement, std::atomic<std::uintptr_t>& real_slot) {
    auto module = os_input::loaded_module(lines.module);
    // A module that isn't found and a missing export give the same empty target, so both are
    // reported as not_found.
    auto target = module ? os_input::export_address(*module, lines.function) : std::nullopt;
    if (!target) {
        if (lines.not_found) lines.not_found(lines.function);
        return;
    }
    // Checked before a detour is created, so a second install leaves the stored trampoline as it
    // is.
    if (g_detours[index]) {
        if (lines.already) lines.already(lines.function);
        return;
    }
    auto created = os_input::create_detour(*target, replacement);
    if (!created) {
        if (lines.create_failed) lines.create_failed(lines.function, created.error());
        return;
    }
    // Must come before enable(): another thread can enter the hook as soon as it is live, and
    // would otherwise call through an empty slot.
    real_slot.store((*created)->trampoline(), std::memory_order_release);
    if (auto enabled = (*created)->enable(); !enabled) {
        if (lines.enable_failed) lines.enable_failed(lines.function, enabled.error());
        return;
    }
    // The array takes the detour only once it is enabled, so after a failed enable the place stays
    // empty and a later install can try again.
    g_detours[index] = std::move(*created);
    if (lines.hooked) lines.hooked(lines.function);
}

// Once per process, whichever device was untagged.
void warn_untagged(void* device) {
    // The exchange tests and sets in one step, so two threads arriving together can't both log.
    if (g_untagged_warned.exchange(true)) return;
    ks_base::log::warn(kTarget,
                      "input: DirectInput device {:#x} was not tagged at CreateDevice; blocking it                      "
                      "under keyboard|mouse",
                      reinterpret_cast<std::uintptr_t>(device));
}

enum class DeviceKind { Keyboard, Mouse, Untagged };

DeviceKind kind_of(void* device) {
    // The null test matters because the stored devices start as null: without it a null device
    // would match as the keyboard.
    if (device != nullptr && device == g_keyboard_device.load()) return DeviceKind::Keyboard;
    if (device != nullptr && device == g_mouse_device.load()) return DeviceKind::Mouse;
    return DeviceKind::Untagged;
}

}  // namespace

// Key codes that stay visible to the game whatever the capture byte says. The two hides_ functions
// and mask_keyboard_state all ask here, so a change affects every keyboard hook except the
// DirectInput ones.
bool always_passes(std::int32_t key) {
    switch (key) {
        case 16: case 17: case 18: case 93:
        case 160: case 161: case 162: case 163: case 164: case 165:
            return true;
        default:
            return false;
    }
}

// Goes by the keyboard bit for every code, without the mouse button split that hides_key_state
// makes.
bool hides_async_key(std::uint8_t byte, std::int32_t key) { return (byte & kKeyboardBit) && !always_passes(key); }

// Codes 1, 2, 4, 5 and 6 follow the mouse bit and the rest the keyboard bit. With a byte of 0b100,
// key 1 is hidden and key 65 is not.
bool hides_key_state(std::uint8_t byte, std::int32_t key) {
    const bool mouse_button = key == 1 || key == 2 || key == 4 || key == 5 || key == 6;
    const std::uint8_t bit = mouse_button ? kMouseBit : kKeyboardBit;
    return (byte & bit) && !always_passes(key);
}

// `keys` must point to 256 writable bytes, one for each key code. Entries that always pass keep
// their real state.
void mask_keyboard_state(std::uint8_t* keys) {
    for (std::int32_t key = 0; key < 256; ++key) {
        if (!always_passes(key)) keys[key] = 0;
    }
}

std::int16_t hooked_get_async_key_state(std::int32_t key) {
    input_hook_entered();
    // Answering without the real call leaves the key's pressed-since-last-call state for later.
    if (hides_async_key(capture(), key)) return 0;
    return real<os_input::GetAsyncKeyStateFn>(g_real_async)(key);
}

std::int16_t hooked_get_key_state(std::int32_t key) {
    input_hook_entered();
    if (hides_key_state(capture(), key)) return 0;
    return real<os_input::GetKeyStateFn>(g_real_key_state)(key);
}

std::int32_t hooked_get_keyboard_state(std::uint8_t* keys) {
    input_hook_entered();
    // The real call has to come first, since it fills the array that is then masked. A failed call
    // leaves nothing to mask.
    const std::int32_t result = real<os_input::GetKeyboardStateFn>(g_real_keyboard)(keys);
    if (result != 0 && keys != nullptr && (capture() & kKeyboardBit)) mask_keyboard_state(keys);
    return result;
}

std::uint32_t hooked_xinput_get_state(std::uint32_t user_index, os_input::XInputState* state) {
    input_hook_entered();
    const std::uint32_t result = real<os_input::XInputGetStateFn>(g_real_xinput)(user_index, state);
    // Zero is XInput's success code. Only the gamepad part is blanked and the result stays a
    // success, so the pad still appears connected, with no buttons down and its sticks centred.
    if (result == 0 && state != nullptr && (capture() & kPadBit)) state->gamepad = os_input::XInputGamepad{};
    return result;
}

std::int32_t hooked_direct_input8_create(std::uintptr_t instance, std::uint32_t version,
                                         const os_input::Guid* interface_id, void** out, void* outer) {
    input_hook_entered();
    const std::int32_t result =
        real<os_input::DirectInput8CreateFn>(g_real_di_create)(instance, version, interface_id, out, outer);
    // Patches only while no real CreateDevice is recorded. A second swap on the same vtable would
    // find the hook itself in the slot, not the real function.
    if (result >= 0 && out != nullptr && *out != nullptr && g_real_create_device.load() == 0) {
        // A COM object begins with a pointer to its vtable, so the first word of the new object is
        // the table to patch.
        const auto vtable = reinterpret_cast<std::uintptr_t>(*static_cast<void**>(*out));
        detour::swap_vtable_slot(vtable, os_input::kCreateDeviceSlot, address_of(&hooked_create_device),
                                 g_real_create_device);
    }
    return result;
}

std::int32_t hooked_create_device(void* self, const os_input::Guid* device, void** out, void* outer) {
    input_hook_entered();
    const std::int32_t result = real<os_input::CreateDeviceFn>(g_real_create_device)(self, device, out, outer);
    // Negative results are failures, and without a device there is nothing to tag or patch.
    if (result < 0 || out == nullptr || *out == nullptr) return result;
    void* created = *out;
    // The device is recognised by the GUID the caller asked for. One requested under another GUID
    // stays untagged, and the read hooks then handle it by their fallback rules.
    if (device != nullptr && same_guid(*device, os_input::kGuidSysKeyboard)) g_keyboard_device.store(created);
    if (device != nullptr && same_guid(*device, os_input::kGuidSysMouse)) g_mouse_device.store(created);
    // A vtable is shared by objects of the same class, so one patch also covers other devices that
    // use this table, whichever kind was created first.
    if (!g_device_vtable_patched.exchange(true)) {
        const auto vtable = reinterpret_cast<std::uintptr_t>(*static_cast<void**>(created));
        detour::swap_vtable_slot(vtable, os_input::kGetDeviceStateSlot, address_of(&hooked_get_device_state),
                                 g_real_get_device_state);
        detour::swap_vtable_slot(vtable, os_input::kGetDeviceDataSlot, address_of(&hooked_get_device_data),
                                 g_real_get_device_data);
    }
    return result;
}

// Lets the real call fill the buffer, then blanks it if this device's kind is captured. The real
// result is returned either way, so the game sees a successful read with nothing pressed or moved.
std::int32_t hooked_get_device_state(void* self, std::uint32_t size, void* data) {
    input_hook_entered();
    const std::int32_t result = real<os_input::GetDeviceStateFn>(g_real_get_device_state)(self, size, data);
    if (result < 0 || data == nullptr) return result;
    const std::uint8_t byte = capture();
    bool hide = false;
    switch (kind_of(self)) {
        case DeviceKind::Keyboard: hide = byte & kKeyboardBit; break;
        case DeviceKind::Mouse: hide = byte & kMouseBit; break;
        case DeviceKind::Untagged:
            // A 256-byte state has one byte per key, so an untagged device asking for that size is
            // treated as a keyboard and not warned about. Other sizes are hidden under either bit:
            // with 0b100, a 256-byte read passes and a 20-byte read is blanked.
            if (size == 256) {
                hide = byte & kKeyboardBit;
            } else {
                warn_untagged(self);
                hide = byte & (kKeyboardBit | kMouseBit);
            }
            break;
    }
    // Clears the size the caller gave, which is the extent of its buffer.
    if (hide) std::memset(data, 0, size);
    return result;
}

// The buffered counterpart of hooked_get_device_state. The record size is no clue to the kind of
// device, so an untagged one is warned about and hidden under either bit.
std::int32_t hooked_get_device_data(void* self, std::uint32_t record_size, os_input::DeviceRecord* records,
                                    std::uint32_t* count, std::uint32_t flags) {
    input_hook_entered();
    const std::int32_t result =
        real<os_input::GetDeviceDataFn>(g_real_get_device_data)(self, record_size, records, count, flags);
    // Hiding works through the count, so without one there is nothing to change.
    if (result < 0 || count == nullptr) return result;
    const std::uint8_t byte = capture();
    bool hide = false;
    switch (kind_of(self)) {
        case DeviceKind::Keyboard: hide = byte & kKeyboardBit; break;
        case DeviceKind::Mouse: hide = byte & kMouseBit; break;
        case DeviceKind::Untagged:
            warn_untagged(self);
            hide = byte & (kKeyboardBit | kMouseBit);
            break;
    }
    // The records the real call took out of the device's buffer are dropped with the count.
    if (hide) *count = 0;
    return result;
}

// The five installs are independent, and a failure in one does not stop those after it. The
// numbers 0 to 4 index g_detours, so they must stay distinct and within its size of five.
void install_hooks() {
    using ks_base::log::error;
    using ks_base::log::info;
    using ks_base::log::warn;

    install_one(0,
                HookLines{
                    .function = "XInputGetState",
                    .module = "xinput1_4.dll",
                    .not_found = [](std::string_view) { warn(kTarget, "input: XInputGetState not found — gamepad won't block"); },
                    .create_failed = [](std::string_view, const std::string& e) { warn(kTarget, "input: XInputGetState hook failed: {}", e); },
                    .already = nullptr,
                    .enable_failed = [](std::string_view, const std::string& e) { warn(kTarget, "input: XInputGetState enable failed: {}", e); },
                    .hooked = [](std::string_view) { info(kTarget, "input: XInputGetState hooked (gamepad block)"); },
                },
                address_of(&hooked_xinput_get_state), g_real_xinput);
    // The keyboard-state hooks fail silently: the asynchronous hook below is the one the Tobbin
    // controls depend on, and it reports.
    install_one(1, HookLines{.function = "GetKeyboardState", .module = "user32.dll"},
                address_of(&hooked_get_keyboard_state), g_real_keyboard);
    install_one(2, HookLines{.function = "GetKeyState", .module = "user32.dll"}, address_of(&hooked_get_key_state),
                g_real_key_state);
    // The only install here that reports a repeated attempt, and it logs its failures as errors
    // where the others warn or stay silent.
    install_one(3,
                HookLines{
                    .function = "GetAsyncKeyState",
                    .module = "user32.dll",
                    .not_found = [](std::string_view) { error(kTarget, "input: GetAsyncKeyState not found; Tobbin controls may leak through the overlay"); },
                    .create_failed = [](std::string_view, const std::string& e) { error(kTarget, "input: GetAsyncKeyState hook failed: {}; Tobbin controls may leak through the overlay", e); },
                    .already = [](std::string_view) { error(kTarget, "input: GetAsyncKeyState hook installation attempted twice"); },
                    .enable_failed = [](std::string_view, const std::string& e) { error(kTarget, "input: GetAsyncKeyState enable failed: {}; Tobbin controls may leak through the overlay", e); },
                    .hooked = [](std::string_view) { info(kTarget, "input: GetAsyncKeyState hooked (Tobbin keyboard/mouse block)"); },
                },
                address_of(&hooked_get_async_key_state), g_real_async);
    // Only the creation function is detoured here. The device hooks follow when the game creates
    // its DirectInput objects through it, so a device made earlier is not tagged.
    install_one(4,
                HookLines{
                    .function = "DirectInput8Create",
                    .module = "dinput8.dll",
                    .not_found = [](std::string_view) { warn(kTarget, "input: DirectInput8Create not found — kbd/mouse won't block"); },
                    .create_failed = [](std::string_view, const std::string& e) { warn(kTarget, "input: DirectInput8Create hook failed: {}", e); },
                    .already = nullptr,
                    .enable_failed = [](std::string_view, const std::string& e) { warn(kTarget, "input: DirectInput8Create enable failed: {}", e); },
                    .hooked = [](std::string_view) { info(kTarget, "input: DirectInput8Create hooked (keyboard/mouse block)"); },
                },
                address_of(&hooked_direct_input8_create), g_real_di_create);
}

namespace test_support {
void reset_process_state() {
    // The detours are dropped before the slots are zeroed, because a hook that could still be
    // reached would call through an empty slot.
    for (auto& d : g_detours) d.reset();
    for (auto* slot : {&g_real_async, &g_real_key_state, &g_real_keyboard, &g_real_xinput, &g_real_di_create,
                       &g_real_create_device, &g_real_get_device_state, &g_real_get_device_data}) {
        slot->store(0);
    }
    g_keyboard_device.store(nullptr);
    g_mouse_device.store(nullptr);
    // Cleared along with the stored functions, so the next created device is patched again and
    // fills the two read slots.
    g_device_vtable_patched.store(false);
    g_untagged_warned.store(false);
}
}  // namespace test_support

}  // namespace kestrune_tessary::input
