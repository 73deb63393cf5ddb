#pragma once
// Region sync in the game: the regions peers announce are queued and opened through the region
// locks, and the regions this world has open (and did not open because of a peer) are announced
// to the room at most every 120 seconds. The state lives for the process and is cleared only at
// a seed change.
//
// Log target: "kestrune_tessary::region_sync".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ks_logic/progression/region.hpp"
#include "ks_logic/progression/region_sync.hpp"
#include "ks_base/clock.hpp"

namespace kestrune_tessary::region_sync {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::region_sync";

using ks_logic::region_sync::AnnouncedSet;
using ks_logic::region_sync::InboundRecord;

// Peers are untrusted and the queue grows while the player is away: it holds at most this many
// entries, and a region name longer than this many bytes is never queued.
inline constexpr std::size_t kQueueLimit = 256;
inline constexpr std::size_t kRegionBytesLimit = 256;
inline constexpr auto kBroadcastWindow = std::chrono::seconds(120);

// The seed's switch, written by the slot-data application.
void set_enabled(bool on);
bool enabled();

void queue_inbound(InboundRecord record);
// Applies the queue; the status lines of the regions it opened.
std::vector<std::string> tick(const ks_logic::region::RegionLockConfig& config);
// The regions to announce now (often none); `now` is the monotonic clock's reading.
std::vector<std::string> broadcast_tick(const ks_logic::region::RegionLockConfig& config, ks_base::Clock::Monotonic now);
// The open regions of the lock table, as names without " Lock".
std::vector<std::string> collect_open_lock_names(const ks_logic::region::FlagTable& lock_table);
AnnouncedSet announced_names_snapshot();
void reset();

namespace test_support {
// How many entries wait.
std::size_t pending_count();
enum class Lock { queue, announced, timer };
// Leaves the lock poisoned, as a holder that unwound would.
void poison(Lock lock);
// Clears the poison, the state and the switch.
void reset_process_state();
}  // namespace test_support

}  // namespace kestrune_tessary::region_sync
