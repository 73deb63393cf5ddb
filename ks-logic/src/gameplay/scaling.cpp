/*
 * Turns slot options into a scaling configuration, maps each region to a tier of the ladder, and
 * decides for one enemy whether to scale it up, scale it down or leave it.
 * parse_completion_scaling comes first, region_tier reads its result, and decide takes the tier
 * together with the enemy's native tier. Further functions scale rune rewards, handle the runtime
 * override and word the log lines of a sweep. The rescale_watch part follows each scaled enemy
 * until its max HP changes. State lives with the caller, in the config, the statistics, the
 * fingerprint and the watch.
 */
#include "ks_logic/gameplay/scaling.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "ks_logic/core/options.hpp"

namespace ks_logic::scaling {

namespace json = boost::json;

namespace {

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

// An integer JSON value as a signed 64-bit number (an unsigned one past that range is not).
std::optional<std::int64_t> as_i64(const json::value& v) {
    if (v.is_int64()) return v.as_int64();
    if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v.as_uint64());
    }
    return std::nullopt;
}

std::optional<std::int32_t> as_i32(const json::value& v) {
    const auto n = as_i64(v);
    // Out-of-range numbers are dropped rather than wrapped, so 2147483648 yields no value instead
    // of a negative one.
    if (!n || *n < kI32Min || *n > kI32Max) return std::nullopt;
    return static_cast<std::int32_t>(*n);
}

// Takes a pointer so that the result of a failed key lookup can be passed straight in; null and
// non-numeric values both give no value.
std::optional<double> as_number(const json::value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_double()) return v->as_double();
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
    return std::nullopt;
}

const json::value* top(const json::value& slot, std::string_view key) {
    const auto* obj = slot.if_object();
    return obj ? obj->if_contains(key) : nullptr;
}

// Looks one level deeper than top, inside the "options" object. A missing or non-object level
// yields null instead of an error.
const json::value* option(const json::value& slot, std::string_view key) {
    const auto* options = top(slot, "options");
    const auto* obj = options ? options->if_object() : nullptr;
    return obj ? obj->if_contains(key) : nullptr;
}

