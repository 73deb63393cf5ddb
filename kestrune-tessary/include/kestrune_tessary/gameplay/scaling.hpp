#pragma once
// Enemy scaling by region tier in the running game: the seed's configuration, the sweep that
// gives every enemy of the player's region the tier's rung of host SpEffects (or damps those
// above it), the runtime override of "!scaling", the overlay's status text, the area toast and
// the diagnostics of a sweep.
//
// Log target: "kestrune_tessary::scaling".

#include <boost/json/fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ks_logic/gameplay/scaling.hpp"

namespace kestrune_tessary::scaling {

// Once per connection, from the slot data: the configuration, the co-op difficulty, the override
// back to the seed, the shown area texts and the area-tier latch cleared.
void configure(const boost::json::value& slot);
// The "scaling_ceiling" feature: a configuration whose ceiling lies below the top tier.
bool ceiling_feature_armed();

// Once per core tick: a sweep when one is due, or the next share of the one under way; the area
// toast's text when there is one. A sweep's first frame decides its tier (and rewrites the rune
// rewards); the census then reads at most `kCensusSlice` characters a frame, the rung goes on at
// most `kApplySlice` characters a frame, and a last frame takes the phantoms and writes the lines.
// A warp, a region change, an override or a new configuration drops a sweep under way.
std::optional<std::string> tick();
inline constexpr std::size_t kCensusSlice = 512;
inline constexpr std::size_t kApplySlice = 256;

// Every warp (and a world entry): the settle wait starts again, the flap count is zeroed, the
// settle-release line re-armed and the rescale watch emptied.
void reset_on_warp();
// Every warp: the area texts already shown may show again.
void reset_on_warp_lines();

// "!scaling [seed|off|0..19]": the reply.
std::string console_command(std::string_view argument);
// The overlay's status line for a folded play region.
std::optional<std::string> overlay_status(std::int32_t region);

ks_logic::scaling::ScalingOverride current_override();

// A character's identity across sweeps (its two key words hashed), and one sweep's statistics.
using InstanceKey = ks_logic::scaling::InstanceKey;
using SweepStats = ks_logic::scaling::SweepStats;

// The host's area names, native tiers and exclusions (constant tables of host data; tests hand in
// their own rows). The spans must outlive their use.
struct HostTables {
    std::span<const ks_logic::scaling::NamedArea> areas;
    std::span<const ks_logic::scaling::NpcTierRow> native_tiers;
    std::span<const std::int32_t> excluded;
};

// What every character of one sweep reads.
struct SweepContext {
    bool area_tier_known = false;
    unsigned area_tier = 0;
    std::uint32_t player_key_low = 0;
    std::uint32_t player_key_high = 0;
    unsigned tier = 0;
    std::uint32_t target_rung = 0;
    bool sample = false;
    std::uint64_t now_ms = 0;
    HostTables tables;
};

// One character of the host's sets.
void apply_to_character(std::uintptr_t chr, std::uint8_t load_status, const SweepContext& context,
                        ks_logic::scaling::SweepStats& stats);

// The load statuses seen by the walks of the character sets (shared with the other features that
// walk them): unloaded, init, active, netinit, ready, unloading.
void count_load_status(std::uint8_t status);
std::array<std::uint32_t, 6> load_status_counts();
void zero_load_status_counts();

// Every piece of module state back to a fresh process (test support).
void reset_for_test();

namespace test_support {
// Whether a sweep has begun and not yet finished.
bool sweep_in_progress();
// Hands in other host tables (nothing: the built-in ones).
void set_host_tables(std::optional<HostTables> tables);
}  // namespace test_support

}  // namespace kestrune_tessary::scaling
