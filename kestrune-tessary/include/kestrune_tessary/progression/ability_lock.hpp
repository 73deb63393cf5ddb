#pragma once
// The ability lock's shared bytes: the abilities the seed (or the player, through "!ability")
// locks, the ones locked right now, and the flag that tells the lock's step the set changed.
// Other threads read them without the session lock, so they are one-byte atomics: bits are set
// and cleared with atomic OR and AND, whole values and the flag stored with release stores.

#include <atomic>
#include <cstdint>

namespace kestrune_tessary::ability_lock {

inline std::atomic<std::uint8_t> Configured{0};
inline std::atomic<std::uint8_t> Current{0};
inline std::atomic<bool> Changed{false};

}  // namespace kestrune_tessary::ability_lock
