#pragma once
// Readers of the seed's player options. Each turns one option of the slot data into a plain value
// with a fixed default, so that a missing or malformed option always reads as the documented off
// state. They never fail and never log; what to say about a value is the caller's decision.
//
// "options".<key> is the member <key> of the slot data's "options" object; the paths
// "/options/<key>" reach the same member.

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ks_logic::options {

// Bit n stands for ability n of: jump, crouch, roll, r1, r2, l1, l2, heal.
using AbilitySet = std::uint8_t;

// The ability index of a name (white space at both ends ignored, ASCII case ignored).
std::optional<unsigned> ability_index(std::string_view name);

// The flag rule of every boolean option: true is on; an integer is on when its signed 64-bit
// value is not 0 (an unsigned value past the signed range is off); everything else is off.
bool read_flag(const boost::json::value& slot, std::string_view key);

bool death_link(const boost::json::value& slot);
bool trap_link(const boost::json::value& slot);
bool region_sync(const boost::json::value& slot);
bool auto_equip(const boost::json::value& slot);
bool no_fall_damage(const boost::json::value& slot);
bool merchant_bells_on_talk(const boost::json::value& slot);
bool enable_dlc(const boost::json::value& slot);

// "no_weapon_requirements", or failing that the older "remove_weapon_and_spell_requirements".
bool no_weapon_requirements(const boost::json::value& slot);

// A strictly boolean option: missing (or no "options") is false; true/false; the integers 0 and
// 1. Anything else fails with "options.<key> must be boolean or 0/1".
std::expected<bool, std::string> read_bool_strict(const boost::json::value& slot, std::string_view key);

// "/options/flatten_regular_upgrades" when it is a non-zero integer (negative values returned as
// they are), else 1 when "reduce_non_somber_upgrade_cost" is on, else 0. Unclamped.
std::int64_t upgrade_cost_cap(const boost::json::value& slot);

// "/options/coop_difficulty" clamped to 0..9; 0 for anything but an integer.
std::uint32_t coop_difficulty(const boost::json::value& slot);

// Every how many DeathLinks one is applied (inbound) or sent (outbound); 1 means every one.
struct DeathLinkAmnesty {
    std::uint32_t inbound = 1;
    std::uint32_t outbound = 1;

    bool operator==(const DeathLinkAmnesty&) const = default;
};

// Each member an integer from 1 to 4294967295 as it stands; anything else gives 1.
DeathLinkAmnesty death_link_amnesty(const boost::json::value& slot);

// The bits of the ability names among the string elements of "options"."locked_abilities".
AbilitySet locked_abilities(const boost::json::value& slot);

// Top-level "abilityUnlockItems": framework item id (decimal member name) to the one-bit set of
// the ability its string value names. Members with another key or value are skipped.
std::unordered_map<std::int64_t, AbilitySet> ability_unlock_items(const boost::json::value& slot);

struct NoEquipLoadMode {
    enum class Kind { Off, Light, Medium, Unknown };
    Kind kind = Kind::Off;
    std::int64_t value = 0;  // the mode number the seed sent, for Unknown only

    static NoEquipLoadMode off() { return {}; }
    static NoEquipLoadMode light() { return {Kind::Light, 0}; }
    static NoEquipLoadMode medium() { return {Kind::Medium, 0}; }
    static NoEquipLoadMode unknown(std::int64_t v) { return {Kind::Unknown, v}; }

    bool operator==(const NoEquipLoadMode&) const = default;
};

// true or 1: Light; 2: Medium; any other integer: Unknown; everything else (false, 0,
// fractions, other types, missing): Off.
NoEquipLoadMode no_equip_load(const boost::json::value& slot);

}  // namespace ks_logic::options
