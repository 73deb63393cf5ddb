#pragma once
// Input isolation: while the overlay holds the keyboard, the mouse or the gamepad, the game's own
// reads of those devices come back empty. The client never touches the game's input code: it hooks
// the system's input functions the game reads through, and each hook hides what the overlay's
// capture byte says the overlay has taken.

#include <cstdint>

#include "platform/os/input.hpp"

namespace kestrune_tessary::input {

// Installs the five function hooks once per process, from the library entry on the loading thread.
// Each failure is logged and leaves that hook out; never stops start-up.
void install_hooks();

// The hooks, each with the shape of the function it replaces.
std::int16_t hooked_get_async_key_state(std::int32_t key);
std::int16_t hooked_get_key_state(std::int32_t key);
std::int32_t hooked_get_keyboard_state(std::uint8_t* keys);
std::uint32_t hooked_xinput_get_state(std::uint32_t user_index, platform::os::input::XInputState* state);
std::int32_t hooked_direct_input8_create(std::uintptr_t instance, std::uint32_t version,
                                         const platform::os::input::Guid* interface_id, void** out, void* outer);
std::int32_t hooked_create_device(void* self, const platform::os::input::Guid* device, void** out, void* outer);
std::int32_t hooked_get_device_state(void* self, std::uint32_t size, void* data);
std::int32_t hooked_get_device_data(void* self, std::uint32_t record_size, platform::os::input::DeviceRecord* records,
                                    std::uint32_t* count, std::uint32_t flags);

// The decisions, pure: (capture byte, key code) -> whether the hook answers 0 itself.
bool always_passes(std::int32_t key);
bool hides_async_key(std::uint8_t capture, std::int32_t key);
bool hides_key_state(std::uint8_t capture, std::int32_t key);
// Zeroes the keyboard array but the bytes of the keys that always pass.
void mask_keyboard_state(std::uint8_t* keys);

namespace test_support {
// The hooks, saved functions, device tags and once-flags back to a process that just started.
void reset_process_state();
}  // namespace test_support

}  // namespace kestrune_tessary::input
