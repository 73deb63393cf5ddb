#pragma once
// Enemy scaling by region tier, as pure rules: the ladder of host SpEffects, the seed's
// configuration and the region -> tier rule, the area texts, the classification of a character's
// SpEffects and the per-character decision, the damping bands, the rune-reward scaling, the
// runtime override's command texts, the instance key and the sweep's statistics and lines.

#include <boost/json/fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ks_logic::scaling {

// --- the ladder -----------------------------------------------------------------------------------

struct Rung {
    std::uint32_t speffect;
    float hp;
    float attack;
};

inline constexpr unsigned kTopTier = 19;

inline constexpr std::array<Rung, 20> kScalingTierLadder{{
    {7010, 1.141f, 1.096703f}, {7020, 1.281f, 1.202198f}, {7030, 1.656f, 1.494506f}, {7040, 1.813f, 1.494506f},
    {7050, 1.953f, 1.69011f},  {7060, 2.266f, 1.758242f}, {7070, 2.406f, 1.830769f}, {7080, 2.688f, 2.0f},
    {7090, 3.25f, 2.279121f},  {7100, 3.703f, 2.472527f}, {7110, 4.125f, 2.672528f}, {7120, 4.844f, 3.243956f},
    {7130, 5.484f, 3.243956f}, {7140, 6.563f, 3.52967f},  {7150, 6.688f, 3.584615f}, {7160, 6.875f, 3.63956f},
    {7170, 7.047f, 3.745055f}, {7180, 7.203f, 3.795605f}, {7190, 7.328f, 3.795605f}, {7200, 7.422f, 3.795605f},
}};

// The rung of a tier; tiers above the top read as the top.
const Rung& rung(unsigned tier);
// The tier of a ladder SpEffect id (7010, 7020 ... 7200 only).
std::optional<unsigned> ladder_tier(std::uint32_t speffect);

// --- configuration ----------------------------------------------------------------------------------

enum class ScalingGeometry : std::uint8_t { Geographic, Sphere };
std::string_view to_string(ScalingGeometry geometry);

struct RegionTargetRange {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    std::int32_t target = 0;
    bool operator==(const RegionTargetRange&) const = default;
};

struct ScalingConfig {
    std::map<std::int32_t, std::int32_t> region_targets;
    std::vector<RegionTargetRange> target_ranges;
    std::vector<std::uint32_t> dlc_region_buckets;
    ScalingGeometry geometry = ScalingGeometry::Geographic;
    unsigned floor_tier = 0;
    unsigned ceiling_tier = kTopTier;
    std::int32_t max_target = 0;

    // The band every rule works in: the ceiling at most the top, the floor at most the ceiling.
    unsigned effective_ceiling() const;
    unsigned effective_floor() const;
};

// "options"."completion_scaling" read as a flag (true or a non-zero integer).
bool scaling_requested(const boost::json::value& slot);
// The configuration, or nothing when scaling is off or no target source has an entry.
std::optional<ScalingConfig> parse_completion_scaling(const boost::json::value& slot);

// The HP multiplier of "/options/completion_scaling_floor" and "..._ceiling" as tiers.
unsigned floor_tier_for(double hp_multiplier);
unsigned ceiling_tier_for(double hp_multiplier);

std::optional<std::int32_t> region_target(const ScalingConfig& config, std::int32_t region);
std::optional<unsigned> region_tier(const ScalingConfig& config, std::int32_t region);
bool is_dlc_region(const ScalingConfig& config, std::int32_t region);

inline constexpr std::string_view kDisabledLine =
    "enemy-scaling: DISABLED for this seed (completion_scaling is off) -- every enemy keeps its vanilla scaling "
    "everywhere, and no further 'enemy-scaling:' line will appear in this log. Difficulty complaints on this seed "
    "are vanilla or another mod.";
inline constexpr std::string_view kNoTargetsLine =
    "completion_scaling requested but regionSphereTargets is empty -- enemy scaling left VANILLA";
std::string enabled_line(const ScalingConfig& config);

// --- area texts -----------------------------------------------------------------------------------

struct NamedArea {
    std::string_view name;
    std::span<const std::int32_t> regions;
};

// The host world's named areas (host map data this build does not carry: empty).
std::span<const NamedArea> named_scaling_areas();

std::optional<std::string_view> scaling_area_name(std::span<const NamedArea> areas, std::int32_t region);
std::optional<std::string_view> scaling_area_name(std::int32_t region);
// `floor` and `ceiling` are the effective band.
std::string area_status_text(std::optional<std::string_view> area, std::optional<unsigned> tier, unsigned floor,
                             unsigned ceiling);

// --- classification -----------------------------------------------------------------------------

enum class SpEffectClass : std::uint8_t { Rung, Band, Native, Other };