// A decimal key: an optional sign, then digits only, within i32.
std::optional<std::int32_t> parse_region_key(std::string_view key) {
    std::string_view digits = key;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // The value 2147483648 passes here because a minus sign may still turn it into the lowest
        // i32. Stopping just above that also keeps a long key from overflowing the sum.
        if (value > kI32Max + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < kI32Min || value > kI32Max) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Folds only the ASCII letters A to Z, so the comparison does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Native SpEffects with a known HP multiplier.
struct NativeRow {
    std::uint32_t id;
    float hp;
};

// Entry i belongs to the id that lies 10 * i above either base used in native_hp, so the two id
// runs share these sixteen values.
constexpr float kExpansionNativeHp[16] = {1.0981221f, 1.0839258f, 1.0779487f, 1.0781562f, 1.0782156f, 1.0768288f,
                                          1.0770154f, 1.0771002f, 1.0693364f, 1.0541972f, 1.0456709f, 1.0388143f,
                                          1.0313383f, 1.0206945f, 1.017251f,  1.01f};

std::optional<float> native_hp(std::uint32_t id) {
    switch (id) {
        case 7400: return 3.434f;
        case 7410: return 3.122f;
        case 7420: return 2.857f;
        case 7430: return 2.355f;
        case 7440: return 2.146f;
        case 7450: return 2.099f;
        case 7460: return 1.845f;
        case 7470: return 1.523f;
        case 7480: return 1.479f;
        case 7490: return 1.461f;
        case 7500: return 1.296f;
        case 7510: return 1.253f;
        case 7520: return 1.264f;
        case 7530: return 1.191f;
        case 7540: return 1.008f;
        case 7550:
        case 7570: return 1.001f;
        case 7560: return 1.015f;
        default: break;
    }
    if (id >= 7580 && id <= 7680 && id % 10 == 0) return 1.015f;
    // Each run covers the base to base + 150 in steps of ten. For example, 20007430 gives index 3
    // and 1.0781562. Widening the run without adding table entries would read past the end.
    for (std::uint32_t base : {20007400u, 20007600u}) {
        if (id >= base && id <= base + 150 && (id - base) % 10 == 0) return kExpansionNativeHp[(id - base) / 10];
    }
    return std::nullopt;
}

// Separates the known native ids from the others in the same thousand, which classify_speffect
// counts as rungs.
bool expansion_native(std::uint32_t id) { return id >= 20007000 && id <= 20007999 && native_hp(id).has_value(); }

// Takes the first tier whose HP factor reaches the given one, and the top tier when none does.
// Both the configured floor and the native tier of an effect are found this way.
unsigned lowest_tier_at_least(float hp) {
    for (unsigned t = 0; t <= kTopTier; ++t) {
        if (kScalingTierLadder[t].hp >= hp) return t;
    }
    return kTopTier;
}

// The attack factor of a row is the product over its ids: 20018008 alone gives 0.7, 20018002 alone
// gives 0.3, and the row with both gives 0.21. A change to one factor therefore touches each row
// that carries that id.
constexpr std::array<BandRecord, 10> kBands{{
    {0, 0.7f, 1.0f, {20018008}, 1},
    {1, 0.7f, 0.25f, {20018004, 20018008}, 2},
    {2, 0.45f, 0.75f, {20018004, 20018027}, 2},
    {3, 0.315f, 0.75f, {20018004, 20018008, 20018027}, 3},
    {4, 0.3f, 1.0f, {20018002}, 1},
    {5, 0.3f, 0.25f, {20018002, 20018004}, 2},
    {6, 0.21f, 1.0f, {20018002, 20018008}, 2},
    {7, 0.21f, 0.25f, {20018002, 20018004, 20018008}, 3},
    {8, 0.135f, 0.75f, {20018002, 20018004, 20018027}, 3},
    {9, 0.0945f, 0.75f, {20018002, 20018004, 20018008, 20018027}, 4},
}};

// Must run from high to low, since band_for takes the first one that fits. The literals must equal
// those in kBands, because the two are compared as floats for exact equality.
constexpr float kAttackBands[] = {0.7f, 0.45f, 0.315f, 0.3f, 0.21f, 0.135f, 0.0945f};

// Must stay in ascending order of region, because baked_area_tier finds its row by binary search.
constexpr AreaTierRow kBakedAreaTiers[] = {
    {10000, 2},  {11000, 9},  {11050, 14}, {12010, 10}, {12020, 8},  {12030, 10}, {12050, 16}, {12070, 8},
    {13000, 13}, {14000, 5},  {15000, 18}, {16000, 10}, {18000, 5},  {20000, 1},  {20010, 14}, {21000, 8},
    {21010, 10}, {21020, 8},  {22000, 8},  {25000, 14}, {30000, 1},  {30010, 1},  {30020, 0},  {30030, 5},
    {30040, 0},  {30050, 5},  {30060, 5},  {30070, 8},  {30080, 7},  {30090, 8},  {30100, 8},  {30110, 0},
    {30120, 7},  {30130, 8},  {30140, 6},  {30150, 6},  {30160, 14}, {30170, 11}, {30180, 11}, {30190, 15},
    {30200, 15}, {31010, 1},  {31020, 1},  {31030, 0},  {31040, 5},  {31050, 5},  {31060, 5},  {31070, 8},
    {31090, 8},  {31100, 14}, {31110, 6},  {31120, 15}, {31150, 0},  {31170, 0},  {31180, 7},  {31190, 7},
    {31200, 6},  {31210, 6},  {31220, 11}, {32000, 1},  {32010, 0},  {32020, 5},  {32040, 7},  {32050, 7},
    {32070, 6},  {32080, 6},  {32110, 15}, {34110, 9},  {34120, 8},  {34140, 11}, {35000, 12}, {39200, 6},
    {40000, 3},  {40010, 6},  {40020, 9},  {41000, 0},  {41010, 5},  {41020, 6},  {42000, 3},  {42010, 5},
    {42020, 5},  {42030, 6},  {43000, 5},  {43010, 3},  {61000, 0},  {61010, 0},  {61020, 1},  {62000, 5},
    {62010, 5},  {62020, 12}, {63000, 7},  {63010, 8},  {63020, 8},  {64000, 6},  {64010, 6},  {64020, 14},
    {65000, 11}, {65010, 11}, {65020, 11}, {65030, 15}, {68000, 0},  {68100, 3},  {68200, 5},  {68300, 4},
    {68400, 6},  {68410, 6},  {68500, 14}, {68600, 13}, {69000, 5},  {69010, 6},  {69020, 5},  {69030, 5},
    {69300, 11}, {69400, 11}, {69410, 11},
};
// Catches a row lost or added by accident; change the number together with the table.
static_assert(std::size(kBakedAreaTiers) == 115);

// Upper bounds (inclusive) of the reward values of each native tier.
struct RewardBand {
    std::uint32_t upto;
    unsigned tier;
};
// Ascending, because the first bound that is not exceeded wins: 119 is tier 2 and 120 is already
// tier 5. Tiers 3, 4 and 13 have no band of their own, and a reward above 2101 counts as the top
// tier.
constexpr RewardBand kRewardBands[] = {{57, 0},   {82, 1},   {119, 2},   {155, 5},   {245, 6},
                                       {332, 7},  {439, 8},  {550, 9},   {662, 10},  {798, 11},
                                       {1022, 12}, {1412, 14}, {1783, 15}, {2101, 16}};

std::string join_ids(const std::vector<std::uint32_t>& ids) { return fmt::format("{}", fmt::join(ids, ", ")); }

template <class A, class B>
std::string pairs_text(const std::vector<std::pair<A, B>>& pairs) {
    std::string out = "[";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {})", pairs[i].first, pairs[i].second);
    }
    out += "]";
    return out;
}

}  // namespace

// --- the ladder -----------------------------------------------------------------------------------

const Rung& rung(unsigned tier) { return kScalingTierLadder[std::min(tier, kTopTier)]; }

std::optional<unsigned> ladder_tier(std::uint32_t speffect) {
    // Rungs lie ten apart, so 7010 is tier 0, 7200 is tier 19, and an id in between such as 7015
    // is no rung.
    if (speffect < 7010 || speffect > 7200 || speffect % 10 != 0) return std::nullopt;
    return (speffect - 7010) / 10;
}

// --- configuration ----------------------------------------------------------------------------------

std::string_view to_string(ScalingGeometry geometry) {
    return geometry == ScalingGeometry::Sphere ? "Sphere" : "Geographic";
}

unsigned ScalingConfig::effective_ceiling() const { return std::min(ceiling_tier, kTopTier); }
// A floor above the ceiling is pulled down to it. region_tier relies on this when it subtracts the
// two as unsigned numbers.
unsigned ScalingConfig::effective_floor() const { return std::min(floor_tier, effective_ceiling()); }

