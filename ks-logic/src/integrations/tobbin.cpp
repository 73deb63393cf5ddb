/*
 * Reads the mode's settings from the JSON slot data, checks that the helper DLL can serve them,
 * and works out which moves and upgrades the received items have earned. validate_addon_options
 * builds a TobbinConfig, fitness_check holds it against what the DLL reports, and install_config
 * puts it into the sync state. Received items are gathered in a ReceivedFold and merged into
 * Progress, from which the wanted_ functions derive the values to ask for. handshake_facts then
 * reports an optional upgrade only when the acknowledged values equal the wanted ones.
 */
#include "ks_logic/integrations/tobbin.hpp"

#include "ks_logic/core/options.hpp"
#include "ks_logic/core/text.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace ks_logic::tobbin {

namespace {

struct NamedMask {
    std::string_view name;
    std::uint32_t mask;
};
// No bit is shared between two entries, so masks can be joined with OR and a repeated mask means a
// repeated move. progressive_jump alone has two bits, 0x01 and 0x80, because it is earned in two
// steps.
constexpr std::array<NamedMask, 9> kCapabilities{{
    {"progressive_jump", 0x81},
    {"long_jump", 0x002},
    {"wall_kick", 0x004},
    {"dive", 0x008},
    {"ground_pound", 0x010},
    {"enemy_grab", 0x020},
    {"boss_swing", 0x040},
    {"backflip", 0x100},
    {"side_flip", 0x200},
}};
constexpr std::uint32_t kProgressiveJump = 0x81;

// The position matters: 0 to 2 become the nozzle bits 1, 2 and 4 in fold_received_item, while 3 is
// the tank upgrade, which is counted.
constexpr std::array<std::string_view, 4> kSpraypackNames{"spraypack_hover", "spraypack_rocket", "spraypack_turbo",
                                                          "progressive_spraypack_tank"};
// Rows follow the numeric value of Addon and columns give the bit, so air_dash in row 1, column 2
// is 0x4. kAddonFull and kAddonOptions use the same row order.
constexpr std::array<std::array<std::string_view, 3>, 2> kAddonMoves{{
    {"cap_throw", "cap_bounce", ""},
    {"spin_dash", "drop_dash", "air_dash"},
}};
// The bits of a whole row: two moves give 0x1 | 0x2 = 0x3, three give 0x7. A move added to a row
// needs its bit here too, or validation would refuse a complete set.
constexpr std::array<std::uint32_t, 2> kAddonFull{0x3, 0x7};
constexpr std::array<std::string_view, 2> kAddonOptions{"tobbin_hatling", "tobbin_dashling_movement"};

// Anything but an object with an array of that name counts as not declared, and elements that are
// not strings are passed over, so malformed data reads as a feature that is off and not as an
// error.
bool declares(const boost::json::value& slot, std::string_view feature) {
    const auto* obj = slot.if_object();
    if (obj == nullptr) return false;
    const auto it = obj->find("requiresClientFeatures");
    if (it == obj->end() || !it->value().is_array()) return false;
    for (const auto& element : it->value().get_array()) {
        if (element.is_string() && std::string_view(element.get_string()) == feature) return true;
    }
    return false;
}

// The pointer refers into slot, which must outlive its use. It is null when the member is absent
// or is not an object.
const boost::json::object* unlock_items(const boost::json::value& slot) {
    const auto* obj = slot.if_object();
    if (obj == nullptr) return nullptr;
    const auto it = obj->find("abilityUnlockItems");
    if (it == obj->end()) return nullptr;
    return it->value().if_object();
}

// Searches the values, which name the unlocks; the keys are item ids. Validation uses it to find
// items of a family whose option is off.
bool any_unlock_value(const boost::json::value& slot, std::initializer_list<std::string_view> names) {
    const auto* items = unlock_items(slot);
    if (items == nullptr) return false;
    for (const auto& member : *items) {
        if (!member.value().is_string()) continue;
        const std::string_view value = member.value().get_string();
        if (std::find(names.begin(), names.end(), value) != names.end()) return true;
    }
    return false;
}

std::optional<std::size_t> spraypack_index(std::string_view name) {
    for (std::size_t i = 0; i < kSpraypackNames.size(); ++i)
        if (kSpraypackNames[i] == name) return i;
    return std::nullopt;
}

// The add-on and the move's bit of a move name.
std::optional<std::pair<Addon, std::uint32_t>> addon_move(std::string_view name) {
    for (std::uint8_t a = 0; a < 2; ++a) {
        for (std::size_t i = 0; i < kAddonMoves[a].size(); ++i) {
            // An empty table entry never matches, not even an item whose own name is empty.
            if (!kAddonMoves[a][i].empty() && kAddonMoves[a][i] == name) return std::pair{Addon(a), 1u << i};
        }
    }
    return std::nullopt;
}

enum class KeyError { NotInteger, NotCanonical };

// Reads a decimal number with an optional sign. Forms such as +7 and 007 pass here and give 7; the
// caller refuses them by comparing the key with the number printed back.
std::expected<std::int64_t, KeyError> parse_key(std::string_view key) {
    std::string_view digits = key;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(KeyError::NotInteger);
    }
    std::uint64_t magnitude = 0;
    // from_chars reports a number beyond 64 bits as an error, so a long run of digits is refused
    // instead of wrapping.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::unexpected(KeyError::NotInteger);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further than the positive one. A magnitude of 2^63 has no
    // positive int64 to negate, so the minimum is returned directly.
    if (negative) {
        if (magnitude > kMax + 1) return std::unexpected(KeyError::NotInteger);
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::unexpected(KeyError::NotInteger);
    return static_cast<std::int64_t>(magnitude);
}

// The handshake rule shared by the add-ons and the SPRAYPACK: option and feature agree.
bool handshake_mismatch(bool option, bool feature) { return option != feature; }

}  // namespace