SpEffectClass classify_speffect(std::uint32_t id);
bool is_scaling_speffect(std::uint32_t id);
// The census's narrower test: 7000..7999 or 20007000..20007999.
bool in_census_range(std::uint32_t id);
// The native tier of a `NativeScalingEffects` id.
std::optional<unsigned> native_tier(std::uint32_t id);

// --- host data tables -----------------------------------------------------------------------------

struct NpcTierRow {
    std::int32_t npc_param_id;
    std::uint8_t tier;
};
struct AreaTierRow {
    std::int32_t region;
    std::uint8_t tier;
};

// The native tier of characters whose strength no native SpEffect carries (host data this build
// does not carry: empty), the characters never up-scaled on the area tier alone (the same), and
// the tier the host's own scaling gives each region.
std::span<const NpcTierRow> npc_native_tier_table();
std::span<const std::int32_t> area_scale_excluded_npcs();
std::span<const AreaTierRow> baked_area_tier_table();

std::optional<unsigned> npc_native_tier(std::span<const NpcTierRow> table, std::int32_t npc_param_id);
bool area_scale_excluded(std::span<const std::int32_t> table, std::int32_t npc_param_id);
std::optional<unsigned> baked_area_tier(std::span<const AreaTierRow> table, std::int32_t region);

// Every lookup of one sweep reads these.
struct NpcTables {
    std::span<const NpcTierRow> native_tiers;
    std::span<const std::int32_t> excluded;
};

// --- bands and decision -------------------------------------------------------------------------

struct BandRecord {
    std::size_t index = 0;
    float attack_band = 0;
    float hp_factor = 0;
    std::array<std::uint32_t, 4> speffects{};
    std::uint8_t count = 0;
    std::span<const std::uint32_t> ids() const { return {speffects.data(), count}; }
};

std::optional<BandRecord> band_for(unsigned native_tier, unsigned sweep_tier);

enum class Decision : std::uint8_t { Rerung, UpScale, DownScale, KeepBand, ClearBand, LeaveVanilla };
std::string_view to_string(Decision decision);

struct DecisionResult {
    Decision decision = Decision::LeaveVanilla;
    std::optional<BandRecord> band;
    // The native tier came from the area tier (the character is not in the native-tier table).
    bool on_area_tier = false;
};

DecisionResult decide(bool has_rung, bool has_band, std::int32_t npc_param_id, unsigned sweep_tier,
                      bool area_tier_known, unsigned area_tier, const NpcTables& tables);

// --- rune rewards ---------------------------------------------------------------------------------

unsigned rune_reward_native_tier(std::uint32_t reward);
std::uint32_t scale_rune_reward(std::uint32_t reward, unsigned tier);

// --- runtime override -----------------------------------------------------------------------------

struct ScalingOverride {
    enum class Kind : std::uint8_t { Seed, Paused, Forced };
    Kind kind = Kind::Seed;
    unsigned tier = 0;

    // -2 Seed, -1 Paused, else the tier.
    std::int32_t encode() const;
    static ScalingOverride decode(std::int32_t word);
    bool operator==(const ScalingOverride&) const = default;
};

struct CommandOutcome {
    // The override to store; nothing when the argument was empty (status) or not valid (usage).
    std::optional<ScalingOverride> set;
    bool usage = false;
};
// The argument of "!scaling" (trimmed here).
CommandOutcome parse_command(std::string_view argument);
std::string usage_line();
std::string override_status_text(ScalingOverride value);
// The overlay's words for Paused and Forced (nothing for Seed).
std::optional<std::string> overlay_override_text(ScalingOverride value);

// --- instance key ---------------------------------------------------------------------------------

// SipHash-1-3 under the all-zero key.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);

struct InstanceKey {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    // The two words, low half first, little-endian, hashed.
    std::uint64_t hash() const;
    bool operator==(const InstanceKey&) const = default;
};

// --- the sweep's statistics ---------------------------------------------------------------------

std::string_view load_status_name(std::uint8_t status);

class CappedIdSet {
public:
    static constexpr std::size_t kShown = 12;
    void insert(std::uint32_t id);
    std::size_t distinct() const { return all_.size(); }
    bool cut() const { return all_.size() > shown_.size(); }
    bool empty() const { return all_.empty(); }
    // "[a, b, +n more of m distinct]" or "[a, b]".
    std::string text() const;
    // Every distinct id, ascending.
    std::string full_text() const;

private:
    std::unordered_set<std::uint32_t> all_;
    std::vector<std::uint32_t> shown_;
};

struct Sample {
    std::uint8_t load_status = 0;
    std::uint64_t instance_key = 0;
    std::int32_t npc_param_id = 0;
    std::uint32_t npc_id = 0;
    std::int32_t hp = 0;
    std::int32_t max_hp = 0;
    std::vector<std::uint32_t> carried;
};

struct SweepStats {
    static constexpr std::size_t kSampleCap = 24;
    static constexpr std::size_t kPairCap = 12;