bool scaling_requested(const json::value& slot) { return options::read_flag(slot, "completion_scaling"); }

unsigned floor_tier_for(double hp_multiplier) { return lowest_tier_at_least(static_cast<float>(hp_multiplier)); }

// The mirror image of the floor: the highest tier whose HP factor does not exceed the given one,
// or tier 0 if even the lowest does.
unsigned ceiling_tier_for(double hp_multiplier) {
    const auto hp = static_cast<float>(hp_multiplier);
    // Testing before the decrement lets the unsigned counter visit tier 0 and then stop without
    // wrapping.
    for (unsigned t = kTopTier + 1; t-- > 0;) {
        if (kScalingTierLadder[t].hp <= hp) return t;
    }
    return 0;
}

// Returns nothing when the option is off or when no usable target is left. Malformed entries are
// skipped one by one, so a bad key or row does not discard the others.
std::optional<ScalingConfig> parse_completion_scaling(const json::value& slot) {
    if (!scaling_requested(slot)) return std::nullopt;
    ScalingConfig config;
    if (const auto* targets = top(slot, "regionSphereTargets"); targets && targets->is_object()) {
        for (const auto& member : targets->get_object()) {
            const auto key = parse_region_key(std::string_view(member.key()));
            const auto value = as_i32(member.value());
            if (key && value) config.region_targets[*key] = *value;
        }
    }
    if (const auto* ranges = top(slot, "regionSphereTargetRanges"); ranges && ranges->is_array()) {
        for (const auto& row : ranges->get_array()) {
            const auto* cells = row.if_array();
            // A row must be exactly low bound, high bound and target; the bounds are inclusive in
            // region_target.
            if (cells == nullptr || cells->size() != 3) continue;
            const auto lo = as_i32((*cells)[0]);
            const auto hi = as_i32((*cells)[1]);
            const auto target = as_i32((*cells)[2]);
            if (lo && hi && target) config.target_ranges.push_back({*lo, *hi, *target});
        }
    }
    if (config.region_targets.empty() && config.target_ranges.empty()) return std::nullopt;
    if (const auto* buckets = top(slot, "dlcRegionBuckets"); buckets && buckets->is_array()) {
        for (const auto& id : buckets->get_array()) {
            const auto n = as_i64(id);
            // The check comes before the cast, so a negative or too large bucket is dropped rather
            // than wrapped into some other region's id.
            if (n && *n >= 0 && *n <= std::numeric_limits<std::uint32_t>::max()) {
                config.dlc_region_buckets.push_back(static_cast<std::uint32_t>(*n));
            }
        }
    }
    if (const auto* basis = top(slot, "completionScalingBasis")) {
        const auto n = as_i64(*basis);
        // Both the number 1 and the string "sphere" select the sphere; other values mean
        // geographic. Without the key the config keeps its default.
        const bool sphere = (n && *n == 1) || (basis->is_string() && basis->get_string() == "sphere");
        config.geometry = sphere ? ScalingGeometry::Sphere : ScalingGeometry::Geographic;
    }
    const auto floor = as_number(option(slot, "completion_scaling_floor"));
    const auto ceiling = as_number(option(slot, "completion_scaling_ceiling"));
    // A missing floor means tier 0 and a missing ceiling means the top tier, so by default the
    // full ladder is in use.
    config.floor_tier = floor ? floor_tier_for(*floor) : 0;
    config.ceiling_tier = ceiling ? ceiling_tier_for(*ceiling) : kTopTier;
    // The first target replaces the default instead of being compared with it, so a list of only
    // negative targets keeps its true maximum. The flag carries over into the second loop so that
    // both sources share one maximum.
    bool first = true;
    for (const auto& [region, target] : config.region_targets) {
        config.max_target = first ? target : std::max(config.max_target, target);
        first = false;
    }
    for (const auto& range : config.target_ranges) {
        config.max_target = first ? range.target : std::max(config.max_target, range.target);
        first = false;
    }
    return config;
}

// An exact entry beats a range, and among overlapping ranges the one listed first wins.
std::optional<std::int32_t> region_target(const ScalingConfig& config, std::int32_t region) {
    if (auto it = config.region_targets.find(region); it != config.region_targets.end()) return it->second;
    for (const auto& range : config.target_ranges) {
        if (range.lo <= region && region <= range.hi) return range.target;
    }
    return std::nullopt;
}

// Places the region between floor and ceiling in proportion to its target. With floor 2, ceiling
// 10, target 5 and a maximum of 20, the fraction 0.25 of 8 steps is 2, which gives tier 4. A
// region without a target has no tier.
std::optional<unsigned> region_tier(const ScalingConfig& config, std::int32_t region) {
    const auto target = region_target(config, region);
    if (!target) return std::nullopt;
    const unsigned ceiling = config.effective_ceiling();
    const unsigned floor = config.effective_floor();
    // Avoids dividing by zero or by a negative maximum; each mapped region then sits on the floor.
    if (config.max_target <= 0) return floor;
    // A negative target is treated as 0, so it lands on the floor too, and the later conversion to
    // unsigned never sees a negative number.
    float fraction = static_cast<float>(std::max(*target, 0)) / static_cast<float>(config.max_target);
    fraction = std::min(fraction, 1.0f);
    const float steps = std::round(fraction * static_cast<float>(ceiling - floor));
    return std::min(floor + static_cast<unsigned>(steps), ceiling);
}

