#pragma once
// The second half of the client-feature handshake: once the feature modules are configured, ask
// every supported feature whether it actually turned on ("armed") in this session, and sort the
// seed's declared features into honoured and dark ones. The session gathers the facts each
// feature's arming depends on into FeatureArmFacts (module switches, goal and board, integration
// read-backs); everything from there on is decided here.

#include "ks_logic/core/log_line.hpp"
#include "ks_logic/core/options.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ks_logic::feature_handshake {

inline constexpr std::string_view kTarget = "kestrune_tessary::feature_handshake";

struct BingoBoardFacts {
    std::uint32_t size = 0;       // cells per side
    std::uint32_t catalogue = 0;  // the square catalogue the board was drawn from
};

struct FeatureArmFacts {
    // The seed's goal conditions, when it has any; the board only when the goal carries one.
    bool goal_present = false;
    std::optional<BingoBoardFacts> board;
    std::vector<std::uint32_t> required_boss_flags;
    // Gates of the grace-attunement configuration, when the session has one.
    std::optional<std::size_t> attunement_gates;
    bool armor_bundles = false;           // the armour-bundle table has an entry
    bool goal_unlock_by_regions = false;  // "/options/goal_region_unlock_policy" is 1
    bool reveal_sweep_boss_names = false;
    // Companion-library read-backs confirming what the client pushed.
    bool tobbin_capabilities = false;
    bool tobbin_regression = false;
    bool tobbin_stats = false;
    bool tobbin_spraypack = false;
    bool tobbin_hatling = false;
    bool tobbin_dashling_movement = false;
    bool bingo_active = false;  // goal present and the client-side bingo state exists

    // State the slot-data application and the feature modules keep.
    bool scaling_ceiling = false;
    bool auto_equip = false;  // the auto-equip mode is not off
    bool stone_auto_upgrade = false;
    std::uint32_t global_blessing_level = 0;
    bool rune_reward_scaling = false;
    bool merchant_bells_on_talk = false;
    options::NoEquipLoadMode no_equip_load;
    bool spawn_trap_name_parses = false;  // the trap parser accepts a sample spawn-trap name
    bool blackout_name_parses = false;    // "Trap: Blackout" maps to the blackout kind
    bool trap_link = false;
    bool region_sync = false;
    // Amnesty periods; nothing when the value's lock was poisoned (that value is not armed).
    std::optional<std::uint32_t> amnesty_inbound_every;
    std::optional<std::uint32_t> amnesty_outbound_every;
    bool message_injection_healthy = false;  // not disabled by a failed read-back or repository check
    bool ability_lock_active = false;
};

struct FeatureArmRow {
    std::string_view feature;
    bool (*armed)(const FeatureArmFacts&);
};

struct FeatureArmEntry {
    std::string_view feature;
    bool armed = false;

    bool operator==(const FeatureArmEntry&) const = default;
};

std::vector<FeatureArmEntry> evaluate_arm_table(const FeatureArmFacts& facts);

struct FeatureHandshakeOutcome {
    std::size_t declared_count = 0;        // every declared element, unsupported and repeats included
    std::vector<std::string> dark;         // declared, supported, not armed
    std::vector<std::string> honoured;     // declared and armed
    std::vector<std::string> undeclared;   // armed, not declared

    bool operator==(const FeatureHandshakeOutcome&) const = default;
};

FeatureHandshakeOutcome reconcile(std::span<const std::string> declared, std::span<const FeatureArmEntry> entries);

// The handshake's log lines, in order: the dark warning (if any), the summary, honoured and
// undeclared lists (each if not empty).
std::vector<LogLine> log_lines(const FeatureHandshakeOutcome& outcome);

}  // namespace ks_logic::feature_handshake