std::string_view addon_feature(Addon addon) {
    return addon == Hatling ? "tobbin_hatling_v1" : "tobbin_dashling_movement_v1";
}

std::string debug_text(const AddonConfig& config) {
    return fmt::format("AddonConfig {{ enabled: {}, unlocked: {} }}", config.enabled, config.unlocked);
}

std::expected<std::uint32_t, std::string> capability_bit(std::string_view name) {
    for (const auto& c : kCapabilities)
        if (c.name == name) return c.mask;
    return std::unexpected(fmt::format("Unknown Tobbin capability {}", name));
}

// Has three outcomes: an error text for a contradictory slot, an empty optional when the mode is
// off and nothing depends on it, and a filled config. Options and handshakes are checked first,
// then the item map, and the first conflict found is the one returned.
Validation validate_addon_options(const boost::json::value& slot) {
    const bool capabilities_v1 = declares(slot, "tobbin_capabilities_v1");
    const bool regression_v1 = declares(slot, "tobbin_regression_v1");
    const bool stats_v1 = declares(slot, "tobbin_stats_v1");

    auto mode = options::read_bool_strict(slot, "tobbin_mode");
    if (!mode) return std::unexpected(mode.error());
    auto stat_upgrades = options::read_bool_strict(slot, "tobbin_stat_upgrades");
    if (!stat_upgrades) return std::unexpected(stat_upgrades.error());
    auto spraypack = options::read_bool_strict(slot, "tobbin_spraypack");
    if (!spraypack) return std::unexpected(spraypack.error());

    std::array<bool, 2> addon_on{};
    std::array<bool, 2> addon_declared{};
    for (std::uint8_t a = 0; a < 2; ++a) {
        auto option = options::read_bool_strict(slot, kAddonOptions[a]);
        if (!option) return std::unexpected(option.error());
        addon_on[a] = *option;
        addon_declared[a] = declares(slot, addon_feature(Addon(a)));
        // The option and its feature must agree even when the mode itself is off, as this runs
        // before the mode is looked at.
        if (handshake_mismatch(addon_on[a], addon_declared[a])) {
            return std::unexpected(
                fmt::format("{} and {} handshake must both be enabled", kAddonOptions[a], addon_feature(Addon(a))));
        }
        const auto& moves = kAddonMoves[a];
        // The list has a fixed length of three, so an add-on with two moves repeats its first name
        // in the third place, which does not change the search.
        if (!addon_on[a] && any_unlock_value(slot, {moves[0], moves[1], moves[2].empty() ? moves[0] : moves[2]})) {
            return std::unexpected(fmt::format("Tobbin addon items declared while {} is off", kAddonOptions[a]));
        }
    }

    const bool spraypack_v1 = declares(slot, "tobbin_spraypack_v1");
    if (handshake_mismatch(*spraypack, spraypack_v1)) {
        return std::unexpected(std::string("Tobbin SPRAYPACK and tobbin_spraypack_v1 handshake must both be enabled"));
    }
    if (!*spraypack &&
        any_unlock_value(slot, {kSpraypackNames[0], kSpraypackNames[1], kSpraypackNames[2], kSpraypackNames[3]})) {
        return std::unexpected(std::string("Tobbin SPRAYPACK items declared while tobbin_spraypack is off"));
    }
    if (handshake_mismatch(*stat_upgrades, stats_v1)) {
        return std::unexpected(std::string("Tobbin stat upgrades and tobbin_stats_v1 handshake must both be enabled"));
    }
    if (!*stat_upgrades && any_unlock_value(slot, {"progressive_health", "progressive_power"})) {
        return std::unexpected(std::string("Tobbin stat items declared while tobbin_stat_upgrades is off"));
    }

    if (!*mode) {
        // stats_v1 need not be listed, because the handshake check above has already made it equal
        // to stat_upgrades.
        if (*stat_upgrades || capabilities_v1 || regression_v1 || *spraypack || spraypack_v1 || addon_on[0] ||
            addon_declared[0] || addon_on[1] || addon_declared[1]) {
            return std::unexpected(std::string("Tobbin capability feature declared but tobbin_mode is off"));
        }
        return std::optional<TobbinConfig>{};
    }
    if (!capabilities_v1) return std::unexpected(std::string("Tobbin mode needs tobbin_capabilities_v1 handshake"));
    const auto* items = unlock_items(slot);
    if (items == nullptr) return std::unexpected(std::string("Tobbin abilityUnlockItems must be an object"));

    const boost::json::object* ty_ids = nullptr;
    if (const auto* obj = slot.if_object(); obj != nullptr) {
        // This map is optional: when it is absent or not an object the pointer stays null and the
        // clash check in the loop is skipped.
        if (auto it = obj->find("tyIdsToItemIds"); it != obj->end()) ty_ids = it->value().if_object();
    }

    std::vector<std::pair<std::string_view, const boost::json::value*>> entries;
    for (const auto& member : *items) entries.emplace_back(member.key(), &member.value());
    // Sorting by key makes the first error reported independent of the member order in the JSON.
    // Keys compare as text, so 10 comes before 9. The entries point into slot and copy nothing.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    TobbinConfig config;
    config.stat_upgrades = *stat_upgrades;
    config.spraypack = *spraypack;
    std::array<bool, 4> spraypack_mapped{};
    bool health_mapped = false;
    bool power_mapped = false;
    std::array<std::uint32_t, 2> addon_mapped{};
    std::uint32_t capability_union = 0;
    std::multiset<std::uint32_t> masks_mapped;

    for (const auto& [key, value] : entries) {
        auto id = parse_key(key);
        if (!id) return std::unexpected(std::string("Tobbin TY item id must be an integer"));
        // Testing for 1 first keeps zero and negative ids away from the unsigned cast. Printing
        // the number back then exposes 007 or +7, so two spellings cannot name the same id.
        if (*id < 1 || key != text::format_u64_decimal(static_cast<std::uint64_t>(*id))) {
            return std::unexpected(std::string("Tobbin TY item id must be canonical and positive"));
        }
        // A received id must mean either an unlock here or an ordinary item, not both.
        if (ty_ids != nullptr && ty_ids->contains(key)) {
            return std::unexpected(std::string("Tobbin unlock item must not also grant an Kestrune item"));
        }
        if (!value->is_string()) return std::unexpected(std::string("Tobbin unlockItems values must be strings"));
        const std::string_view name = value->get_string();

        // The families are tried in turn, add-on moves, spraypack and stats, and only then the
        // plain capabilities, whose lookup turns an unknown name into an error.
        if (auto move = addon_move(name)) {
            const auto [addon, bit] = *move;
            if (!addon_on[addon] || (addon_mapped[addon] & bit) != 0) {
                return std::unexpected(std::string("Tobbin unlockItems must map each enabled addon family exactly once"));
            }
            addon_mapped[addon] |= bit;
            config.addon_items[*id] = {static_cast<std::uint8_t>(addon), bit};
            continue;
        }
        if (*spraypack) {
            if (auto index = spraypack_index(name)) {
                if (spraypack_mapped[*index]) {
                    return std::unexpected(std::string("Tobbin unlockItems must map each SPRAYPACK family exactly once"));
                }
                spraypack_mapped[*index] = true;
                config.spraypack_items[*index] = *id;
                continue;
            }
        }
        if (*stat_upgrades && (name == "progressive_power" || name == "progressive_health")) {
            // The reference selects the flag of the named stat, so the test and the assignment
            // below act on the same one.
            bool& mapped = name == "progressive_power" ? power_mapped : health_mapped;
            if (mapped) return std::unexpected(std::string("Tobbin unlockItems must map each stat family exactly once"));
            mapped = true;
            (name == "progressive_power" ? config.power_item : config.health_item) = *id;
            continue;
        }
        auto mask = capability_bit(name);
        if (!mask) return std::unexpected(mask.error());
        // The set catches a move mapped twice, which the union alone would hide; the union in turn
        // shows after the loop whether a move was left out.
        if (masks_mapped.contains(*mask)) {
            return std::unexpected(std::string("Tobbin unlockItems must map each locked move exactly once"));
        }
        masks_mapped.insert(*mask);
        capability_union |= *mask;
        config.capability_items[*id] = *mask;
    }

    if (*stat_upgrades && !health_mapped) return std::unexpected(std::string("Tobbin unlockItems is missing progressive_health"));
    if (*stat_upgrades && !power_mapped) return std::unexpected(std::string("Tobbin unlockItems is missing progressive_power"));
    // Every managed move needs an item here, since a move without one could not be earned through
    // received items.
    if (capability_union != kManaged) return std::unexpected(std::string("Tobbin unlockItems is missing a locked move"));
    for (std::uint8_t a = 0; a < 2; ++a) {
        if (addon_on[a] && addon_mapped[a] != kAddonFull[a]) {
            return std::unexpected(fmt::format("Tobbin unlockItems is missing a {} family", addon_feature(Addon(a))));
        }
    }
    if (*spraypack && !std::all_of(spraypack_mapped.begin(), spraypack_mapped.end(), [](bool b) { return b; })) {
        return std::unexpected(std::string("Tobbin unlockItems is missing a SPRAYPACK family"));
    }
    config.managed = kManaged;
    config.regression = regression_v1;
    return std::optional<TobbinConfig>(std::move(config));
}