bool is_dlc_region(const ScalingConfig& config, std::int32_t region) {
    // Compared as 64-bit numbers: the bucket 4294967295 must not match region -1, which a
    // conversion to 32 bits would allow.
    return std::any_of(config.dlc_region_buckets.begin(), config.dlc_region_buckets.end(),
                       [&](std::uint32_t id) { return static_cast<std::int64_t>(id) == region; });
}

std::string enabled_line(const ScalingConfig& config) {
    const auto& lo = rung(config.effective_floor());
    const auto& hi = rung(config.effective_ceiling());
    return fmt::format(
        "enemy-scaling: enabled ({}), {} region targets, max {}, band = tier {} ({:.2f}x HP / {:.2f}x atk) .. tier {} "
        "({:.2f}x HP / {:.2f}x atk)",
        to_string(config.geometry), config.region_targets.size() + config.target_ranges.size(), config.max_target,
        config.effective_floor(), lo.hp, lo.attack, config.effective_ceiling(), hi.hp, hi.attack);
}

// --- area texts -----------------------------------------------------------------------------------

std::span<const NamedArea> named_scaling_areas() { return {}; }

// When several areas list the same region, the first one gives the name.
std::optional<std::string_view> scaling_area_name(std::span<const NamedArea> areas, std::int32_t region) {
    for (const auto& area : areas) {
        if (std::find(area.regions.begin(), area.regions.end(), region) != area.regions.end()) return area.name;
    }
    return std::nullopt;
}

std::optional<std::string_view> scaling_area_name(std::int32_t region) {
    return scaling_area_name(named_scaling_areas(), region);
}

std::string area_status_text(std::optional<std::string_view> area, std::optional<unsigned> tier, unsigned floor,
                             unsigned ceiling) {
    if (!area) return "This spot is not part of a scaled region; enemies here are unchanged";
    if (!tier) return fmt::format("{} - enemy scaling not set for this area; enemies here are unchanged", *area);
    const float hp = rung(*tier).hp;
    // With a single tier in use there is no position to show, and "0 of 0" would say nothing.
    if (floor >= ceiling) return fmt::format("{} - enemy scaling {:.2f}x (the only tier this seed)", *area, hp);
    // The position counts from the floor, so tier 5 between 3 and 10 reads "tier 2 of 7" and the
    // floor itself reads as 0.
    const unsigned position = std::clamp(*tier, floor, ceiling) - floor;
    return fmt::format("{} - enemy scaling {:.2f}x (tier {} of {})", *area, hp, position, ceiling - floor);
}

// --- classification -----------------------------------------------------------------------------

SpEffectClass classify_speffect(std::uint32_t id) {
    // The order matters. Rungs lie inside the census range as well, so they must be taken out
    // before the range test, or they would be counted as native effects.
    if (ladder_tier(id)) return SpEffectClass::Rung;
    if (id >= 20007000 && id <= 20007999 && !expansion_native(id)) return SpEffectClass::Rung;
    if (id == 20018002 || id == 20018004 || id == 20018008 || id == 20018027) return SpEffectClass::Band;
    if (in_census_range(id)) return SpEffectClass::Native;
    return SpEffectClass::Other;
}

bool is_scaling_speffect(std::uint32_t id) { return classify_speffect(id) != SpEffectClass::Other; }

bool in_census_range(std::uint32_t id) {
    return (id >= 7000 && id <= 7999) || (id >= 20007000 && id <= 20007999);
}

// Native ids with no known HP factor still have no tier, so the class alone does not promise a
// result.
std::optional<unsigned> native_tier(std::uint32_t id) {
    if (classify_speffect(id) != SpEffectClass::Native) return std::nullopt;
    const auto hp = native_hp(id);
    if (!hp) return std::nullopt;
    return lowest_tier_at_least(*hp);
}

// --- host data tables -----------------------------------------------------------------------------

std::span<const NpcTierRow> npc_native_tier_table() { return {}; }
std::span<const std::int32_t> area_scale_excluded_npcs() { return {}; }
std::span<const AreaTierRow> baked_area_tier_table() { return kBakedAreaTiers; }

// Needs a table sorted by npc_param_id. The search stops at the first row not below the id, so the
// equality test is what tells a hit from a neighbour.
std::optional<unsigned> npc_native_tier(std::span<const NpcTierRow> table, std::int32_t npc_param_id) {
    auto it = std::lower_bound(table.begin(), table.end(), npc_param_id,
                               [](const NpcTierRow& row, std::int32_t id) { return row.npc_param_id < id; });
    if (it == table.end() || it->npc_param_id != npc_param_id) return std::nullopt;
    return it->tier;
}

// The table must be sorted in ascending order, or the binary search can miss ids that are present.
bool area_scale_excluded(std::span<const std::int32_t> table, std::int32_t npc_param_id) {
    return std::binary_search(table.begin(), table.end(), npc_param_id);
}

std::optional<unsigned> baked_area_tier(std::span<const AreaTierRow> table, std::int32_t region) {
    auto it = std::lower_bound(table.begin(), table.end(), region,
                               [](const AreaTierRow& row, std::int32_t id) { return row.region < id; });
    if (it == table.end() || it->region != region) return std::nullopt;
    return it->tier;
}

// --- bands and decision -------------------------------------------------------------------------


