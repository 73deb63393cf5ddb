#pragma once
// Traps fired on the player: queued from received trap items and TrapLink bounces on the task
// thread, fired from the overlay frame one at a time once the player can take them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ks_logic/gameplay/traps.hpp"

namespace kestrune_tessary::traps {

// TrapLink traps beyond this many waiting are dropped; item traps always queue.
inline constexpr std::size_t kTrapLinkQueueCap = 32;

// The TrapLink switch of the applied slot data.
void set_trap_link(bool on);
bool trap_link();

bool enqueue_from_item(std::string_view item_name, std::uint64_t now_ms);
bool enqueue_from_trap_link(std::string_view trap_name, std::string_view source, std::uint64_t now_ms);

// Once per overlay frame; the toast text of a trap that fired in this frame.
std::optional<std::string> tick(std::uint64_t now_ms);
// Fires one trap of any kind now, outside the queue (the trap probe's keys); its toast text when
// it fired.
std::optional<std::string> rune_thief(const ks_logic::traps::TrapKind& kind, std::uint64_t now_ms);

// The heal lock: SpEffect 20012082, its row rewritten so that flasks restore nothing for 20 s.
inline constexpr std::uint32_t kHealLockSpEffect = 20012082;
inline constexpr std::size_t kEffectDuration = 0x08;         // f32, seconds
inline constexpr std::size_t kFlaskHpCorrectRate = 0x170;    // f32
inline constexpr std::size_t kFlaskMpCorrectRate = 0x174;    // f32

// The No Flask effect on the player; with `renew` the lock is taken off and put on again and
// counts only once the host shows it with time left.
bool no_flask(bool renew);
// Keeps the heal lock on the player: renews it when it is missing or about to run out (always
// with `force`, right after a world entry).
bool renew_heal_lock(bool force);

// Opens a spawn burst: the first request at once, the rest one per overlay frame at least
// 250 ms apart, and a count of what stands 2 s after the last. False without a player.
bool spawn_enemy(const ks_logic::traps::SpawnTrap& trap, std::uint64_t now_ms);

// The fade of the blackout trap on all nine plates; false when `CSFade` is missing.
bool blackout(bool dark);

namespace test_support {
bool spawn_burst_open();
std::size_t queued();
void reset_process_state();
}

}  // namespace kestrune_tessary::traps