// Derived from the mapped items, as the config built above stores no flag per add-on. Validation
// admits items only for an enabled add-on and then demands the full set, so a single entry proves
// that the add-on is on.
bool addon_required(const TobbinConfig& config, Addon addon) {
    return std::any_of(config.addon_items.begin(), config.addon_items.end(),
                       [&](const auto& e) { return e.second.first == addon; });
}

// Returns nothing when the DLL reports each feature the config uses, otherwise the text for the
// first one it lacks. Features the config leaves unused are not asked for, so an older DLL can
// still serve a plainer seed.
std::optional<std::string> check_addon_dll(const TobbinConfig& config, const CapabilityState& state) {
    if (config.regression && (state.flags & kFeatureRegression) == 0) {
        return "Tobbin seed refused: update ks_tobbin.dll for the Rite of Unwinding statue interaction";
    }
    if (config.stat_upgrades && (state.flags & kFeatureStats) == 0) {
        return "Tobbin stat seed refused: update ks_tobbin.dll for tobbin_stats_v1";
    }
    if (config.spraypack && (state.flags & kFeatureSpraypack) == 0) {
        return "Tobbin SPRAYPACK seed refused: update ks_tobbin.dll for tobbin_spraypack_v1";
    }
    if (addon_required(config, Hatling) && (state.flags & kFeatureHatling) == 0) {
        return fmt::format("Tobbin seed refused: update ks_tobbin.dll for {}", addon_feature(Hatling));
    }
    if (addon_required(config, Dashling) && (state.flags & kFeatureDashling) == 0) {
        return fmt::format("Tobbin seed refused: update ks_tobbin.dll for {}", addon_feature(Dashling));
    }
    return std::nullopt;
}