    std::uint32_t rescaled = 0;
    std::uint32_t rescaled_unloaded = 0;
    std::uint32_t down_scaled = 0;
    std::uint32_t settled = 0;
    std::uint32_t kept = 0;
    std::uint32_t area_down = 0;
    std::uint32_t cleared = 0;
    std::uint32_t unrunged = 0;
    std::uint32_t left_vanilla = 0;
    std::uint32_t up_scaled_native = 0;
    std::uint32_t recompute_confirmed = 0;
    std::uint32_t recompute_failed_loaded = 0;
    std::uint32_t other_in_range = 0;
    std::uint32_t band_only = 0;
    std::uint32_t band_rung = 0;
    std::uint32_t residue = 0;
    std::uint32_t area_placed = 0;
    std::array<std::uint32_t, 20> census{};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> band_rung_pairs;
    std::vector<std::pair<unsigned, unsigned>> band_vs_table;
    std::vector<Sample> samples;

    CappedIdSet area_down_set;
    CappedIdSet left_vanilla_set;
    CappedIdSet recompute_failed_set;
    CappedIdSet unrunged_set;
    CappedIdSet area_moved_set;
    CappedIdSet other_in_range_set;

    std::uint32_t census_total() const;
    // The first tier whose running census sum exceeds half the total, with at least 8 counted.
    std::optional<unsigned> census_median() const;
};

// Adds with saturation at the counter's top.
inline void bump(std::uint32_t& counter) {
    if (counter != UINT32_MAX) ++counter;
}

// What the summary line shows beside the statistics.
struct SummaryFacts {
    std::int32_t region = 0;
    unsigned tier = 0;
    std::optional<std::int32_t> sphere_target;
    std::int32_t max_target = 0;
    bool dlc_region = false;
    std::size_t watch_entries = 0;
    std::size_t watch_stale = 0;
    std::uint32_t watch_cap_dropped = 0;
    std::optional<unsigned> area_tier;
    std::string_view area_source;
};

std::string summary_line(const SweepStats& stats, const SummaryFacts& facts);
std::string samples_line(std::int32_t region, std::uint32_t target_rung, const std::vector<Sample>& samples);
// The ids-probe lines for the sets whose shown ids were cut.
std::vector<std::string> ids_probe_lines(const SweepStats& stats, std::int32_t region);

std::string unscaled_region_line(std::int32_t region);
std::string interval_line(unsigned from, unsigned to);
// The next repeat interval: doubled up to 240 when quiet, else 30.
unsigned next_interval(unsigned interval, bool quiet);

// The sweep's fingerprint over (character address, load status) of every non-empty entry.
class Fingerprint {
public:
    void add(std::uint64_t address, std::uint8_t load_status);
    std::uint64_t value() const { return h_ ^ count_; }

private:
    std::uint64_t h_ = 0xcbf29ce484222325ULL;
    std::uint64_t count_ = 0;
};

}  // namespace ks_logic::scaling

namespace ks_logic::rescale_watch {

struct Entry {
    std::uint64_t key = 0;
    std::uint64_t recorded = 0;  // its number in the order of recording
    std::uint64_t applied_ms = 0;
    std::int32_t npc_param_id = 0;
    std::int32_t max_hp_before = 0;
    bool reported = false;
};

// Looked up once per character of every sweep: entries by key, and their order of recording
// (oldest first) for the cap.
struct RescaleWatch {
    static constexpr std::size_t kCap = 512;
    std::unordered_map<std::uint64_t, Entry> entries;
    std::map<std::uint64_t, std::uint64_t> order;  // recording number -> key
    std::uint64_t next = 0;
    std::uint32_t cap_dropped = 0;
};

enum class Outcome : std::uint8_t { None, Confirmed, Unloaded, FailedWhileLoaded };

struct CheckResult {
    Outcome outcome = Outcome::None;
    // The line to log (Unloaded at info, FailedWhileLoaded at warn); empty otherwise.
    std::string text;
};

void record(RescaleWatch& watch, std::uint64_t key, std::uint64_t now_ms, std::int32_t npc_param_id,
            std::int32_t max_hp_before);
CheckResult check(RescaleWatch& watch, std::uint64_t key, std::int32_t max_hp, bool loaded, std::uint64_t now_ms,
                  std::string_view status_name);

struct Summary {
    std::size_t entries = 0;
    std::size_t stale = 0;
    std::uint32_t cap_dropped = 0;
};
Summary summary(const RescaleWatch& watch, std::uint64_t now_ms);
void clear(RescaleWatch& watch);

std::string recompute_summary(Outcome outcome, std::uint64_t key, std::int32_t npc_param_id, std::int32_t max_hp,
                              std::int32_t recorded, std::uint64_t elapsed_ms, std::string_view status_name);

}  // namespace ks_logic::rescale_watch
