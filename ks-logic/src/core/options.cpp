/*
 * Reads the seed's options from the parsed slot data, each function starting from the root value
 * and keeping no state. Most settings sit under "options" and are read leniently: a missing or
 * unusable value falls back to a default rather than failing. read_bool_strict is the exception
 * and reports a bad value as an error. Ability names go through ability_index, whose result is the
 * bit number used in an AbilitySet.
 */
#include "ks_logic/core/options.hpp"

#include "core/json_view.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

namespace ks_logic::options {

namespace detail = ks_logic::slot_data::detail;

namespace {

// The position is the bit number, "jump" 0 up to "heal" 7, so reordering the names changes what
// every set means. They must stay lower case, since ability_index lowers its input before
// comparing.
constexpr std::array<std::string_view, 8> kAbilityNames = {"jump", "crouch", "roll", "r1",
                                                           "r2",   "l1",     "l2",   "heal"};

// Any non-zero integer in the signed range counts as true, -1 included. Strings, null, doubles
// such as 1.0 and larger unsigned values count as false.
bool flag_rule(const boost::json::value* v) {
    if (v == nullptr) {
        return false;
    }
    if (v->is_bool()) {
        return v->get_bool();
    }
    const auto n = detail::as_i64(*v);
    return n.has_value() && *n != 0;
}

// An integer option read by path: the value when it is an integer in the signed 64-bit range.
std::optional<std::int64_t> option_int(const boost::json::value& slot, std::string_view key) {
    const auto* v = detail::option(slot, key);
    return v == nullptr ? std::nullopt : detail::as_i64(*v);
}

// The result is at least 1: a missing, zero, negative, fractional or over 32-bit value gives 1.
std::uint32_t amnesty_period(const boost::json::value* v) {
    if (v == nullptr) {
        return 1;
    }
    const auto n = detail::as_unsigned(*v);
    if (!n || *n == 0 || *n > 0xFFFFFFFFull) {
        return 1;
    }
    return static_cast<std::uint32_t>(*n);
}

}  // namespace

std::optional<unsigned> ability_index(std::string_view name) {
    const auto trimmed = detail::trim_whitespace(name);
    std::string lowered(trimmed);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
        // Lowers ASCII letters alone, whatever the locale, and leaves the bytes of multi-byte
        // characters untouched. " Roll " becomes "roll", index 2.
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    for (unsigned i = 0; i < kAbilityNames.size(); ++i) {
        if (lowered == kAbilityNames[i]) {
            return i;
        }
    }
    return std::nullopt;
}

bool read_flag(const boost::json::value& slot, std::string_view key) {
    return flag_rule(detail::option(slot, key));
}

bool death_link(const boost::json::value& slot) { return read_flag(slot, "death_link"); }
bool trap_link(const boost::json::value& slot) { return read_flag(slot, "trap_link"); }
bool region_sync(const boost::json::value& slot) { return read_flag(slot, "region_sync"); }
bool auto_equip(const boost::json::value& slot) { return read_flag(slot, "auto_equip"); }
bool no_fall_damage(const boost::json::value& slot) { return read_flag(slot, "no_fall_damage"); }
bool merchant_bells_on_talk(const boost::json::value& slot) {
    return read_flag(slot, "merchant_bells_on_talk");
}
bool enable_dlc(const boost::json::value& slot) { return read_flag(slot, "enable_dlc"); }

// Either of the two keys is enough to turn this on.
bool no_weapon_requirements(const boost::json::value& slot) {
    return read_flag(slot, "no_weapon_requirements") ||
           read_flag(slot, "remove_weapon_and_spell_requirements");
}

// A non-zero "flatten_regular_upgrades" wins and is returned as it stands, even when negative. At
// zero, missing or not an integer, the second option decides between 1 and 0.
std::int64_t upgrade_cost_cap(const boost::json::value& slot) {
    if (const auto n = option_int(slot, "flatten_regular_upgrades"); n && *n != 0) {
        return *n;
    }
    return read_flag(slot, "reduce_non_somber_upgrade_cost") ? 1 : 0;
}

std::uint32_t coop_difficulty(const boost::json::value& slot) {
    const auto n = option_int(slot, "coop_difficulty");
    if (!n) {
        return 0;
    }
    // Clamped while still 64 bits wide, so -3 becomes 0 and 12 becomes 9 instead of wrapping in
    // the narrowing.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*n, 0, 9));
}

DeathLinkAmnesty death_link_amnesty(const boost::json::value& slot) {
    return {amnesty_period(detail::option(slot, "death_link_amnesty_inbound")),
            amnesty_period(detail::option(slot, "death_link_amnesty_outbound"))};
}

AbilitySet locked_abilities(const boost::json::value& slot) {
    const auto* v = detail::option(slot, "locked_abilities");
    const auto* arr = v == nullptr ? nullptr : v->if_array();
    AbilitySet set = 0;
    if (arr == nullptr) {
        return set;
    }
    for (const auto& element : *arr) {
        if (const auto* s = element.if_string()) {
            if (const auto bit = ability_index(*s)) {
                // ["roll", "heal"] gives 4 | 128 = 132. A repeated name sets the same bit again,
                // and unknown names or other element types are skipped.
                set = static_cast<AbilitySet>(set | (1u << *bit));
            }
        }
    }
    return set;
}

std::unordered_map<std::int64_t, AbilitySet> ability_unlock_items(const boost::json::value& slot) {
    std::unordered_map<std::int64_t, AbilitySet> out;
    // This table is a member of the root, not of "options".
    const auto* v = detail::member(slot, "abilityUnlockItems");
    const auto* obj = v == nullptr ? nullptr : v->if_object();
    if (obj == nullptr) {
        return out;
    }
    // Sorted order settles which entry stays when two keys name one number: "012" comes before
    // "12", so the value of "12" overwrites it.
    for (const auto* kv : detail::sorted_members(*obj)) {
        const auto id = detail::parse_i64_key(kv->key());
        const auto* name = kv->value().if_string();
        if (!id || name == nullptr) {
            continue;
        }
        if (const auto bit = ability_index(*name)) {
            out[*id] = static_cast<AbilitySet>(1u << *bit);
        }
    }
    return out;
}

NoEquipLoadMode no_equip_load(const boost::json::value& slot) {
    const auto* v = detail::option(slot, "no_equip_load");
    if (v == nullptr) {
        return NoEquipLoadMode::off();
    }
    if (v->is_bool()) {
        return v->get_bool() ? NoEquipLoadMode::light() : NoEquipLoadMode::off();
    }
    // An unsigned value past the signed range has no mode number to report; it reads as off like
    // every other value the seed cannot have meant.
    const auto n = detail::as_i64(*v);
    if (!n || *n == 0) {
        return NoEquipLoadMode::off();
    }
    if (*n == 1) {
        return NoEquipLoadMode::light();
    }
    if (*n == 2) {
        return NoEquipLoadMode::medium();
    }
    // Keeps the number for the caller, so 3 or -1 is told apart from off.
    return NoEquipLoadMode::unknown(*n);
}

}  // namespace ks_logic::options

namespace ks_logic::options {

// A missing option is false, but a value that is there must be a boolean, 0 or 1. So 2, -1, 1.0,
// "true" and null are errors here, where read_flag would quietly give an answer.
std::expected<bool, std::string> read_bool_strict(const boost::json::value& slot, std::string_view key) {
    const boost::json::value* v = detail::option(slot, key);
    if (v == nullptr) return false;
    if (v->is_bool()) return v->get_bool();
    if (const auto n = detail::as_unsigned(*v); n && *n <= 1) return *n == 1;
    return std::unexpected(fmt::format("options.{} must be boolean or 0/1", key));
}

}  // namespace ks_logic::options