std::optional<std::string> refusal_missing_stats(const TobbinConfig& config, bool pair_present) {
    if (config.stat_upgrades && !pair_present) {
        return "Tobbin stat seed refused: ks_tobbin.dll is missing the stat ABI exports";
    }
    return std::nullopt;
}

std::optional<std::string> refusal_missing_spraypack(const TobbinConfig& config, bool pair_present) {
    if (config.spraypack && !pair_present) {
        return "Tobbin SPRAYPACK seed refused: ks_tobbin.dll is missing SPRAYPACK ABI exports";
    }
    return std::nullopt;
}

std::optional<std::string> refusal_missing_exports(const TobbinConfig& config, Addon addon, bool pair_present) {
    if (addon_required(config, addon) && !pair_present) {
        return fmt::format("Tobbin seed refused: ks_tobbin.dll is missing {} ABI exports", addon_feature(addon));
    }
    return std::nullopt;
}

// Feature flags are checked before exports, so a DLL lacking both is reported as one to update.
// The first refusal ends the check, and an empty result means the DLL fits the config.
std::optional<std::string> fitness_check(const TobbinConfig& config, const CapabilityState& state,
                                         const PairsPresent& pairs) {
    if (auto r = check_addon_dll(config, state)) return r;
    if (auto r = refusal_missing_stats(config, pairs.stats)) return r;
    if (auto r = refusal_missing_spraypack(config, pairs.spraypack)) return r;
    if (auto r = refusal_missing_exports(config, Hatling, pairs.addons[Hatling])) return r;
    return refusal_missing_exports(config, Dashling, pairs.addons[Dashling]);
}

