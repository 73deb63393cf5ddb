#pragma once
// The ability lock: abilities the seed (or the player, through "!ability", or the diagnostic
// environment variable) locks until their unlock items arrive. Every overlay frame the locked
// actions are masked off in the player's action block and their requests cleared; heal is kept
// locked through the trap module's flask block.
//
// The sets and the flag are one-byte atomics that both the task thread and the render thread
// read without the session lock; the unlock-item map sits behind a read-write lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "ks_logic/progression/ability_lock.hpp"

namespace kestrune_tessary::ability_lock {

using ks_logic::ability_lock::AbilitySet;
using UnlockItems = std::unordered_map<std::int64_t, AbilitySet>;

// Every ability locked by the seed, the environment or the command; the ones locked right now;
// and the configured flag (set once slot data or a lock command configured the set; while clear,
// the first frame after a reset reads the environment variable).
inline std::atomic<std::uint8_t> Configured{0};
inline std::atomic<std::uint8_t> Current{0};
inline std::atomic<bool> Changed{false};

// The action block under the main player: +0x190 -> +0x80.
inline constexpr std::uintptr_t kActionHolder = 0x190;
inline constexpr std::uintptr_t kActionBlock = 0x80;
inline constexpr std::uintptr_t kRequestA = 0x10;
inline constexpr std::uintptr_t kRequestB = 0x20;
inline constexpr std::uintptr_t kDisabledMask = 0x40;

inline constexpr std::uint64_t kBlockedLogEveryMs = 1500;
inline constexpr std::uint64_t kHealRenewEveryMs = 2000;

// Slot data: the unlock items (none when the key is absent or names nothing).
void configure(std::optional<UnlockItems> items);
// Slot data: the "locked_abilities" set; sets the configured flag.
void log_active(AbilitySet locked);
bool is_active();
// The ability bit the item unlocks; 0 for none.
AbilitySet is_locked(std::int64_t item_id);
// The core's pass over the received list: while unlock items are configured, current becomes
// configured minus what the received items unlock.
void apply_received(std::size_t length, const std::function<std::int64_t(std::size_t)>& id_at);
// Per-seed reset.
void reset();
// World entry: the heal lock is forced on its next renewal.
void force_heal_renewal();
// Every overlay frame.
void tick(std::uint64_t now_ms);

namespace test_support {
std::uint32_t blocked_presses();
// Replaces the trap module's heal renewal (empty: the trap module's own).
void set_heal_renewer(std::function<bool(bool force)> renewer);
// Back to a new process: no sets, the environment unread, no written bits, no log times.
void reset_process_state();
}  // namespace test_support

}  // namespace kestrune_tessary::ability_lock