std::optional<BandRecord> band_for(unsigned native, unsigned sweep) {
    // Only a step downwards can have a band, and the test also keeps both indexes below 20 for the
    // ladder lookups that follow.
    if (!(sweep < native && native < 20)) return std::nullopt;
    float ratio = kScalingTierLadder[sweep].attack / kScalingTierLadder[native].attack;
    // When the target attack is still above nine tenths of the native one, the difference is left
    // alone and no band is given.
    if (ratio > 0.9f) return std::nullopt;
    // Two percent of slack keeps a ratio just under a band from dropping to the next one: 0.69
    // becomes 0.7038 and takes 0.7, where it would otherwise fall to 0.45.
    ratio *= 1.02f;
    // Starts at the weakest band, which therefore also serves ratios below 0.0945.
    float band = kAttackBands[std::size(kAttackBands) - 1];
    for (float candidate : kAttackBands) {
        if (ratio >= candidate) {
            band = candidate;
            break;
        }
    }
    const float wanted = kScalingTierLadder[sweep].hp / kScalingTierLadder[native].hp;
    std::optional<BandRecord> choice;
    for (const auto& record : kBands) {
        if (record.attack_band != band) continue;
        if (!choice) {
            choice = record;
            continue;
        }
        // Among rows of the chosen attack band, the HP factor nearest to the wanted one wins. In
        // band 0.7 with 0.5 wanted, 0.25 is off by 0.25 and 1.0 by 0.5, so the 0.25 row is taken.
        // On a tie the row with fewer effects wins.
        const float d_new = std::fabs(record.hp_factor - wanted);
        const float d_old = std::fabs(choice->hp_factor - wanted);
        if (d_new < d_old || (d_new == d_old && record.count < choice->count)) choice = record;
    }
    return choice;
}

std::string_view to_string(Decision decision) {
    switch (decision) {
        case Decision::Rerung: return "Rerung";
        case Decision::UpScale: return "UpScale";
        case Decision::DownScale: return "DownScale";
        case Decision::KeepBand: return "KeepBand";
        case Decision::ClearBand: return "ClearBand";
        case Decision::LeaveVanilla: return "LeaveVanilla";
    }
    return "?";
}

// An enemy that already carries a rung is simply given the new one. Otherwise the native tier is
// compared with the sweep tier: lower means scaling up, higher means scaling down through a band.
// The last field of the result tells whether the native tier came from the area rather than from
// the enemy's own row.
DecisionResult decide(bool has_rung, bool has_band, std::int32_t npc_param_id, unsigned sweep_tier,
                      bool area_tier_known, unsigned area_tier, const NpcTables& tables) {
    if (has_rung) return {Decision::Rerung, std::nullopt, false};
    std::optional<unsigned> native = npc_native_tier(tables.native_tiers, npc_param_id);
    bool trusted_up = native.has_value();
    // The area is only a substitute, used when the enemy has no row in the native table.
    const bool on_area = !native && area_tier_known;
    if (on_area) {
        native = area_tier;
        // An excluded enemy is not scaled up on the strength of its area, but it can still be
        // scaled down.
        trusted_up = !area_scale_excluded(tables.excluded, npc_param_id);
    }
    // The outcome when no scaling is due: a band left from before is taken off, and an enemy
    // without one is not touched.
    const Decision plain = has_band ? Decision::ClearBand : Decision::LeaveVanilla;
    if (native && trusted_up && *native < sweep_tier) return {Decision::UpScale, std::nullopt, on_area};
    // With no native tier there is nothing to judge an existing band by, so it stays instead of
    // being cleared.
    if (!native) return {has_band ? Decision::KeepBand : Decision::LeaveVanilla, std::nullopt, false};
    // Reached with equal tiers, or with a lower native tier that was barred from scaling up.
    if (sweep_tier >= *native) return {plain, std::nullopt, on_area};
    // No band comes back when the attack values are too close, and the enemy then gets the plain
    // outcome although its native tier is higher.
    if (auto record = band_for(*native, sweep_tier)) return {Decision::DownScale, record, on_area};
    return {plain, std::nullopt, on_area};
}

// --- rune rewards ---------------------------------------------------------------------------------

unsigned rune_reward_native_tier(std::uint32_t reward) {
    for (const auto& band : kRewardBands) {
        if (reward <= band.upto) return band.tier;
    }
    return kTopTier;
}

// Treats the reward as paid at its native tier and multiplies it by the ratio of the two HP
// factors, so a reward whose native tier equals the wanted tier is unchanged. Zero stays zero, and
// any other reward yields at least 1.
std::uint32_t scale_rune_reward(std::uint32_t reward, unsigned tier) {
    if (reward == 0) return 0;
    const unsigned native = rune_reward_native_tier(reward);
    const double x = static_cast<double>(reward) * static_cast<double>(rung(tier).hp) /
                     static_cast<double>(rung(native).hp);
    const double rounded = std::round(x);
    // The clamp must come before the cast, since converting a double outside the target range is
    // undefined.
    return static_cast<std::uint32_t>(std::clamp(rounded, 1.0, 4294967295.0));
}

// --- runtime override -----------------------------------------------------------------------------

std::int32_t ScalingOverride::encode() const {
    // Packs the override into one word: -2 for the seed, -1 for paused, and 0 or more for a forced
    // tier, limited to the top one.
    switch (kind) {
        case Kind::Seed: return -2;
        case Kind::Paused: return -1;
        case Kind::Forced: return static_cast<std::int32_t>(std::min(tier, kTopTier));
    }
    return -2;
}

ScalingOverride ScalingOverride::decode(std::int32_t word) {
    if (word == -1) return {Kind::Paused, 0};
    // Any negative word other than -1 reads as the seed setting, and too high a tier is lowered to
    // the top one, so each word decodes to a usable override.
    if (word < 0) return {Kind::Seed, 0};
    return {Kind::Forced, std::min(static_cast<unsigned>(word), kTopTier)};
}

