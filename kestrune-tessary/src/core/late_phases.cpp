#include "kestrune_tessary/core/late_phases.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "kestrune_tessary/core/bingo_progress.hpp"
#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "ks_logic/gameplay/upgrades.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/start_item_backfill.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/progression/goal.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/shops/shop_views.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "ks_logic/progression/region.hpp"
#include "shared/core_driver.hpp"
#include "shared/log.hpp"
#include "tessary_rs/client.hpp"

namespace kestrune_tessary::core {

namespace {

namespace tc = tessary_rs::client;
namespace tp = tessary_rs::protocol;

constexpr std::uint32_t kGoalEvery = 15;

// Dovrek's healthbar: the npc parameter id of the shown boss healthbar, read from `GameDataMan`.
enum class Healthbar : std::uint8_t { down, up, undetermined };
constexpr std::uint32_t kDovrekNpcBase = 47100000;
constexpr std::uintptr_t kRightHandFirst = 920;
constexpr std::uintptr_t kRightHandSecond = 924;

// The fight latch and the swap record, kept for the process as the fight outlives any seed.
struct SpearSwap {
    bool fight_handled = false;
    bool active = false;
    std::uint32_t remembered[2] = {0, 0};
};
std::mutex g_swap_mutex;
SpearSwap g_swap;

bool is_spear(std::optional<std::uint32_t> id) { return id && *id / 100 == kSerpentHunterSpear / 100; }

void console_line(CoreState& state, const std::string& text) {
    shared::core::log_rich(state.driver, tc::rich_text_from_str(text));
}

}  // namespace

bool update_received_names(CoreState& state) {
    const tc::Client* client = connected_client(state);
    if (client == nullptr) return false;
    ReceivedNameCache& cache = state.received_names;
    const auto& stream = client->received_items;
    if (cache.connection != state.driver.connections || cache.through > stream.size()) {
        cache = ReceivedNameCache();
        cache.connection = state.driver.connections;
    }
    const std::size_t end = std::min(stream.size(), cache.through + kReceivedNamesPerFrame);
    for (; cache.through < end; ++cache.through) cache.names.insert(stream[cache.through].item.item.name.str());
    return cache.through == stream.size();
}

std::optional<std::vector<std::string>> regions_not_completed(CoreState& state) {
    auto viewed = shop_views::viewed_checks();
    if (!viewed) return std::nullopt;
    const tc::Client* client = connected_client(state);
    static const std::unordered_set<std::int64_t> kNone;
    const auto& checked = client ? client->checked_locations : kNone;
    static const std::unordered_map<std::int64_t, std::string> kNoRegions;
    const auto& regions = state.seed_config ? state.seed_config->location_regions : kNoRegions;
    auto left_out = region::goal_region_name();
    OutstandingRegionsCache& cache = state.outstanding_regions;
    const bool same = cache.valid && cache.connection == state.driver.connections &&
                      cache.counted == state.slot_locations.size() && cache.checked == checked.size() &&
                      cache.viewed == viewed->size() && cache.left_out == left_out;
    if (!same) {
        cache.regions =
            ks_logic::slot_data::outstanding_regions(state.slot_locations, regions, left_out, checked, *viewed);
        cache.connection = state.driver.connections;
        cache.counted = state.slot_locations.size();
        cache.checked = checked.size();
        cache.viewed = viewed->size();
        cache.left_out = std::move(left_out);
        cache.valid = true;
    }
    return cache.regions;
}

bool start_item_backfill_allowed(bool hook_ran, std::optional<shared::Clock::Monotonic> stable_since,
                                 shared::Clock::Monotonic now, bool reconciler_log_mode, bool delivery_refused) {
    const bool settled = hook_ran || (stable_since && now - *stable_since >= kBackfillStableFor);
    return settled && reconciler_log_mode && !delivery_refused;
}

void show_kept_refusal(CoreState& state) {
    if (!state.seed_refusal || state.version_mismatch_acknowledged) return;
    // The queue refreshes an identical text, so this keeps one toast up rather than many.
    state.toasts.push_owned(std::string(*state.seed_refusal), core_clock_ms(state));
}

PhaseResult region_unlock_notices_phase(CoreState& state, TickFrame& frame) {
    const region::RegionLockConfig* config =
        state.seed_config && state.seed_config->region_locks ? &*state.seed_config->region_locks : nullptr;
    for (const auto& name : frame.opened_regions) {
        bool walk_in = false;
        if (config) {
            if (auto it = config->region_graces.find(name + " Lock"); it != config->region_graces.end()) {
                walk_in = it->second.empty();
            }
        }
        std::string text = ks_logic::region::unlocked_text(name, walk_in);
        console_line(state, text);
        if (state.region_notices_primed) state.toasts.push_owned(std::move(text), core_clock_ms(state));
    }
    state.region_notices_primed = true;
    return PhaseResult::next();
}

PhaseResult goal_status_phase(CoreState& state, TickFrame& frame) {
    const bool names_ready = update_received_names(state);
    if (state.goal_sent || !state.seed_config || !state.seed_config->goal) return PhaseResult::next();
    const goal::GoalConditions& goal = *state.seed_config->goal;
    const bool gate = goal.bingo_board
                          ? state.pending_checks.empty() && state.flag_poll.owed_sweep_flags.empty() && frame.grant_gate
                          : frame.grant_gate;
    if (!gate || !state.progression_targets_applied || state.tick_counter % kGoalEvery != 0 || !names_ready) {
        return PhaseResult::next();
    }
    tc::Client* client = connected_client(state);
    if (client == nullptr) return PhaseResult::next();

    const auto earned = format_slot_key(state);
    if (!goal::conditions_met(goal, state.slot_locations, *client, state.received_names.names,
                              earned ? &*earned : nullptr)) {
        return PhaseResult::next();
    }
    client = connected_client(state);
    if (client == nullptr) return PhaseResult::next();
    if (auto sent = client->send(tp::ClientMessage{tp::StatusUpdate{tp::ClientStatus::Goal}}); !sent) {
        shared::log::warn(kLogTarget, "goal: set_status(Goal) failed (will retry next poll): {}",
                          tessary_rs::error::to_string(sent.error()));
        return PhaseResult::next();
    }
    state.goal_sent = true;
    shared::log::info(kLogTarget, "goal: all goal locations complete -> ClientStatus::Goal sent");
    console_line(state, "GOAL COMPLETE! Victory sent to Tessary.");
    return PhaseResult::next();
}

PhaseResult boss_grant_phase(CoreState&, TickFrame& frame) {
    const auto word = game::game_data_word_cc();
    const Healthbar bar = !word ? Healthbar::undetermined
                                : (*word - kDovrekNpcBase < 10000u ? Healthbar::up : Healthbar::down);
    // The boss presence, the sightings and the spear's grant come with the serpent-hunter module.
    const std::optional<std::uint32_t> held =
        frame.grant_gate ? inventory::best_held_weapon(kSerpentHunterSpear) : std::nullopt;

    std::lock_guard lock(g_swap_mutex);
    SpearSwap& swap = g_swap;
    if (bar == Healthbar::up && !swap.fight_handled) {
        if (held) {
            swap.fight_handled = true;
            const auto first = auto_equip::read_player_field(kRightHandFirst);
            const auto second = auto_equip::read_player_field(kRightHandSecond);
            if (first && second) {
                swap.remembered[0] = *first;
                swap.remembered[1] = *second;
                swap.active = true;
            }
            auto_equip::on_received(*held);
            shared::log::info(kLogTarget,
                              "boss-grant: Dovrek's healthbar is up and the spear was already in the bag -- putting "
                              "it in your hand (queued {:#010x})",
                              *held);
        }
    } else if (bar == Healthbar::down) {
        swap.fight_handled = false;
    }

    const auto first = auto_equip::read_player_field(kRightHandFirst);
    const auto second = auto_equip::read_player_field(kRightHandSecond);
    const bool spear_first = is_spear(first);
    const bool spear_in_hand = spear_first || is_spear(second);
    const std::uint32_t restore = swap.active ? swap.remembered[spear_first ? 0 : 1] : 0;
    const bool restore_valid = restore >= 1;
    if (bar == Healthbar::down) {
        const bool was_active = swap.active && restore_valid;
        swap.active = false;
        if (was_active && spear_in_hand && !auto_equip::queue_has_weapon()) {
            const auto split = ks_logic::upgrades::split_weapon_level(restore);
            const auto own = split ? inventory::best_held_weapon(split->first) : std::nullopt;
            if (own) {
                auto_equip::on_received(*own);
                shared::log::info(kLogTarget,
                                  "boss-grant: Dovrek's fight is over -- putting your own weapon back (queued {:#010x})",
                                  *own);
            } else {
                shared::log::info(kLogTarget,
                                  "boss-grant: Dovrek's fight is over, but the weapon you were holding ({:#010x}) is "
                                  "not a row the bag still has -- leaving your loadout alone",
                                  restore);
            }
        }
    } else if (!(swap.active && restore_valid)) {
        swap.active = false;
    }

    auto_equip::set_boss_fight(bar == Healthbar::up && (auto_equip::boss_fight() || auto_equip::queue_is_empty()));
    return PhaseResult::next();
}

void reset_boss_fight_state() {
    std::lock_guard lock(g_swap_mutex);
    g_swap = SpearSwap{};
}

PhaseResult region_progression_phase(CoreState& state, TickFrame& frame) {
    // Random start, natural keys, region sync, the received-lock reconcile, grace items and
    // attunement, the area-lock watch, the capital reconciler and the festival steps take their
    // places here with the region locks.
    if (!state.seed_config || !state.seed_config->region_locks || !state.seed_config->goal) {
        return PhaseResult::next();
    }
    const region::RegionLockConfig& config = *state.seed_config->region_locks;
    const goal::GoalConditions& goal = *state.seed_config->goal;
    const bool regions_policy = region::goal_unlock_policy() == region::GoalUnlockPolicy::regions_completed;
    std::optional<std::vector<std::string>> outstanding;
    if (regions_policy) {
        outstanding = regions_not_completed(state);
    }
    update_received_names(state);
    const auto& names = state.received_names.names;
    const auto received = [&names](std::string_view name) { return names.contains(std::string(name)); };

    if (auto line = region::goal_approach_tick(config, goal.required_items, received)) {
        frame.status_lines.push_back(std::move(*line));
    }
    // Under regions_completed the gate waits for the viewed-shop data.
    if (!regions_policy || outstanding) {
        if (auto line = region::goal_gate_tick(config, goal.required_items, goal.great_rune_items,
                                               goal.great_runes_required, received, outstanding)) {
            frame.status_lines.push_back(std::move(*line));
        }
    }
    return PhaseResult::next();
}

PhaseResult region_lines_phase(CoreState& state, TickFrame& frame) {
    for (const auto& line : frame.status_lines) console_line(state, line);
    frame.status_lines.clear();
    return PhaseResult::next();
}

PhaseResult start_item_backfill_phase(CoreState& state, TickFrame&) {
    start_item_backfill::run(start_item_backfill_allowed(detour::add_item_hook_ran(), state.world_stable_since,
                                                         state.clock.now(), reconcile_io::log_mode(),
                                                         reconcile_io::refusal_latched()));
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
