#pragma once
// The operating system's input functions as the game calls them: the keyboard and mouse state of
// user32.dll, the gamepad of xinput1_4.dll and the DirectInput interface of dinput8.dll, with the
// module and export lookup, the function-detour facility and the page protection a client needs to
// hook them.
//
// The stand-in keeps the state of the devices (what the player presses) and the game reads it only
// through these functions, each reached through its patchable entry, so a hook that is enabled sees
// every call the game makes, and a test sees exactly what the game would see.
//
//   auto& in = platform::os::input::devices();
//   in.set_key_down(65, true);
//   platform::os::input::game::get_async_key_state(65);   // what the game reads, through any hook
//
// DirectInput objects are laid out as COM objects: the first field of an interface points to its
// virtual table (an array of function pointers in read-only memory): `IDirectInput8` slot 3 is
// `CreateDevice`, `IDirectInputDevice8` slots 9 and 10 are `GetDeviceState` and `GetDeviceData`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::os::input {

// --- the functions' shapes ---------------------------------------------------------------------
using GetAsyncKeyStateFn = std::int16_t (*)(std::int32_t key);
using GetKeyStateFn = std::int16_t (*)(std::int32_t key);
// Fills 256 bytes; non-zero on success.
using GetKeyboardStateFn = std::int32_t (*)(std::uint8_t* keys);

struct XInputGamepad {
    std::uint16_t buttons = 0;
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;
    std::int16_t thumb_lx = 0;
    std::int16_t thumb_ly = 0;
    std::int16_t thumb_rx = 0;
    std::int16_t thumb_ry = 0;
};
static_assert(sizeof(XInputGamepad) == 12);
struct XInputState {
    std::uint32_t packet_number = 0;
    XInputGamepad gamepad;
};
static_assert(sizeof(XInputState) == 16);
// 0 on success; ERROR_DEVICE_NOT_CONNECTED when no pad is there.
using XInputGetStateFn = std::uint32_t (*)(std::uint32_t user_index, XInputState* state);
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);
inline constexpr Guid kGuidSysKeyboard{0x6F1D2B61, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr Guid kGuidSysMouse{0x6F1D2B60, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// Any other device the game may open (a gamepad through DirectInput).
inline constexpr Guid kGuidJoystick{0x6F1D2B70, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// HRESULT-like results: negative is failure.
inline constexpr std::int32_t kDiOk = 0;
inline constexpr std::int32_t kDiErrNotAcquired = -2147024866;  // 0x8007001E

using DirectInput8CreateFn = std::int32_t (*)(std::uintptr_t instance, std::uint32_t version, const Guid* interface_id,
                                              void** out, void* outer);
using CreateDeviceFn = std::int32_t (*)(void* self, const Guid* device, void** out, void* outer);
using GetDeviceStateFn = std::int32_t (*)(void* self, std::uint32_t size, void* data);
// One buffered input record of a DirectInput device.
struct DeviceRecord {
    std::uint32_t offset = 0;
    std::uint32_t data = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t sequence = 0;
    std::uintptr_t app_data = 0;
};
static_assert(sizeof(DeviceRecord) == 24);
using GetDeviceDataFn = std::int32_t (*)(void* self, std::uint32_t record_size, DeviceRecord* records,
                                         std::uint32_t* count, std::uint32_t flags);

inline constexpr std::size_t kCreateDeviceSlot = 3;
inline constexpr std::size_t kGetDeviceStateSlot = 9;
inline constexpr std::size_t kGetDeviceDataSlot = 10;

// --- module and export lookup (GetModuleHandleA / GetProcAddress) ------------------------------
// The module's handle only when it is already loaded in the process.
std::optional<std::uintptr_t> loaded_module(std::string_view file_name);
std::optional<std::uintptr_t> export_address(std::uintptr_t module, std::string_view name);

// --- the function-detour facility ---------------------------------------------------------------
// A detour of one exported function: created disabled; `enable` routes every call of the export to
// the replacement; `trampoline` runs the unpatched function.
class FunctionDetour {
public:
    virtual ~FunctionDetour() = default;
    virtual std::expected<void, std::string> enable() = 0;
    virtual std::uintptr_t trampoline() const = 0;
};
std::expected<std::unique_ptr<FunctionDetour>, std::string> create_detour(std::uintptr_t target,
                                                                          std::uintptr_t replacement);

// --- page protection (VirtualProtect) ------------------------------------------------------------
inline constexpr std::uint32_t kPageReadOnly = 0x02;
inline constexpr std::uint32_t kPageReadWrite = 0x04;
// Changes the protection of the pages holding [address, address + size); the previous protection
// of the first page goes to `old_protect`. False when the range is not memory the stand-in knows.
bool virtual_protect(std::uintptr_t address, std::size_t size, std::uint32_t protect, std::uint32_t* old_protect);

// --- what the game does -------------------------------------------------------------------------
// Each calls the function through its entry, as the game's own input code does.
namespace game {
std::int16_t get_async_key_state(std::int32_t key);
std::int16_t get_key_state(std::int32_t key);
std::int32_t get_keyboard_state(std::uint8_t* keys);
std::uint32_t xinput_get_state(std::uint32_t user_index, XInputState* state);
std::int32_t direct_input8_create(void** out);
// Through the interface's and the device's virtual tables.
std::int32_t create_device(void* direct_input, const Guid& device, void** out);
std::int32_t get_device_state(void* device, std::uint32_t size, void* data);
std::int32_t get_device_data(void* device, DeviceRecord* records, std::uint32_t* count);
}  // namespace game

// --- the devices (what the player does) and the stand-in's switches -----------------------------
class Devices {
public:
    // Key codes 0..255. Down keys read 0x8000 in GetAsyncKeyState (with bit 0 for a press since the
    // last call) and GetKeyState, and 0x80 in GetKeyboardState.
    void set_key_down(std::int32_t key, bool down);
    void set_pad(std::optional<XInputGamepad> pad);  // none: no pad connected
    // The bytes the next GetDeviceState of a device created for `guid` returns (its state size is
    // the size of these bytes), and the records its GetDeviceData hands out.
    void set_device_state(const Guid& guid, std::vector<std::uint8_t> state);
    void push_device_record(const Guid& guid, DeviceRecord record);

    // Whether xinput1_4.dll / dinput8.dll are loaded (user32.dll always is); any other name is a
    // module that is loaded only while set.
    void set_module_loaded(std::string_view file_name, bool loaded);
    // The next detour creation / enable for the export `name` fails with this text.
    void refuse_detour_of(std::string_view name, std::string text);
    void refuse_enable_of(std::string_view name, std::string text);
    // Which real functions ran, by export name, since the last reset.
    std::size_t real_calls(std::string_view name) const;

    // Everything back to a process that just started: no key down, no pad, modules loaded, no
    // detour, fresh DirectInput objects.
    void reset();
};
Devices& devices();

}  // namespace platform::os::input