bool is_unlock_item(const std::optional<TobbinConfig>& config, std::int64_t item) {
    if (!config) return false;
    if (config->capability_items.contains(item) || config->addon_items.contains(item)) return true;
    // Validation fills the spraypack and stat ids only when their option is on, so they are
    // compared only then; otherwise an unset id could match a received item.
    if (config->spraypack &&
        std::find(config->spraypack_items.begin(), config->spraypack_items.end(), item) != config->spraypack_items.end()) {
        return true;
    }
    return config->stat_upgrades && (item == config->health_item || item == config->power_item);
}

WantedStats wanted_stats(const TobbinSyncState& state) {
    if (!state.config || !state.config->stat_upgrades) return {};
    // Health runs from 4 to 8 wedges and power from 7500 to 15000 basis points, that is 75% to
    // 150%: power level 1 gives 7500 + 2500 = 10000, the full 100%. Levels beyond the caps add
    // nothing.
    return {4 + std::min(state.progress.health_level, 4u), 7500 + 2500 * std::min(state.progress.power_level, 3u)};
}

WantedSpraypack wanted_spraypack(const TobbinSyncState& state) {
    if (!state.config || !state.config->spraypack) return {};
    return {state.progress.nozzles, std::min(state.progress.tank_level, 3u), true};
}

