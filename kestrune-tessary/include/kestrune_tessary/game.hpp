#pragma once
// Game-access operations on the host's singletons, and the registration of the client's per-frame
// task with the host's task system.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "shared/core.hpp"

namespace kestrune_tessary::game {

// Offsets into host records.
inline constexpr std::uintptr_t kWorldChrManMainPlayer = 0x1E508;

// True when `WorldChrMan` exists and its main player pointer is not null.
bool player_present();

// The pause before the next lookup attempt: the smaller of 50 ms and what is left to the 30 s
// deadline, or nothing once the deadline has been reached.
std::optional<std::chrono::nanoseconds> retry_wait(std::chrono::nanoseconds elapsed);

// The fatal-error text of a registration that gave up.
std::string tasks_not_registered_text(std::uint64_t attempts, double seconds, std::string_view last_error);

// Looks `CSTask` up (retrying for up to 30 s) and registers the per-frame task holding `handle`
// in task group 0. On failure the handle is released and the error is the text above.
std::expected<void, std::string> register_frame_task(shared::CoreHandle handle);

}  // namespace kestrune_tessary::game