// Blank input returns the default outcome with no override and no error. Input that is not
// understood returns no override and sets the error flag.
CommandOutcome parse_command(std::string_view argument) {
    const auto arg = trim(argument);
    if (arg.empty()) return {};
    if (iequals(arg, "auto") || iequals(arg, "seed")) return {ScalingOverride{ScalingOverride::Kind::Seed, 0}, false};
    if (iequals(arg, "off") || iequals(arg, "pause")) return {ScalingOverride{ScalingOverride::Kind::Paused, 0}, false};
    std::string_view digits = arg;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Leading zeros are removed first, so "+007" means 7 and "00" means 0.
        const auto first = digits.find_first_not_of('0');
        const auto significant = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
        // Two digits are enough for the allowed range, and the limit means from_chars cannot
        // overflow, so its result needs no check.
        if (significant.size() <= 2) {
            unsigned value = 0;
            std::from_chars(significant.data(), significant.data() + significant.size(), value);
            if (value <= kTopTier) return {ScalingOverride{ScalingOverride::Kind::Forced, value}, false};
        }
    }
    return {std::nullopt, true};
}

std::string usage_line() { return fmt::format("usage: !scaling [seed|off|0..{}]", kTopTier); }

std::string override_status_text(ScalingOverride value) {
    switch (value.kind) {
        case ScalingOverride::Kind::Paused:
            return "enemy-scaling runtime override: PAUSED; existing enemy effects are left intact until reload or "
                   "another sweep";
        case ScalingOverride::Kind::Seed: return "enemy-scaling runtime override: SEED (normal region targets)";
        case ScalingOverride::Kind::Forced: {
            const auto& r = rung(value.tier);
            return fmt::format("enemy-scaling runtime override: FORCED tier {}/{} (speffect {}, {:.2f}x HP / {:.2f}x atk)",
                               value.tier, kTopTier, r.speffect, r.hp, r.attack);
        }
    }
    return {};
}

// The seed setting is the normal state and yields no text, unlike override_status_text, which
// words all three.
std::optional<std::string> overlay_override_text(ScalingOverride value) {
    switch (value.kind) {
        case ScalingOverride::Kind::Paused: return std::string("Enemy scaling PAUSED by runtime override");
        case ScalingOverride::Kind::Forced: {
            const auto& r = rung(value.tier);
            return fmt::format("Enemy scaling FORCED to tier {} ({:.2f}x HP / {:.2f}x atk)", value.tier, r.hp, r.attack);
        }
        case ScalingOverride::Kind::Seed: break;
    }
    return std::nullopt;
}

// --- instance key ---------------------------------------------------------------------------------

