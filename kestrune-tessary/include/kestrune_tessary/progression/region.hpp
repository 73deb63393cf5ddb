#pragma once
// Region locks in the game: the seed's region configuration, the built-in fallback for seeds
// without region tables, opening a region when its lock arrives (and again while the game did not
// take the writes), keeping the player out of sealed areas, and the warp hook's capital entry.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/fwd.hpp>

#include "kestrune_tessary/delivery/keyitems.hpp"
#include "ks_logic/progression/capital.hpp"
#include "ks_logic/progression/goal_gate.hpp"
#include "ks_logic/progression/region.hpp"

namespace ks_logic::slot_data {
class ClientFlagGuard;
}

namespace kestrune_tessary::region {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::region";

using ks_logic::region::AreaLockRange;
using ks_logic::region::BakedFallback;
using ks_logic::region::CapitalGate;
using ks_logic::region::GraceAttunement;
using ks_logic::region::NaturalKeyTrigger;
using ks_logic::region::RandomStartConfig;
using ks_logic::region::RegionLockConfig;

using ReceivedNames = keyitems::ReceivedNameSet;

// The event flag a kick sets, and the hub grace it warps to.
inline constexpr std::uint32_t kKickFlag = 76970;
inline constexpr std::uint32_t kHubGrace = 11102950;

// --- the player of one tick -----------------------------------------------------------------------

// While one is alive on this thread, the region steps share one lookup of the main player (taken
// when it opens) instead of each looking it up again; a warp the steps start forgets it, as the
// host takes the player away for the warp. Without one, every step looks the player up itself.
class TickPlayer {
public:
    TickPlayer();
    ~TickPlayer();
    TickPlayer(const TickPlayer&) = delete;
    TickPlayer& operator=(const TickPlayer&) = delete;
};
// The main player: the tick's lookup inside a TickPlayer, the host's own otherwise.
std::uintptr_t tick_main_player();
// The player's raw play region, read through tick_main_player().
std::optional<std::uint32_t> tick_play_region_id();
// Whether the host has a main player at all (its pointer need not be one that may be followed).
bool tick_player_present();

// --- configuration ------------------------------------------------------------------------------

// Reads the seed's region tables; resets the random start's transient state. Logs nothing: the
// guard (when given) collects the reserved-band flags it dropped, for the caller to log.
RegionLockConfig configure(const boost::json::value& slot, ks_logic::slot_data::ClientFlagGuard* guard = nullptr);
// The readers `configure` reads the region tables with: "regionOpenFlags" and "graceItems" (name ->
// flag), "lockRevealFlags" and "regionGraces" (name -> flags).
using ks_logic::region::parse_flag_table;
using ks_logic::region::parse_open_flag_table;

// --- the baked fallback -------------------------------------------------------------------------

BakedFallback sorted_lock_names(std::span<const std::string> item_names);
// Prepares (cold) the built-in regions of the seed's lock items.
void baked_fallback_prepare(RegionLockConfig& config, std::span<const std::string> item_names);
// Merges the prepared regions once one of their locks has been received; true when it armed now.
bool baked_fallback_arm(RegionLockConfig& config, const ReceivedNames& received);

// --- lock application ---------------------------------------------------------------------------

// True when this call set the region's open flag and it reads back set. The goal region's lock,
// while the goal gate holds its open flag, is the gate's to apply: the call leaves it alone.
bool apply_region_lock(const RegionLockConfig& config, std::string_view lock_name);
// The lock riders of a received item: only while its region is still closed.
std::vector<std::uint32_t> lock_item_open_flags(const RegionLockConfig& config, std::string_view item_name);
// Applies again every received lock whose open flag is still off, and relights its graces (the
// goal gate's lock aside).
void reconcile_received_locks(const RegionLockConfig& config, const ReceivedNames& received);

bool note_unlocked_once(const std::string& text);
void reset_unlock_notices();

// --- area locks ---------------------------------------------------------------------------------

// The player's map word (area in the top byte, block in the next), or nothing without a player.
std::optional<std::uint32_t> player_map_word();
// The folded play region of a player character: the id the seed's region tables are keyed by.
std::uint32_t folded_play_region_of(std::uintptr_t player);
// The same for the main player; nothing without one.
std::optional<std::uint32_t> folded_main_player_region();
// Keeps the player out of sealed areas; the notice of a kick, on the frame it happens.
std::optional<std::string> enforce_area_lock(const RegionLockConfig& config);

// --- the warp hook ------------------------------------------------------------------------------

// Called by the warp hook after each warp request: writes the capital flags the destination needs.
void capital_warp_intercept(std::uint32_t warp_argument);

// --- the capital reconciler -----------------------------------------------------------------------

// Reads the seed's capital keys (none: inert) and hands the release rows to the shop flags.
void configure_capital_reconciler(const boost::json::value& slot);
// Writes pre-burn, world-burn, burn (as planned), then reads them back; true when all took.
bool apply_capital_writes(const ks_logic::capital::CapitalConfig& config, const ks_logic::capital::CapitalWrites& writes);
// Every core tick: keeps the burn flags in step with the player's capital once the latch is set.
void capital_reconcile_tick();

// --- random start, natural keys, grace items and attunement ---------------------------------------

// Every frame with a region configuration: once, 5 s after the player was first seen, consumes
// the start trigger and warps a fresh character out of the start area; the notice on that frame.
std::optional<std::string> random_start_tick(const RegionLockConfig& config);
// Every frame in the world: blooms each region one of whose natural-key triggers holds.
void natural_keys_tick(const RegionLockConfig& config, const ReceivedNames& received);
// Lights the grace of every received grace item; the item names lit this frame.
std::vector<std::string> apply_grace_items(const RegionLockConfig& config, const ReceivedNames& received);
// Lights the bloom graces of every group touched enough; the group names that lit any.
std::vector<std::string> grace_attunement_tick(const RegionLockConfig& config);

namespace detail {
// The intercept's work, after the observer.
void capital_warp_apply(std::uint32_t warp_argument);
// The random start's done mark and first-seen time, cleared by each configure.
void reset_random_start();
// After a warp the steps started: the next step looks the player up again.
void forget_tick_player();
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Goal gate and goal approach

using ks_logic::goal_gate::GoalUnlockPolicy;

// The policy of the applied slot data (its line is logged with the other switches); clears the
// regions-seen and logged marks.
void set_goal_unlock_policy(GoalUnlockPolicy policy);
GoalUnlockPolicy goal_unlock_policy();

// Once per slot-data application: the goal region's open flag (when `found`), its lock name and
// whether the gate fails open without one.
void configure_goal_approach(bool found, std::uint32_t open_flag, std::optional<std::string> lock_name,
                             bool fail_open);

// Every frame while goal conditions exist. `regions_not_completed` is given under
// regions_completed only. Returns the notice for the connection log. With the generation of the
// received-name set `received` asks (core::received_name_generation), a gate that settled on the
// same inputs the tick before skips its pass.
std::optional<std::string> goal_gate_tick(const RegionLockConfig& config, std::span<const std::string> required_items,
                                          std::span<const std::string> great_rune_items,
                                          std::uint64_t great_runes_required,
                                          const ks_logic::goal_gate::ReceivedTest& received,
                                          const std::optional<std::vector<std::string>>& regions_not_completed,
                                          std::optional<std::uint64_t> received_generation = std::nullopt);

// The last status line; nothing when empty.
std::optional<std::string> goal_gate_status_text();
// The goal region's name: the lock name without " Lock"; nothing when there is none.
std::optional<std::string> goal_region_name();

// Tells the player once per visit of the goal area while required locks are missing.
std::optional<std::string> goal_approach_tick(const RegionLockConfig& config,
                                              std::span<const std::string> required_items,
                                              const ks_logic::goal_gate::ReceivedTest& received);

// A new load into the world: the gate writes, reads back and announces again.
void rearm_goal_gate();

namespace test_support {
// Runs `observer` inside every capital_warp_intercept call (empty: none).
void observe_capital_warp_intercept(std::function<void(std::uint32_t)> observer);
// The kick latch and the kick-watch memory as a new process has them.
void reset_area_watch();
// Back to an unconfigured gate.
void reset_goal_gate();
}  // namespace test_support

}  // namespace kestrune_tessary::region