AddonConfig wanted_addon(const TobbinSyncState& state, Addon addon) {
    if (!state.config || !addon_required(*state.config, addon)) return {};
    // The unlocked mask is passed even when it is still 0, because the add-on has to be enabled
    // before its first move is earned.
    return {state.progress.addon_unlocked[addon], true};
}

// Tells whether the DLL's record shows the request as applied, with the same enabled state,
// nozzles and tank level, and a capacity that belongs to that level.
bool spraypack_state_matches(const SpraypackState& record, std::uint32_t nozzles, std::uint32_t tank_level,
                             bool enabled) {
    if (record.status != 1 || (record.flags & kFlagApplied) == 0) return false;
    if (((record.flags & kFlagEnabled) != 0) != enabled) return false;
    if (record.nozzles != nozzles || record.tank_level != tank_level) return false;
    const std::uint64_t level = tank_level;
    const std::uint64_t capacity = record.tank_capacity;
    // Two capacity scales are accepted: level 2 allows 2 * 20 + 60 = 100 or 2 * 100 + 300 = 500.
    // The sums use 64 bits so that a huge level cannot wrap round to a matching capacity.
    return capacity == level * 20 + 60 || capacity == level * 100 + 300;
}

// True only if the DLL has the needed features and its records have status 1, carry the ready,
// enabled and applied flags together, and echo exactly the values asked for.
bool capability_and_stats_acknowledged(const TobbinConfig& config, const CapabilityState& capabilities,
                                       const std::optional<StatState>& stats, std::uint32_t unlocked,
                                       std::uint32_t max_wedges, std::uint32_t power_basis_points) {
    constexpr std::uint32_t kAll = kFlagReady | kFlagEnabled | kFlagApplied;
    if (check_addon_dll(config, capabilities)) return false;
    if (capabilities.status != 1 || (capabilities.flags & kAll) != kAll) return false;
    if (capabilities.managed != config.managed || capabilities.unlocked != unlocked) return false;
    // Having no stats record is accepted only when the config has no stat upgrades. A record that
    // is given gets checked in either case.
    if (!stats) return !config.stat_upgrades;
    return stats->status == 1 && (stats->flags & kAll) == kAll && stats->max_wedges == max_wedges &&
           stats->power_basis_points == power_basis_points;
}

// Ids belonging to an option that is off on both sides are ignored, as they have no meaning then.
// install_config uses the answer to decide whether progress survives, so a new config field must
// be compared here or progress could carry over to a different config.
bool config_equal(const TobbinConfig& a, const TobbinConfig& b) {
    if (a.managed != b.managed || a.regression != b.regression || a.capability_items != b.capability_items) return false;
    if (a.stat_upgrades != b.stat_upgrades) return false;
    if (a.stat_upgrades && (a.health_item != b.health_item || a.power_item != b.power_item)) return false;
    if (a.spraypack != b.spraypack) return false;
    if (a.spraypack && a.spraypack_items != b.spraypack_items) return false;
    return a.addon_items == b.addon_items;
}

// Adds one received item to the running totals; an id unknown to the config changes nothing. Most
// unlocks are bits, where a repeat has no effect, but tank, health, power and jump are counted up
// to their caps, so each delivery must be passed in only once.
void fold_received_item(const TobbinConfig& config, ReceivedFold& fold, std::int64_t item) {
    if (auto it = config.addon_items.find(item); it != config.addon_items.end()) {
        // The & 1 keeps the index within the two add-on places.
        fold.addons[it->second.first & 1] |= it->second.second;
    }
    if (config.spraypack) {
        for (std::size_t i = 0; i < 3; ++i)
            if (item == config.spraypack_items[i]) fold.nozzles |= 1u << i;
        if (item == config.spraypack_items[3]) fold.tank = std::min(fold.tank + 1, 3u);
    }
    if (config.stat_upgrades) {
        if (item == config.health_item) fold.health = std::min(fold.health + 1, 4u);
        if (item == config.power_item) fold.power = std::min(fold.power + 1, 3u);
    }
    if (auto it = config.capability_items.find(item); it != config.capability_items.end()) {
        // Counted instead of joined in, because the mask 0x81 would grant both jump steps with the
        // first copy.
        if (it->second == kProgressiveJump) {
            fold.jumps = std::min(fold.jumps + 1, 2u);
        } else {
            fold.capabilities |= it->second;
        }
    }
}