namespace {
// The shift must be between 1 and 63; with 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;
    // One SipHash round. The steps depend on each other's results, so neither their order nor the
    // rotation counts can change without changing the hash.
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    // The word enters v3 before the round and v0 after it, with a single round per word; this is
    // the 1 in SipHash-1-3.
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};
}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
    // The all-zero key leaves the initial words as they are.
    SipState s;
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Assembles the word with its lowest byte first, whatever the byte order of the machine,
        // so the hash is the same everywhere.
        for (int b = 7; b >= 0; --b) m = (m << 8) | bytes[i + static_cast<std::size_t>(b)];
        s.compress(m);
    }
    // The final word holds the length in its top byte and the leftover bytes below it. For 11
    // bytes, bytes 8 to 10 fill the low three places and the top byte is 11. It is added even when
    // nothing is left over.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
    s.compress(last);
    s.v2 ^= 0xff;
    // The three closing rounds are the 3 in SipHash-1-3.
    for (int i = 0; i < 3; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t InstanceKey::hash() const {
    std::array<std::uint8_t, 8> bytes{};
    for (int i = 0; i < 4; ++i) {
        // The low half fills the first four bytes and the high half the last four, lowest byte
        // first. Swapping them would change each key's hash.
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(low >> (8 * i));
        bytes[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(high >> (8 * i));
    }
    return siphash13(bytes);
}

// --- the sweep's statistics ---------------------------------------------------------------------

std::string_view load_status_name(std::uint8_t status) {
    static constexpr std::string_view kNames[] = {"unloaded", "init", "active", "netinit", "ready", "unloading"};
    // A status outside the list reads "unknown", so a new value cannot index past the table.
    return status < std::size(kNames) ? kNames[status] : std::string_view("unknown");
}

void CappedIdSet::insert(std::uint32_t id) {
    // Each id counts once. All of them are kept, but only the first kShown, in order of arrival,
    // are listed in the short text.
    if (all_.insert(id).second && shown_.size() < kShown) shown_.push_back(id);
}

std::string CappedIdSet::text() const {
    if (!cut()) return fmt::format("[{}]", join_ids(shown_));
    return fmt::format("[{}, +{} more of {} distinct]", join_ids(shown_), all_.size() - shown_.size(), all_.size());
}

std::string CappedIdSet::full_text() const {
    // Sorted so that the full list does not depend on the order of insertion or of the container.
    std::vector<std::uint32_t> sorted(all_.begin(), all_.end());
    std::sort(sorted.begin(), sorted.end());
    return fmt::format("[{}]", join_ids(sorted));
}

std::uint32_t SweepStats::census_total() const {
    // Summed in 64 bits and then limited, so a large census stays at the maximum instead of
    // wrapping.
    std::uint64_t total = 0;
    for (auto n : census) total += n;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

// Gives the tier at which more than half of the census has been passed. With a total of 9, half is
// 4, so the tier holding the fifth enemy is returned. Fewer than 8 enemies give no answer.
std::optional<unsigned> SweepStats::census_median() const {
    const std::uint32_t total = census_total();
    if (total < 8) return std::nullopt;
    std::uint64_t running = 0;
    for (unsigned t = 0; t < census.size(); ++t) {
        running += census[t];
        if (running > total / 2) return t;
    }
    return std::nullopt;
}

// The arguments follow the placeholders strictly by position. Many are plain counters of a like
// type, so two swapped ones would still compile and only mislabel the log.
std::string summary_line(const SweepStats& s, const SummaryFacts& f) {
    const auto& r = rung(f.tier);
    const std::string target = f.sphere_target ? std::to_string(*f.sphere_target) : std::string("unmapped");
    std::vector<std::pair<unsigned, std::uint32_t>> census;
    for (unsigned t = 0; t < s.census.size(); ++t) {
        // Empty tiers are skipped, so the census prints as short pairs of tier and count.
        if (s.census[t] != 0) census.emplace_back(t, s.census[t]);
    }
    const std::string area_tier = f.area_tier ? fmt::format("Some({})", *f.area_tier) : std::string("None");
    return fmt::format(
        "enemy-scaling: region {} -> speffect {} (tier {}/{}, sphere target {}/{}, {:.2f}x HP / {:.2f}x atk{}); "
        "(re)scaled {} enemy(ies) ({} of them UNLOADED, whose max_hp recompute is deferred until they load; "
        "recompute CONFIRMED {}, FAILED-while-loaded {} {}; hp-pending {} session-wide, {} indefinite, {} "
        "cap-dropped); unrunged {} (up-scaled by native tier {}, left vanilla {} {}, npc_param_ids {}), down-scaled "
        "{} (settled {}, kept {}, cleared {}), area-down {} across {} row(s) {}; other-in-range {} {}; band-only {}, "
        "band+rung {} {}, band_vs_table {}, residue {}; area-index {}{} from {} vanilla-shaped {}; area-placed {} "
        "unrunged across {} distinct row(s) {}, still NoTouch {}",
        f.region, r.speffect, std::min(f.tier, kTopTier), kTopTier, target, f.max_target, r.hp, r.attack,
        f.dlc_region ? ", DLC region" : "", s.rescaled, s.rescaled_unloaded, s.recompute_confirmed,
        s.recompute_failed_loaded, s.recompute_failed_set.text(), f.watch_entries, f.watch_stale, f.watch_cap_dropped,
        s.unrunged, s.up_scaled_native, s.left_vanilla, s.left_vanilla_set.text(), s.unrunged_set.text(),
        s.down_scaled, s.settled, s.kept, s.cleared, s.area_down, s.area_down_set.distinct(), s.area_down_set.text(),
        s.other_in_range, s.other_in_range_set.text(), s.band_only, s.band_rung, pairs_text(s.band_rung_pairs),
        pairs_text(s.band_vs_table), s.residue, area_tier, f.area_source, s.census_total(), pairs_text(census),
        s.area_placed, s.area_moved_set.distinct(), s.area_moved_set.text(), s.left_vanilla);
}

std::string samples_line(std::int32_t region, std::uint32_t target_rung, const std::vector<Sample>& samples) {
    std::string list;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i];
        if (i) list += ", ";
        list += fmt::format("({}, {}, {}, {}, {}, {}, [{}])", s.instance_key, s.npc_param_id, s.npc_id, s.hp, s.max_hp,
                            load_status_name(s.load_status), join_ids(s.carried));
    }
    return fmt::format(
        "enemy-scaling: SAMPLE region {} target {} (instance_key, npc_param_id, npc_id, hp, max_hp, load_status, "
        "carried): {}",
        region, target_rung, list);
}

std::vector<std::string> ids_probe_lines(const SweepStats& s, std::int32_t region) {
    const std::pair<std::string_view, const CappedIdSet*> sets[] = {
        {"unrunged", &s.unrunged_set},       {"recompute-failed", &s.recompute_failed_set},
        {"left-vanilla", &s.left_vanilla_set}, {"area-down", &s.area_down_set},
        {"area-moved", &s.area_moved_set},   {"other-in-range", &s.other_in_range_set},
    };
    std::vector<std::string> lines;
    for (const auto& [name, set] : sets) {
        // A set that was not cut already stands in full in the summary line, so only the shortened
        // ones get a line of their own.
        if (!set->cut()) continue;
        lines.push_back(fmt::format("enemy-scaling ids {}: region {} full set of {} distinct: {}", name, region,
                                    set->distinct(), set->full_text()));
    }
    return lines;
}

std::string unscaled_region_line(std::int32_t region) {
    return fmt::format(
        "enemy-scaling: region {} is not in the sphere wire -- left VANILLA (no tier, no down-state). Expected in "
        "Hearthall, in the tutorial/Anthelm, and transiently at connect before the game resolves a region. NOT "
        "expected anywhere you can fight: every region's buckets are wired, and a sealed region ejects rather than "
        "letting you walk it.",
        region);
}

std::string interval_line(unsigned from, unsigned to) {
    // A longer interval can only come from quiet sweeps, as next_interval otherwise goes back to
    // 30.
    return fmt::format("enemy-scaling: repeat interval {} -> {} ticks ({})", from, to,
                       to > from ? "converged" : "changed");
}

// Quiet sweeps double the wait from 30 to 60, 120 and then 240 ticks, where it stays; one sweep
// that is not quiet resets it to 30.
unsigned next_interval(unsigned interval, bool quiet) { return quiet ? std::min(2 * interval, 240u) : 30u; }

void Fingerprint::add(std::uint64_t address, std::uint8_t load_status) {
    constexpr std::uint64_t k = 0x517cc1b727220a95ULL;
    // Each step mixes in the hash so far, so the same enemies added in another order give another
    // value. The multiplications wrap at 64 bits, which is well defined for unsigned numbers.
    h_ = ((h_ * k) ^ address) * k ^ load_status;
    ++count_;
}

}  // namespace ks_logic::scaling

