/*
 * Compares the features a seed declares with those that really switched on in this client.
 * evaluate_arm_table turns a snapshot of facts into one armed flag per table row, reconcile sorts
 * declared names and armed rows into honoured, dark and undeclared, and log_lines puts the outcome
 * into words. They share no mutable state and are meant to run in that order, each working on the
 * result of the one before.
 */
#include "ks_logic/core/feature_handshake.hpp"

#include "ks_logic/core/contract.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace ks_logic::feature_handshake {

namespace {

using F = FeatureArmFacts;

// Guards the optional board: rows that read board->size or board->catalogue test this first and
// rely on && stopping before the dereference.
bool has_board(const F& f) { return f.goal_present && f.board.has_value(); }
bool catalogue_is(const F& f, std::uint32_t c) { return has_board(f) && f.board->catalogue == c; }

// Each row pairs a feature name with a test that reads only the facts. The count must match the
// rows, as spare entries would have no usable test to call. For an active bingo with a goal, a
// board of size 6 and catalogue 5, six of the eight bingo rows arm; bingo_e2_v1 and bingo_e3_v1
// stay off because they want exactly 3 and 4.
constexpr std::array<FeatureArmRow, 33> kArmTable = {{
    {"bingo_v1", [](const F& f) { return f.bingo_active; }},
    {"bingo_board_sizes_v1", [](const F& f) { return f.bingo_active && has_board(f) && f.board->size >= 6; }},
    {"bingo_e1_v1", [](const F& f) { return has_board(f) && f.board->catalogue >= 2; }},
    {"bingo_e2_v1", [](const F& f) { return f.bingo_active && catalogue_is(f, 3); }},
    {"bingo_manual_v1", [](const F& f) { return catalogue_is(f, 5); }},
    {"bingo_e3_v1", [](const F& f) { return f.bingo_active && catalogue_is(f, 4); }},
    {"bingo_unique_checks_v1", [](const F& f) { return f.bingo_active && has_board(f); }},
    {"bingo_full_predicates_v1", [](const F& f) { return f.bingo_active && catalogue_is(f, 5); }},
    {"scaling_ceiling", [](const F& f) { return f.scaling_ceiling; }},
    {"auto_equip", [](const F& f) { return f.auto_equip; }},
    {"stone_auto_upgrade", [](const F& f) { return f.stone_auto_upgrade; }},
    {"dlc_blessing_catchup", [](const F& f) { return f.global_blessing_level == 3; }},
    {"rune_reward_scaling", [](const F& f) { return f.rune_reward_scaling; }},
    {"grace_attunement", [](const F& f) { return f.attunement_gates.value_or(0) >= 1; }},
    {"merchant_bells_on_talk", [](const F& f) { return f.merchant_bells_on_talk; }},
    {"no_equip_load_roll",
     [](const F& f) { return f.no_equip_load.kind == options::NoEquipLoadMode::Kind::Medium; }},
    {"spawn_traps", [](const F& f) { return f.spawn_trap_name_parses; }},
    {"blackout", [](const F& f) { return f.blackout_name_parses; }},
    {"trap_link", [](const F& f) { return f.trap_link; }},
    {"region_sync", [](const F& f) { return f.region_sync; }},
    {"death_link_amnesty",
     [](const F& f) {
         // An absent value reads as 0, and 1 is not enough either; one direction reaching 2 arms
         // the row.
         return f.amnesty_inbound_every.value_or(0) >= 2 || f.amnesty_outbound_every.value_or(0) >= 2;
     }},
    {"armor_bundles", [](const F& f) { return f.armor_bundles; }},
    {"region_completion_goal_gate", [](const F& f) { return f.goal_unlock_by_regions; }},
    {"shop_preview_fmg_insert", [](const F& f) { return f.message_injection_healthy; }},
    {"ability_unlock", [](const F& f) { return f.ability_lock_active; }},
    {"reveal_sweep_boss_names", [](const F& f) { return f.reveal_sweep_boss_names; }},
    {"tobbin_capabilities_v1", [](const F& f) { return f.tobbin_capabilities; }},
    {"tobbin_regression_v1", [](const F& f) { return f.tobbin_regression; }},
    {"tobbin_stats_v1", [](const F& f) { return f.tobbin_stats; }},
    {"tobbin_spraypack_v1", [](const F& f) { return f.tobbin_spraypack; }},
    {"tobbin_hatling_v1", [](const F& f) { return f.tobbin_hatling; }},
    {"tobbin_dashling_movement_v1", [](const F& f) { return f.tobbin_dashling_movement; }},
    {"required_bosses_v1",
     [](const F& f) {
         // A single zero among the flags keeps the row off, so {71, 0} does not arm while {71, 72}
         // does. The empty test is needed because a search for zero in an empty list also finds
         // nothing.
         return f.goal_present && !f.required_boss_flags.empty() &&
                std::find(f.required_boss_flags.begin(), f.required_boss_flags.end(), 0u) ==
                    f.required_boss_flags.end();
     }},
}};

// The separator goes before each element except the first, so two ids give ["a", "b"] and an empty
// list gives [].
std::string quoted_list(std::span<const std::string> ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += '"';
        out += ids[i];
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace


// Unarmed rows are kept as well, in table order, so the result has one entry for every row.
std::vector<FeatureArmEntry> evaluate_arm_table(const FeatureArmFacts& facts) {
    std::vector<FeatureArmEntry> entries;
    entries.reserve(kArmTable.size());
    for (const auto& row : kArmTable) {
        entries.push_back({row.feature, row.armed(facts)});
    }
    return entries;
}

// Suppose auto_equip and blackout are declared and supported, while auto_equip and trap_link are
// armed. Then auto_equip is honoured, blackout is dark and trap_link is undeclared.
FeatureHandshakeOutcome reconcile(std::span<const std::string> declared, std::span<const FeatureArmEntry> entries) {
    FeatureHandshakeOutcome out;
    // Counts the declarations before unsupported ones are skipped, so it can exceed honoured and
    // dark together.
    out.declared_count = declared.size();
    for (const auto& feature : declared) {
        if (!contract::is_supported_feature(feature)) {
            continue;
        }
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const FeatureArmEntry& e) { return e.feature == feature; });
        // A supported feature without a table row is treated like an unarmed one and goes to dark,
        // so a forgotten row shows up as a warning.
        if (entry != entries.end() && entry->armed) {
            out.honoured.push_back(feature);
        } else {
            out.dark.push_back(feature);
        }
    }
    for (const auto& entry : entries) {
        if (entry.armed && std::find(declared.begin(), declared.end(), entry.feature) == declared.end()) {
            out.undeclared.emplace_back(entry.feature);
        }
    }
    return out;
}

// Gives one to four lines. The summary is always present, the warning comes first if anything is
// dark, and the two name lists appear only when they have content.
std::vector<LogLine> log_lines(const FeatureHandshakeOutcome& outcome) {
    const std::string target(kTarget);
    std::vector<LogLine> lines;
    if (!outcome.dark.empty()) {
        lines.push_back({LogLevel::Warn, target, contract::declared_not_armed_text(outcome.dark)});
    }
    lines.push_back({LogLevel::Info, target,
                     fmt::format("feature-handshake: {} declared, {} armed as declared, {} declared-but-dark, "
                                 "{} armed without being declared (normal: a seed only declares what an older "
                                 "client would break on)",
                                 outcome.declared_count, outcome.honoured.size(), outcome.dark.size(),
                                 outcome.undeclared.size())});
    if (!outcome.honoured.empty()) {
        lines.push_back({LogLevel::Info, target,
                         fmt::format("feature-handshake: honoured {}", quoted_list(outcome.honoured))});
    }
    if (!outcome.undeclared.empty()) {
        lines.push_back({LogLevel::Info, target,
                         fmt::format("feature-handshake: on but undeclared {}", quoted_list(outcome.undeclared))});
    }
    return lines;
}

}  // namespace ks_logic::feature_handshake