// Merges with OR and max, so progress never shrinks and applying the same fold again changes
// nothing.
void apply_received_fold(const ReceivedFold& fold, Progress& progress) {
    std::uint32_t capabilities = fold.capabilities;
    // One copy gives 0x001, two give 0x001 | 0x080 = 0x081.
    if (fold.jumps >= 1) capabilities |= 0x001;
    if (fold.jumps >= 2) capabilities |= 0x080;
    progress.unlocked |= capabilities;
    for (std::size_t a = 0; a < 2; ++a) progress.addon_unlocked[a] |= fold.addons[a];
    progress.health_level = std::max(progress.health_level, fold.health);
    progress.power_level = std::max(progress.power_level, fold.power);
    progress.tank_level = std::max(progress.tank_level, fold.tank);
    progress.nozzles |= fold.nozzles;
}

// fold.next is the first index not yet counted. With next at 3 and a list from 0 to 4, only 3 and
// 4 are folded and next becomes 5, so the whole list can be sent again without counting an upgrade
// twice. Items must come in rising index order, because an index below next is skipped.
void fold_received_items(const TobbinConfig& config, ReceivedFold& fold,
                         const std::vector<std::pair<std::uint64_t, std::int64_t>>& items) {
    for (const auto& [index, item] : items) {
        if (index < fold.next) continue;
        fold_received_item(config, fold, item);
        fold.next = index + 1;
    }
}

HandshakeFacts handshake_facts(const TobbinSyncState& state) {
    HandshakeFacts facts;
    // Without a config or an acknowledgement the facts stay at their defaults.
    if (!state.config || !state.acknowledged) return facts;
    const TobbinConfig& c = *state.config;
    facts.capabilities = true;
    facts.regression = c.regression;
    const WantedStats stats = wanted_stats(state);
    // Compared with what is wanted now, so an upgrade that raises the target makes the fact false
    // until the new values are acknowledged. The spraypack and add-on facts below follow the same
    // rule.
    facts.stats = c.stat_upgrades && state.stats_applied && state.max_wedges == stats.max_wedges &&
                  state.power_basis_points == stats.power_basis_points;
    const WantedSpraypack spray = wanted_spraypack(state);
    facts.spraypack = c.spraypack && state.acknowledged_spraypack_enabled == true &&
                      state.acknowledged_nozzles == spray.nozzles && state.acknowledged_tank_level == spray.tank_level;
    facts.hatling = addon_required(c, Hatling) && state.acknowledged_addons[Hatling] == wanted_addon(state, Hatling);
    facts.dashling_movement =
        addon_required(c, Dashling) && state.acknowledged_addons[Dashling] == wanted_addon(state, Dashling);
    return facts;
}

// Progress survives only when both identity and config are the same as before; otherwise the
// unlocks of one seed would carry over into another.
void install_config(TobbinSyncState& state, const std::string& identity, std::optional<TobbinConfig> config) {
    // Two absent configs count as the same; one absent and one present do not.
    const bool same_config = (!state.config && !config) || (state.config && config && config_equal(*state.config, *config));
    // This has to be worked out before the assignments below overwrite the old identity and
    // config.
    const bool keep = state.identity && *state.identity == identity && same_config;
    if (!keep) state.progress = Progress{};
    state.identity = identity;
    state.config = std::move(config);
}

}  // namespace ks_logic::tobbin