namespace ks_logic::rescale_watch {

// Starts or restarts the wait for one enemy's max HP to change. The entries map and the order map,
// which leads from sequence number to key, must always be changed together.
void record(RescaleWatch& watch, std::uint64_t key, std::uint64_t now_ms, std::int32_t npc_param_id,
            std::int32_t max_hp_before) {
    if (auto it = watch.entries.find(key); it != watch.entries.end()) {
        it->second.applied_ms = now_ms;
        it->second.npc_param_id = npc_param_id;
        it->second.max_hp_before = max_hp_before;
        // A new application restarts the clock and may be reported again. The sequence number
        // stays as it was, so the entry keeps its place in the order.
        it->second.reported = false;
        return;
    }
    // At the cap, the entry at the front of the order makes room for the new one. The drop is
    // counted, and the counter stops at its maximum rather than wrapping.
    if (watch.entries.size() >= RescaleWatch::kCap && !watch.order.empty()) {
        watch.entries.erase(watch.order.begin()->second);
        watch.order.erase(watch.order.begin());
        if (watch.cap_dropped != UINT32_MAX) ++watch.cap_dropped;
    }
    const std::uint64_t n = watch.next++;
    watch.entries.emplace(key, Entry{key, n, now_ms, npc_param_id, max_hp_before, false});
    watch.order.emplace(n, key);
}

CheckResult check(RescaleWatch& watch, std::uint64_t key, std::int32_t max_hp, bool loaded, std::uint64_t now_ms,
                  std::string_view status_name) {
    auto it = watch.entries.find(key);
    if (it == watch.entries.end()) return {};
    Entry& e = it->second;
    // A clock reading before the recorded time counts as no time passed; the unsigned subtraction
    // would otherwise give a huge value.
    const std::uint64_t elapsed = now_ms > e.applied_ms ? now_ms - e.applied_ms : 0;
    // Any change of max HP, up or down, counts as the recompute having happened and ends the
    // watch.
    if (max_hp != e.max_hp_before) {
        // The order goes first, because e refers into the entry that the next line destroys.
        watch.order.erase(e.recorded);
        watch.entries.erase(it);
        return {Outcome::Confirmed, {}};
    }
    // Reported once, from 1000 ms on. The entry stays in the watch, so a later change can still be
    // confirmed.
    if (elapsed > 999 && !e.reported) {
        e.reported = true;
        const Outcome outcome = loaded ? Outcome::FailedWhileLoaded : Outcome::Unloaded;
        return {outcome, recompute_summary(outcome, key, e.npc_param_id, max_hp, e.max_hp_before, elapsed, status_name)};
    }
    return {};
}

Summary summary(const RescaleWatch& watch, std::uint64_t now_ms) {
    Summary out{watch.entries.size(), 0, watch.cap_dropped};
    for (const auto& [key, e] : watch.entries) {
        // Stale means waiting for 30 seconds or more; such entries are counted but not removed.
        if (now_ms > e.applied_ms && now_ms - e.applied_ms > 29999) ++out.stale;
    }
    return out;
}

// The sequence counter and the number of dropped entries are kept, so the drop count covers the
// time before a clear as well.
void clear(RescaleWatch& watch) {
    watch.entries.clear();
    watch.order.clear();
}

// check asks only for the two unchanged outcomes; it returns a confirmation without text. None
// yields an empty string.
std::string recompute_summary(Outcome outcome, std::uint64_t key, std::int32_t npc_param_id, std::int32_t max_hp,
                              std::int32_t recorded, std::uint64_t elapsed_ms, std::string_view status_name) {
    switch (outcome) {
        case Outcome::Unloaded:
            return fmt::format(
                "enemy-scaling recompute: instance {} npc_param {} still {} (unchanged from {}) after {}ms -- "
                "UNLOADED (status {}). The rung is carried; max_hp is deferred until construction on load, not "
                "forced by re-application (client#188)",
                key, npc_param_id, max_hp, recorded, elapsed_ms, status_name);
        case Outcome::FailedWhileLoaded:
            return fmt::format(
                "enemy-scaling recompute: instance {} npc_param {} still {} (unchanged from {}) after {}ms while "
                "LOADED (status {}) -- loaded/ready is NOT sufficient for a recompute (client#251)",
                key, npc_param_id, max_hp, recorded, elapsed_ms, status_name);
        case Outcome::Confirmed:
            return fmt::format(
                "enemy-scaling recompute: instance {} npc_param {} max_hp followed the rung after {}ms (now {}, "
                "status {})",
                key, npc_param_id, elapsed_ms, max_hp, status_name);
        case Outcome::None: break;
    }
    return {};
}

}  // namespace ks_logic::rescale_watch
