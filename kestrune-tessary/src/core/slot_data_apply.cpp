#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/progression/fogwall.hpp"
#include "kestrune_tessary/progression/region_sync.hpp"
#include "ks_logic/progression/tracker.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <span>
#include <utility>
#include <vector>
#include <unordered_set>

#include <boost/json/value.hpp>

#include "core/slot_data_steps.hpp"
#include "kestrune_tessary/checks/flagpoll.hpp"
#include "kestrune_tessary/core/config_watch.hpp"
#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "kestrune_tessary/runtime/off_frame.hpp"
#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/delivery/flask.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/delivery/start_item_backfill.hpp"
#include "kestrune_tessary/delivery/startgrants.hpp"
#include "kestrune_tessary/core/flagpoll.hpp"
#include "kestrune_tessary/core/log_lines.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/core/static_tables.hpp"
#include "kestrune_tessary/core/feature_handshake.hpp"
#include "kestrune_tessary/gameplay/deathlink.hpp"
#include "kestrune_tessary/gameplay/lothe_blessing.hpp"
#include "kestrune_tessary/gameplay/rune_rewards.hpp"
#include "kestrune_tessary/gameplay/runes.hpp"
#include "kestrune_tessary/gameplay/scaling.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "kestrune_tessary/gameplay/no_equip_load.hpp"
#include "kestrune_tessary/gameplay/no_fall_damage.hpp"
#include "kestrune_tessary/gameplay/no_weapon_reqs.hpp"
#include "kestrune_tessary/runtime/version.hpp"
#include "kestrune_tessary/gameplay/spell_slot_length.hpp"
#include "kestrune_tessary/gameplay/upgrade_cost.hpp"
#include "kestrune_tessary/gameplay/traps.hpp"
#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "kestrune_tessary/integrations/update_check.hpp"
#include "kestrune_tessary/progression/ability_lock.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "kestrune_tessary/progression/fast_travel.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "ks_logic/core/contract.hpp"
#include "ks_logic/core/mfg_targets.hpp"
#include "ks_logic/core/options.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "ks_logic/progression/goal.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "ks_base/clock.hpp"
#include "shared/crash_registries.hpp"
#include "ks_base/log.hpp"
#include "shared/core_driver.hpp"
#include "tessary_rs/client/client.hpp"

namespace kestrune_tessary::core {

namespace {

namespace sd = ks_logic::slot_data;

// A host item id is 32 bits: a value outside that range, cut to its low bits, would grant an
// item the seed never meant. Such an entry is dropped, with one warning for each.
void drop_out_of_range_host_ids(sd::ItemMap& item_map) {
    std::vector<std::pair<std::int64_t, std::int64_t>> dropped;
    std::erase_if(item_map, [&](const auto& entry) {
        const std::int64_t host = entry.second;
        if (host >= 0 && host <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return false;
        dropped.emplace_back(entry.first, host);
        return true;
    });
    std::sort(dropped.begin(), dropped.end());
    for (const auto& [id, host] : dropped) {
        ks_base::log::warn(kLogTarget,
                          "slot_data: `tyIdsToItemIds` maps item {} to {}, which is no 32-bit host item id -- DROPPED "
                          "(cut to 32 bits it would grant another item)",
                          id, host);
    }
}

}  // namespace

// An application under way: the seed configuration it builds, the tables built for the session
// and put in place together at its end, and the next step.
struct SlotDataRun {
    std::uint64_t connection = 0;
    std::string room_seed;
    std::optional<std::string> prior_seed;
    SeedConfig config;
    std::size_t next_step = 0;
    detail::ShopSteps shop;
    std::optional<shared::core::SeedTags> tag_options;
    ks_logic::tracker::TrackerRegions tracker_regions;
    std::unordered_map<std::int64_t, std::uint32_t> item_map;
    std::optional<FlagPollTables> poll_tables;
    // The poll tables being built by the file-jobs worker for a run applied a share a tick.
    struct PollTablesBuild {
        std::atomic<bool> done{false};
        std::optional<FlagPollTables> tables;
    };
    std::shared_ptr<PollTablesBuild> poll_build;
    std::optional<ks_logic::great_runes::PossessionMap> possession;  // from the poll tables' table
    std::unordered_set<std::int64_t> region_checks;
    // The session's copy of the progression surface, made a slice at a time, and the walk over
    // the surface that a slice resumes.
    std::unordered_set<std::int64_t> progression_locations;
    std::unordered_set<std::int64_t>::const_iterator progression_next;
    bool progression_copying = false;
    // The dump's keys in order once its header is written, and the next one to write.
    std::optional<std::vector<std::string>> dump_keys;
    std::size_t dump_next = 0;
    // The walk over the item map that the own items' names resume.
    ks_logic::slot_data::ItemMap::const_iterator own_names_next;
    bool own_names_walking = false;
};

// The static tables read ahead for a connection (the driver's count of connections made once it is
// made), or still being read.
struct StaticTablesRead {
    std::uint64_t connection = 0;
    std::future<std::shared_ptr<const StaticTables>> tables;
};

namespace {

// The tables the application of this connection reads: those read ahead for it, else read now. A
// read still under way is not waited for: the worker yields its core to the frame's thread, and a
// frame that waited for it could wait for as long as the machine is busy.
std::shared_ptr<const StaticTables> take_static_tables(const TickContext& ctx, SeedTables& seed) {
    const auto read = std::exchange(seed.static_tables_read, nullptr);
    if (read && read->connection == ctx.driver.connections &&
        read->tables.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        try {
            if (auto tables = read->tables.get()) return tables;
        } catch (const std::future_error&) {
            // The read did not finish (its job was dropped): read here instead.
        }
    }
    return std::make_shared<const StaticTables>(read_static_tables());
}

// The time a tick's share of the application may take, on the steady clock and counted from the
// tick's beginning: the entry counts cannot tell what a step costs, and the first run of each
// step's code is slow (pages and caches still cold), so a tick also ends once this much has
// passed. A tick that is already past it (the take-over tick, which installs the hooks) runs one
// step; a small seed on a fast machine still applies within a few ticks.
constexpr auto kApplyTime = std::chrono::microseconds(40);

// A tick's share: the entries walked and when the tick began.
struct TickShare {
    std::size_t spent = 0;
    std::chrono::steady_clock::time_point start = ks_base::work_now();

    bool time_spent() const { return ks_base::work_now() - start >= kApplyTime; }
};

// What a step works on: the run, the slot data and client it reads, and the tick's share.
struct StepContext {
    SlotDataRun& run;
    SeedTables& seed;
    const boost::json::value& slot;
    const tessary_rs::client::Client& client;
    const TickShare& share;
};

// A step of the application and the size of the tables it walks (its share of a tick). A step
// over a table too large for one tick runs as `slice` instead, a share a tick, until it reports
// itself done.
struct Step {
    std::size_t (*cost)(const StepContext&);
    void (*run)(StepContext&);
    bool (*slice)(StepContext&) = nullptr;
};

// The entries of a top-level member that is an object or an array.
std::size_t entries(const boost::json::value& slot, std::string_view key) {
    const auto* object = slot.if_object();
    const auto* value = object == nullptr ? nullptr : object->if_contains(key);
    if (value == nullptr) return 0;
    if (const auto* o = value->if_object()) return o->size();
    if (const auto* a = value->if_array()) return a->size();
    return 0;
}

// The entries of every top-level member together: what dumping or checking the whole slot walks.
std::size_t slot_entries(const StepContext& c) {
    const auto* object = c.slot.if_object();
    if (object == nullptr) return 1;
    std::size_t total = 1 + object->size();
    for (const auto& member : *object) total += entries(c.slot, member.key());
    return total;
}

std::size_t small(const StepContext&) { return 1; }
std::size_t location_flags(const StepContext& c) { return 1 + c.run.config.location_flag_map.size(); }

// The entries a tick's share of the application walks: a large seed takes a tick for each step
// over its big tables (and the clock may cut any share shorter).
constexpr std::size_t kApplySlice = 4096;
// The entries a sliced step walks on one tick.
constexpr std::size_t kWalkSlice = 4096;

// A sliced step walks in chunks of this many entries and looks at the clock between them: on a
// busy machine a whole slice of a fresh table (its nodes faulting their pages in) took longer
// than a frame may.
constexpr std::size_t kWalkChunk = 128;

// Runs `chunk(count)` (true once the walk is through) a chunk at a time until the walk is through,
// a slice is walked or the tick's time is spent; a tick always walks at least one chunk.
template <class Chunk>
bool walk_slice(const StepContext& c, Chunk&& chunk) {
    for (std::size_t walked = 0;;) {
        if (chunk(kWalkChunk)) return true;
        walked += kWalkChunk;
        if (walked >= kWalkSlice || c.share.time_spent()) return false;
    }
}

// A sliced walk over the location flags: its share on this tick is what is left of it, at most a
// slice.
std::size_t location_walk(const StepContext& c) {
    return 1 + std::min(c.run.config.location_flag_map.size(), kWalkSlice);
}
std::size_t location_read(const StepContext& c) {
    if (c.run.config.bedrock) return 1 + entries(c.slot, "locationIdsToKeys");
    return 1 + std::min(entries(c.slot, "locationFlags") - c.run.shop.location_read.next, kWalkSlice);
}
// A sliced read of a top-level member: its share on a tick is at most a slice.
std::size_t member_walk(const StepContext& c, std::string_view key) {
    return 1 + std::min(entries(c.slot, key), kWalkSlice);
}
bool copy_location_flags(StepContext& c) {
    return walk_slice(c, [&](std::size_t n) { return detail::copy_location_flags_step(c.run.config, c.run.shop, n); });
}

const boost::json::value* slot_member(const boost::json::value& slot, std::string_view key) {
    const auto* object = slot.if_object();
    return object == nullptr ? nullptr : object->if_contains(key);
}

// The dump a line at a time until the tick's time is spent, at least one line a tick: a seed's
// dump runs to a hundred lines, and the first run of the code that writes them is slow.
bool dump_slice(StepContext& c) {
    const auto* object = c.slot.if_object();
    if (object == nullptr) return true;
    auto& run = c.run;
    if (!run.dump_keys) {
        write_log_line(sd::dump_header_line(object->size()));
        run.dump_keys = sd::dump_keys(*object);
        run.dump_next = 0;
        if (c.share.time_spent()) return run.dump_keys->empty();
    }
    while (run.dump_next < run.dump_keys->size()) {
        const std::span<const std::string> key(&(*run.dump_keys)[run.dump_next++], 1);
        for (const auto& [name, text] : collect_dump_lines(c.slot, key)) write_log_line(sd::dump_member_line(name, text));
        if (c.share.time_spent()) break;
    }
    return run.dump_next >= run.dump_keys->size();
}

// The own items' names, a few at a time until the tick's time is spent: in a large data package
// each name's lookup walks memory nothing has touched yet, and 64 of them took a fifth of a
// millisecond of one tick.
constexpr std::size_t kNameChunk = 8;
bool own_item_names_slice(StepContext& c) {
    auto& run = c.run;
    auto& config = run.config;
    if (!run.own_names_walking) {
        config.own_item_names.clear();
        run.own_names_next = config.item_map.begin();
        run.own_names_walking = true;
    }
    while (run.own_names_next != config.item_map.end()) {
        own_item_names(config.item_map, run.own_names_next, kNameChunk, &c.client.own_game(), config.own_item_names);
        if (run.own_names_next != config.item_map.end() && c.share.time_spent()) return false;
    }
    run.own_names_walking = false;
    keyitems::arm_altar_restores(config.own_item_names);
    return true;
}

// Steps 1 to 48 of the application in their fixed order; the application's result is the run's
// configuration once the last has run.
constexpr std::array kApplySteps{
    // 1. The previous seed's ids leave the crash handler's registry; this seed's writers register
    //    their own as they configure.
    Step{small,
         [](StepContext&) {
             shared::crash_handler::reset_seed_ids();
             runtime::run_file_job([] { shared::crash_handler::warm_seed_ids(); });
         }},
    // 2. The slot data as it arrived, for anyone reading the log after a report.
    Step{slot_entries, nullptr, dump_slice},
    // 3-6. Version handshake, required client features, location-resolution profile and the
    //      contract check, each logged in that order.
    Step{[](const StepContext& c) { return 1 + (c.slot.is_object() ? c.slot.as_object().size() : 0); },
         [](StepContext& c) {
             auto checks = ks_logic::contract::run_checks(c.slot);
             write_log_lines(checks.lines);
             auto& config = c.run.config;
             config.version_refusal = std::move(checks.version_refusal);
             config.required_features = std::move(checks.required_features);
             config.unsupported_features = std::move(checks.unsupported_features);
             config.bedrock = checks.bedrock;
         }},
    // A large seed's location flags as read take their room on the file-jobs worker meanwhile.
    Step{small,
         [](StepContext& c) {
             if (!c.run.config.bedrock) detail::ask_room_ahead(c.run.shop, entries(c.slot, "locationFlags"), true);
         }},
    // 7. Options, tables and feature configuration.
    Step{small,
         [](StepContext& c) {
             const auto& slot = c.slot;
             auto& config = c.run.config;
             const auto switches = sd::read_feature_switches(slot);
             config.switches = switches;

             // DeathLink, its amnesty, TrapLink and RegionSync: the connection driver keeps the
             // connection's tags in step with these wishes once the application is done.
             write_log_lines(sd::deathlink_switch_lines(switches));
             c.run.tag_options = shared::core::SeedTags{switches.death_link, switches.trap_link, switches.region_sync};
             deathlink::configure_amnesty(switches.amnesty.inbound, switches.amnesty.outbound);
             traps::set_trap_link(switches.trap_link);
             region_sync::set_enabled(switches.region_sync);

             // Options whose feature modules read them in their own configure steps (equip load,
             // fall damage, ability lock, flasks, auto-equip, merchant bells): kept for the handshake.
             config.auto_equip = ks_logic::options::auto_equip(slot);
             config.merchant_bells_on_talk = ks_logic::options::merchant_bells_on_talk(slot);

             // Goal-gate policy, weapon requirements, spell slots, stone and held-level
             // auto-upgrade, global blessing and the blessing cap.
             write_log_lines(sd::progression_switch_lines(switches));
             region::set_goal_unlock_policy(switches.goal_unlock_by_regions
                                                ? region::GoalUnlockPolicy::regions_completed
                                                : region::GoalUnlockPolicy::items_held);
             stone_upgrade::set_armed(switches.stone_upgrade_armed);
             stone_upgrade::set_held_level_option(switches.held_level_option);
             stone_upgrade::set_regular_cost_cap(switches.regular_stone_cost_cap);
             stone_upgrade::set_affordable_levels(0, 0);
             no_weapon_reqs::set_enabled(switches.no_weapon_requirements);
             spell_slot_length::set_enabled(switches.spell_slot_length);
             upgrade_cost::configure(switches.upgrade_cost_cap);
             no_equip_load::configure(switches.no_equip_load);
             no_fall_damage::set_enabled(ks_logic::options::no_fall_damage(slot));
             if (no_fall_damage::enabled()) {
                 ks_base::log::info("kestrune_tessary::no_fall_damage",
                                   "no_fall_damage: enabled (fallDamageRate-0 SpEffect {}, spirit-spring style)",
                                   no_fall_damage::kSpEffect);
             }
             upgrades::set_auto_upgrade(switches.auto_upgrade_enabled);
             upgrades::set_global_blessing_level(switches.global_blessing_level);
             lothe_blessing::configure(switches.lothe_blessing_cap);
             upgrades::configure_global_blessing(
                 ks_logic::slot_data::parse_u32_triples(slot_member(slot, "dlcLothewoodFloorRanges")));
         }},
    // Item map, counts and armour bundles.
    Step{[](const StepContext& c) {
             return 1 + entries(c.slot, "tyIdsToItemIds") + entries(c.slot, "itemCounts") +
                    entries(c.slot, "armorBundles");
         },
         [](StepContext& c) {
             auto& config = c.run.config;
             auto items = sd::read_item_tables(c.slot);
             config.item_map = std::move(items.item_map);
             drop_out_of_range_host_ids(config.item_map);
             config.item_counts = std::move(items.item_counts);
             config.armor_bundles = std::move(items.armor_bundles);
             config.protected_goods_rows = std::move(items.protected_goods_rows);
         }},
    Step{[](const StepContext& c) { return 1 + c.run.config.item_map.size(); }, nullptr, own_item_names_slice},
    Step{small,
         [](StepContext& c) {
             const auto& slot = c.slot;
             auto& config = c.run.config;
             {
                 auto unlock_items = ks_logic::options::ability_unlock_items(slot);
                 ability_lock::log_active(ks_logic::options::locked_abilities(slot));
                 ability_lock::configure(unlock_items.empty() ? std::nullopt
                                                              : std::make_optional(std::move(unlock_items)));
             }

             // Region locks. The flags they open, reveal and light are the client's own writes:
             // none may enter the client's band. A seed with neither region table gets the built-in
             // regions of its lock items, cold until one of those locks arrives.
             {
                 sd::ClientFlagGuard guard;
                 config.region_locks = region::configure(slot, &guard);
                 write_log_lines(guard.log_lines(kLogTarget));
             }
             region::configure_capital_reconciler(slot);
             if (const auto* object = slot.if_object();
                 object == nullptr || (!object->contains("areaLockFlags") && !object->contains("regionOpenFlags"))) {
                 region::baked_fallback_prepare(config.region_locks, config.own_item_names);
             }
         }},
    Step{small,
         [](StepContext& c) {
             const auto& slot = c.slot;
             auto& config = c.run.config;
             config.fog_walls = fogwall::configure(slot);

             // Progressive tiers; their flags are written by the client, so none may enter its own
             // band.
             {
                 sd::ClientFlagGuard guard;
                 config.progressive_grants = sd::parse_progressive_grants(slot, &guard);
                 write_log_lines(guard.log_lines(kLogTarget));
             }

             // The per-seed name: this slot's alias, also the second half of the save-state file
             // name.
             config.player_name = tessary_rs::client::player_by_team_slot_or_panic(c.client)->alias;
         }},
    // 30. The sweep tables, for the flag poll.
    Step{[](const StepContext& c) { return 1 + entries(c.slot, "dungeonSweeps") + entries(c.slot, "dungeonSweepFlags"); },
         [](StepContext& c) {
             c.run.config.dungeon_sweeps = flagpoll::read_dungeon_sweeps(c.slot);
             c.run.config.dungeon_sweep_flags = flagpoll::read_dungeon_sweep_flags(c.slot);
         }},
    // 31. The start grants, and the start items handed to the backfill.
    Step{small,
         [](StepContext& c) {
             auto& config = c.run.config;
             std::vector<std::string> dropped;
             config.start_grants = startgrants::read_slot_data(c.slot, &dropped);
             for (const auto& text : dropped) ks_base::log::warn(kLogTarget, "{}", text);
             start_item_backfill::configure(config.start_grants.start_items);
             const auto& unique = config.start_grants.unique_start_grants;
             if (unique.empty()) {
                 ks_base::log::info(kLogTarget, "unique start grants: inert (no uniqueStartGrants in slot_data)");
             } else {
                 std::vector<std::string> pairs;
                 for (const auto& [goods, flag] : unique) pairs.push_back(fmt::format("({}, {})", goods, flag));
                 ks_base::log::info(kLogTarget,
                                   "unique start grants armed with {} entr{}: [{}] (goods, obtained-flag)",
                                   unique.size(), unique.size() == 1 ? "y" : "ies", fmt::join(pairs, ", "));
             }
         }},
    // 32. Location flags, shops, rolls and check lots, each over the seed's location flags.
    Step{location_read, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) {
                 return detail::location_flags_read_step(c.slot, c.run.config, c.run.shop, n);
             });
         }},
    Step{[](const StepContext& c) { return 1 + c.run.shop.location_read.out.size(); },
         [](StepContext& c) { detail::location_flags_step(c.slot, c.run.config, c.run.shop); }},
    Step{location_walk, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::clamp_flags_step(c.run.config, c.run.shop, n); });
         }},
    Step{[](const StepContext& c) {
             return 1 + c.run.config.item_map.size() + entries(c.slot, "shopPreviewGoods") +
                    entries(c.slot, "shopRowFlags");
         },
         [](StepContext& c) { detail::shop_rows_step(c.slot, c.run.config, c.run.shop); }},
    Step{[](const StepContext& c) { return member_walk(c, "shopInfiniteStock"); }, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::read_shop_stock_step(c.slot, c.run.shop, n); });
         }},
    Step{[](const StepContext& c) { return 1 + c.run.shop.stock_read.out.size(); },
         [](StepContext& c) { detail::configure_shop_stock(c.run.shop); }},
    Step{[](const StepContext& c) { return member_walk(c, "enemyDropRoll"); }, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::read_enemy_drops_step(c.slot, c.run.shop, n); });
         }},
    Step{[](const StepContext& c) { return 1 + c.run.shop.drops_read.out.size(); },
         [](StepContext& c) { detail::configure_enemy_drops(c.run.shop); }},
    Step{[](const StepContext& c) { return 1 + entries(c.slot, "mineMaterialRoll"); },
         [](StepContext& c) { detail::configure_mine_materials(c.slot); }},
    Step{[](const StepContext& c) { return member_walk(c, "checkLotBlankMap"); }, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::read_blank_map_step(c.slot, c.run.shop, n); });
         }},
    Step{[](const StepContext& c) { return member_walk(c, "checkLotBlankEnemy"); }, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::read_blank_enemy_step(c.slot, c.run.shop, n); });
         }},
    Step{[](const StepContext& c) {
             const bool read = !c.run.shop.blank_map.empty() || !c.run.shop.blank_enemy.empty();
             return read ? 1 : member_walk(c, "checkLotBlank");
         },
         nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::read_legacy_blank_step(c.slot, c.run.shop, n); });
         }},
    Step{[](const StepContext& c) { return member_walk(c, "checkLotZeroMap"); }, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::read_zero_map_step(c.slot, c.run.shop, n); });
         }},
    Step{[](const StepContext& c) { return member_walk(c, "checkLotZeroEnemy"); }, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::read_zero_enemy_step(c.slot, c.run.shop, n); });
         }},
    Step{location_walk, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::check_flags_step(c.run.config, c.run.shop, n); });
         }},
    Step{[](const StepContext& c) {
             return 1 + c.run.shop.blank_map.size() + c.run.shop.blank_enemy.size() +
                    c.run.shop.zero_map.size() + c.run.shop.zero_enemy.size();
         },
         [](StepContext& c) { detail::check_lots_step(c.slot, c.run.config, c.run.shop); }},
    // The sale, repoint and hint modules each keep a table of their own: each copy is made over
    // ticks before the module takes it.
    Step{location_walk, nullptr, copy_location_flags},
    Step{location_flags, [](StepContext& c) { detail::shop_sell_step(c.slot, c.run.shop); }},
    Step{location_walk, nullptr, copy_location_flags},
    Step{location_flags, [](StepContext& c) { detail::shop_repoint_step(c.run.shop); }},
    Step{location_walk, nullptr, copy_location_flags},
    Step{location_walk, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::turn_hint_flags_step(c.run.shop, n); });
         }},
    Step{small, [](StepContext& c) { detail::shop_hints_step(c.run.shop); }},
    Step{location_walk, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::death_award_flags_step(c.run.config, c.run.shop, n); });
         }},
    Step{[](const StepContext& c) { return 1 + c.run.shop.award_flags.size(); },
         [](StepContext& c) { detail::death_award_step(c.run.shop); }},
    Step{[](const StepContext& c) { return 1 + entries(c.slot, "shopRunePrices") + c.run.shop.previews.size(); },
         [](StepContext& c) { detail::shop_prices_and_previews_step(c.slot, c.run.config, c.run.shop); }},
    // 33-34. The key vendor; scaling.
    Step{small,
         [](StepContext& c) {
             detail::apply_key_vendor_step(c.slot);
             c.run.config.rune_reward_scaling = ks_logic::options::read_flag(c.slot, "scale_rune_rewards");
             scaling::configure(c.slot);
             rune_rewards::configure(c.slot);
         }},
    // 35. Item suppression, the scout request and the goal.
    Step{[](const StepContext& c) { return member_walk(c, "checkItemFlags"); }, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::read_item_flags_step(c.slot, c.run.shop, n); });
         }},
    Step{[](const StepContext& c) { return 1 + std::min(c.run.shop.item_flags_read.out.size(), kWalkSlice); },
         nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::item_flag_owners_step(c.run.shop, n); });
         }},
    Step{[](const StepContext& c) {
             return 1 + (c.run.shop.item_flags_read.out.empty() ? c.run.config.location_flag_map.size() : 0);
         },
         [](StepContext& c) { detail::suppression_step(c.run.config, c.run.shop); }},
    Step{location_walk, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::scout_ids_step(c.run.config, c.run.shop, n); });
         }},
    Step{location_walk, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::sort_scout_ids_step(c.run.shop, n); });
         }},
    Step{small,
         [](StepContext& c) {
             detail::scout_and_goal_step(c.slot, c.run.config, c.run.shop, &c.client.own_game());
         }},
    // 36-37. Boss locks and the region attunement gates.
    Step{small,
         [](StepContext& c) {
             auto& config = c.run.config;
             config.boss_locks = sd::read_boss_locks(c.slot);
             sd::ClientFlagGuard guard;
             config.region_attunement = sd::read_region_attunement(c.slot, &guard);
             write_log_lines(guard.log_lines(kLogTarget));
         }},
    // 38. Session banner and seed line; 40. the start configuration; 41. the held runes.
    Step{small,
         [](StepContext& c) {
             const auto& config = c.run.config;
             write_log_line(sd::banner_line(runtime::client_version_text(), sd::banner_contract_field(c.slot),
                                            config.player_name));
             write_log_line(sd::seed_line(c.run.prior_seed, c.run.room_seed, config.player_name));
         }},
    Step{small,
         [](StepContext& c) {
             const auto& config = c.run.config;
             const auto* start_region = slot_member(c.slot, "startRegion");
             const auto& start = config.start_grants;
             const auto& random_start = config.region_locks.random_start;
             ks_base::log::info(kLogTarget,
                               "startcfg: start_region={} | startGraces={} reveal_maps={} startItems={} | randomStart "
                               "warp/area/done={}/{}/{} | area_locks={}",
                               start_region != nullptr && start_region->is_string()
                                   ? std::string_view(start_region->get_string())
                                   : std::string_view(),
                               start.start_graces.size(), start.reveal_all_maps, start.start_items.size(),
                               random_start.warp_flag, random_start.area_id, random_start.done_flag,
                               config.region_locks.area_lock_ranges.size());
             runes::read_held("at connect");
         }},
    // 39-48. Progression surface, fast-travel priming, flasks and auto-equip, tracker regions,
    // goal approach; of them the handshake already needs the sweep-view option.
    Step{[](const StepContext& c) { return member_walk(c, "progressionSurfaceLocations"); }, nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return detail::progression_surface_step(c.slot, c.run.shop, n); });
         }},
    Step{small,
         [](StepContext& c) {
             const auto& slot = c.slot;
             auto& config = c.run.config;
             if (auto surface = std::exchange(c.run.shop.surface, std::nullopt)) {
                 config.progression_surface = std::move(*surface);
             } else {
                 ks_base::log::warn(kLogTarget,
                                   "slot_data has no progressionSurfaceLocations: the tracker will star NOTHING. (Old "
                                   "tyworld? bigTicketLocations is retired -- it named a set progression could never "
                                   "reach.)");
             }
             // Until a gate is seen open, the first start grace is the fast-travel gate's known-good
             // flag.
             fast_travel::prime(config.start_grants.start_graces);
             flask::enable(ks_logic::flask::parse_flask_ladder(slot));
             auto_equip::on_connect(config.auto_equip);
         }},
    Step{[](const StepContext& c) {
             return 1 + entries(c.slot, "locationRegions") + entries(c.slot, "unobtainableLocations");
         },
         [](StepContext& c) {
             const auto& slot = c.slot;
             c.run.tracker_regions = ks_logic::tracker::build_region_groups(
                 slot_member(slot, "locationRegions"), slot_member(slot, "regionCoarseKeys"),
                 slot_member(slot, "unobtainableLocations"));
             const std::string text = ks_logic::tracker::arm_tracker_regions(c.run.tracker_regions);
             if (c.run.tracker_regions.armed()) {
                 ks_base::log::info(kLogTarget, "{}", text);
             } else {
                 ks_base::log::warn(kLogTarget, "{}", text);
             }
         }},
    Step{[](const StepContext& c) { return 1 + entries(c.slot, "goalLocations") + entries(c.slot, "lockHintPlacements"); },
         [](StepContext& c) {
             const auto& slot = c.slot;
             auto& config = c.run.config;
             detail::apply_goal_approach_step(slot, config);
             config.reveal_sweep_boss_names = ks_logic::options::read_flag(slot, "reveal_sweep_boss_names");
             config.lock_hint_placements = ks_logic::slot_data::parse_lock_hint_placements(slot_member(slot, "lockHintPlacements"));
         }},
};

// Copies `count` entries of the progression surface into the session's copy; true once whole.
bool copy_progression_surface(SlotDataRun& run, std::size_t count) {
    const auto& surface = run.config.progression_surface;
    if (!run.progression_copying) {
        run.progression_locations.clear();
        auto* room = run.shop.room.get();
        if (room != nullptr && room->surface_copy.bucket_count() > 1 && room->surface_size == surface.size() &&
            run.progression_locations.bucket_count() <= 1) {
            run.progression_locations = std::move(room->surface_copy);
        }
        run.progression_locations.reserve(surface.size());
        run.progression_next = surface.begin();
        run.progression_copying = true;
    }
    for (; run.progression_next != surface.end() && count != 0; ++run.progression_next, --count) {
        run.progression_locations.insert(*run.progression_next);
    }
    if (run.progression_next != surface.end()) return false;
    run.progression_copying = false;
    return true;
}

// After the application: the tables the session reads, built while nothing reads them yet; the
// last step puts them all in place on one tick.
constexpr std::array kInstallSteps{
    Step{[](const StepContext& c) { return 1 + std::min(c.run.config.progression_surface.size(), kWalkSlice); },
         nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return copy_progression_surface(c.run, n); });
         }},
    Step{[](const StepContext& c) { return 1 + c.run.config.item_map.size(); },
         [](StepContext& c) {
             const auto& config = c.run.config;
             ks_base::log::info(kLogTarget, "slot_data parsed: {} item-map, {} area-lock, {} progressive; player '{}'",
                               config.item_map.size(), config.region_locks.area_lock_ranges.size(),
                               c.seed.progressive_items.size(), config.player_name);
             // Received-item granting looks host items up by framework id; host item ids are
             // 32-bit.
             c.run.item_map.reserve(config.item_map.size());
             for (const auto& [id, host] : config.item_map) c.run.item_map.emplace(id, static_cast<std::uint32_t>(host));
         }},
    // The flag-poll tables: the configuration file's extras under the seed's own location flags,
    // with the seed's sweep groups, boss locks and attunement gates.
    Step{location_walk, nullptr, copy_location_flags},
    // Built whole in one go, a large seed's costs a frame over a millisecond: the worker builds
    // them, and the run waits; nothing else touches the run meanwhile.
    Step{small, nullptr,
         [](StepContext& c) {
             const auto build = [](SlotDataRun& run) {
                 return build_flag_poll_tables(flagpoll::config_of(run.shop.tables->flag_poll_config),
                                               flag_poll_inputs(run.config, std::exchange(run.shop.flags_copy, {})));
             };
             if (!c.run.poll_build) {
                 auto job = std::make_shared<SlotDataRun::PollTablesBuild>();
                 c.run.poll_build = job;
                 runtime::run_file_job([job, build, run = c.seed.slot_data_run] {
                     job->tables = build(*run);
                     job->done.store(true, std::memory_order_release);
                 });
                 return false;
             }
             if (!c.run.poll_build->done.load(std::memory_order_acquire)) return false;
             c.run.poll_tables = std::move(c.run.poll_build->tables);
             c.run.poll_build.reset();
             return true;
         }},
    // The merged table's entries as the list the polls walk, a share a tick.
    Step{[](const StepContext& c) {
             const auto& tables = *c.run.poll_tables;
             return 1 + std::min(tables.table.size() - tables.entries.size(), kWalkSlice);
         },
         nullptr,
         [](StepContext& c) {
             return walk_slice(c, [&](std::size_t n) { return copy_flag_poll_entries(*c.run.poll_tables, n); });
         }},
    // The key items' possession map, from the merged table: a walk of the whole table.
    Step{[](const StepContext& c) { return 1 + (c.run.poll_tables ? c.run.poll_tables->table.size() : 0); },
         [](StepContext& c) { c.run.possession = keyitems::possession_map_of(c.run.poll_tables->table); }},
    Step{location_flags,
         [](StepContext& c) {
             const auto& config = c.run.config;
             ks_base::log::info(kLogTarget, "slot_data parsed: {} boss-lock def(s) (Felled trophies)",
                               config.boss_locks.size());
             ks_base::log::info(kLogTarget, "slot_data parsed: {} region attunement gate(s)",
                               config.region_attunement.size());
             // The shop checks a viewed merchant credits: under the regions-completed goal, every
             // check of the location-flag table (a shelf only ever credits its own check rows).
             if (region::goal_unlock_policy() == region::GoalUnlockPolicy::regions_completed) {
                 for (const auto& [location, flag] : config.location_flag_map) c.run.region_checks.insert(location);
             }
         }},
};

// Puts what the run built in place for the session, all on one tick.
void finish_application(const TickContext& ctx, SeedTables& seed, CheckState& checks,
                        const bingo_state::BingoCard& bingo, OverlayViewState& view, SlotDataRun& run) {
    seed.tag_options = run.tag_options;
    view.install_tracker_regions(std::move(run.tracker_regions));
    seed.item_map = std::move(run.item_map);
    seed.item_counts = run.config.item_counts;
    install_flag_poll_tables(checks, seed, std::move(*run.poll_tables));
    if (seed.flag_poll_table) keyitems::init_tables(std::move(*run.possession));
    seed.player_name = run.config.player_name;
    seed.progression_locations = std::move(run.progression_locations);
    shop_hints::reset_session(std::move(run.region_checks));
    seed.seed_config = std::move(run.config);

    // What the goal asks the player to hold, for the connection log.
    if (const auto& goal = seed.seed_config->goal) {
        if (auto text = ks_logic::goal::requirement_text(goal->required_items, goal->great_rune_items,
                                                         goal->great_runes_required)) {
            shared::core::log_rich(ctx.driver, tessary_rs::client::rich_text_from_str(*text));
        }
    }

    // The configuration watch measures later edits of the file against the connection made.
    const auto options = tessary_rs::client::clone_connection_options(ctx.driver);
    config_watch::set_baseline(options.url, options.slot_name, options.password);
    config_watch::set_probe_baseline(ctx.driver.config.probes);
    // The connection options carry no tag set of their own: the tag baseline is empty.
    config_watch::set_baseline_tags({});

    seed.slot_data_applied = true;
    seed.parsed_seed = run.room_seed;
    seed.last_applied_seed = run.room_seed;
    seed.feature_handshake_pending = true;
    bingo_state::rebuild_id_set(bingo.bingo_board ? &*bingo.bingo_board : nullptr);
}

// Runs the steps of `steps` from the run's next one; stops before a step that would take the
// tick's share past `budget` or once the tick's time is spent (a tick always runs at least one),
// and after a sliced step's share that leaves it unfinished. True when all have run.
template <std::size_t N>
bool run_steps(const std::array<Step, N>& steps, std::size_t first, StepContext& context, TickShare& share,
               std::size_t budget) {
    auto& next = context.run.next_step;
    while (next - first < N) {
        const Step& step = steps[next - first];
        const std::size_t cost = step.cost(context);
        if (share.spent != 0 && (share.spent + cost > budget || share.time_spent())) return false;
        share.spent += cost;
        if (step.slice != nullptr) {
            if (!step.slice(context)) return false;
        } else {
            step.run(context);
        }
        ++next;
    }
    return true;
}

}  // namespace

bool apply_slot_data(SeedTables& seed, const tessary_rs::client::Client& client,
                     std::chrono::steady_clock::time_point began) {
    SlotDataRun& run = *seed.slot_data_run;
    TickShare share{.start = began};
    StepContext context{run, seed, client.slot_data, client, share};
    if (!run_steps(kApplySteps, 0, context, share, kApplySlice)) return false;
    if (!run_steps(kInstallSteps, kApplySteps.size(), context, share, kApplySlice)) return false;
    // The tables are put in place on a tick of their own, which builds nothing: that tick also
    // runs the feature handshake, the save arming and the first save, and so puts them in place
    // however late it began.
    return share.spent == 0;
}

void read_static_tables_ahead(const TickContext& ctx, SeedTables& seed) {
    const auto& driver = ctx.driver;
    if (!driver.client || !driver.client->connecting() || driver.fatal_error) return;
    const std::uint64_t connection = driver.connections + 1;
    if (seed.static_tables_read && seed.static_tables_read->connection == connection) return;
    auto read = std::make_shared<StaticTablesRead>();
    read->connection = connection;
    auto promise = std::make_shared<std::promise<std::shared_ptr<const StaticTables>>>();
    read->tables = promise->get_future();
    seed.static_tables_read = std::move(read);
    runtime::run_file_job([promise] { promise->set_value(std::make_shared<const StaticTables>(read_static_tables())); });
}

PhaseResult slot_data_application_phase(const TickContext& ctx, SeedTables& seed, SaveFileState& save,
                                        CheckState& checks, const bingo_state::BingoCard& bingo,
                                        OverlayViewState& view, TickFrame& frame) {
    if (seed.slot_data_applied) return PhaseResult::next();
    auto* client = connected_client(ctx);
    if (client == nullptr) {
        seed.slot_data_run.reset();
        return PhaseResult::next();
    }

    const std::string room_seed = frame.room_seed.value_or(client->seed_name);
    // A run begun on another connection read slot data this one may not share: start over.
    if (seed.slot_data_run &&
        (seed.slot_data_run->connection != ctx.driver.connections || seed.slot_data_run->room_seed != room_seed)) {
        seed.slot_data_run.reset();
    }
    if (!seed.slot_data_run) {
        seed.slot_data_run = std::make_shared<SlotDataRun>();
        seed.slot_data_run->connection = ctx.driver.connections;
        seed.slot_data_run->room_seed = room_seed;
        seed.slot_data_run->prior_seed = seed.last_applied_seed;
        seed.slot_data_run->shop.tables = take_static_tables(ctx, seed);
        // The arming that follows the application reads this seed's and player's save file: it is
        // read meanwhile.
        if (!save.save_armed) {
            if (auto player = tessary_rs::client::player_by_team_slot(*client, client->team, client->slot)) {
                read_save_file_ahead(ctx, save, frame.room_seed, (*player)->alias);
            }
        }
    }
    if (!apply_slot_data(seed, *client, frame.began)) return PhaseResult::next();

    const auto finished = std::move(seed.slot_data_run);
    finish_application(ctx, seed, checks, bingo, view, *finished);
    frame.slot_data_finished = true;
    return PhaseResult::next();
}

PhaseResult feature_handshake_phase(const TickContext& ctx, SeedTables& seed, const bingo_state::BingoCard& bingo,
                                    const ks_logic::tobbin::TobbinSyncState& tobbin) {
    if (!seed.feature_handshake_pending || !seed.seed_config) return PhaseResult::next();
    seed.feature_handshake_pending = false;
    const SeedConfig& config = *seed.seed_config;
    const auto now = core_clock_ms(ctx);

    auto inputs = feature_handshake::collect_arm_inputs(config);
    const auto companion = ks_logic::tobbin::handshake_facts(tobbin);
    inputs.tobbin_capabilities = companion.capabilities;
    inputs.tobbin_regression = companion.regression;
    inputs.tobbin_stats = companion.stats;
    inputs.tobbin_spraypack = companion.spraypack;
    inputs.tobbin_hatling = companion.hatling;
    inputs.tobbin_dashling_movement = companion.dashling_movement;
    if (bingo.bingo_board) {
        inputs.board = ks_logic::feature_handshake::BingoBoardFacts{static_cast<std::uint32_t>(bingo.bingo_board->size),
                                                                     bingo.bingo_board->version};
        inputs.bingo_active = true;
    }
    const auto outcome = feature_handshake::reconcile(config.required_features, inputs);
    if (!config.unsupported_features.empty()) {
        ctx.toasts.push_owned(ks_logic::contract::client_too_old_toast(config.unsupported_features), now);
    }
    // The version refusal replaces whatever refusal was kept, and is shown afresh.
    seed.seed_refusal = config.version_refusal;
    seed.refusal_shown = false;
    seed.version_mismatch_acknowledged = false;
    update_check::start();
    if (!outcome.dark.empty()) {
        ctx.toasts.push_owned(ks_logic::contract::not_armed_toast(outcome.dark), now);
    }
    return PhaseResult::next();
}

PhaseResult map_progression_tables_phase(const TickContext& ctx, SeedTables& seed, const CheckState& checks,
                                         TickFrame& frame) {
    // Before the application the progression set is not known; latching then would freeze an
    // empty target set for the whole seed.
    if (seed.progression_targets_applied || !seed.seed_config) return PhaseResult::next();
    auto* client = connected_client(ctx);
    if (client == nullptr) return PhaseResult::next();
    // No location in the slot: nothing to gather, and nothing to latch until the server lists some.
    if (!seed.slot_locations_building && client->location_checked.empty()) return PhaseResult::next();

    // A seed the size of the test rooms latches on the application's own tick. A large one waits
    // for the tick after it (that one has spent its share putting the tables in place), has its
    // tables reserved off the frame, gathers the slot's locations a share a tick and then the
    // progression locations among them, a share a tick (a share ends once it has walked
    // `kApplySlice` entries or `kGatherTime` has passed, looked at every `kGatherChunk`), and
    // applies the sweep groups on the tick after the last share: all of it together took a frame
    // over its limit.
    namespace mt = ks_logic::mfg_targets;
    static const std::unordered_map<std::int64_t, std::uint32_t> kNoFlagPoll;
    const auto& flag_poll = seed.flag_poll_table ? *seed.flag_poll_table : kNoFlagPoll;
    const auto& table = client->location_checked;
    const bool large = table.size() > kApplySlice;
    if (large && frame.slot_data_finished) return PhaseResult::next();
    constexpr std::size_t kGatherChunk = 32;
    constexpr auto kGatherTime = std::chrono::microseconds(25);
    const auto began = ks_base::work_now();
    const auto share_spent = [&](std::size_t walked) {
        return walked >= kApplySlice || ks_base::work_now() - began >= kGatherTime;
    };
    std::unordered_set<std::int64_t> slot_locations;
    mt::GroupingMap grouping;
    // The progression locations among the slot's, when gathered a share at a time.
    std::optional<mt::ProgressionTargets> gathered;
    auto& gather = seed.slot_locations_building;
    if (gather && gather->complete) {
        if (gather->connection != ctx.driver.connections ||
            (gather->progression_walking && gather->progression_size != seed.progression_locations.size())) {
            // Another connection's, or a progression set that changed under the walk: over again.
            runtime::free_off_frame(std::exchange(gather, std::nullopt));
            return PhaseResult::next();
        }
        auto& progression = seed.progression_locations;
        if (!gather->progression_walking) {
            gather->progression_walking = true;
            gather->progression_next = progression.begin();
            gather->progression_size = progression.size();
        }
        if (gather->progression_next != progression.end()) {
            if (!take_share_turn(ctx, frame, OneOffShare::map_progression)) return PhaseResult::next();
            for (std::size_t walked = 0; gather->progression_next != progression.end();) {
                for (std::size_t n = 0; n < kGatherChunk && gather->progression_next != progression.end();
                     ++n, ++gather->progression_next) {
                    const std::int64_t id = *gather->progression_next;
                    if (gather->locations.contains(id)) gather->targets.insert(id);
                }
                walked += kGatherChunk;
                if (share_spent(walked)) break;
            }
            return PhaseResult::next();
        }
        slot_locations = std::exchange(gather->locations, {});
        grouping = std::exchange(gather->grouping, {});
        gathered.emplace().targets = std::exchange(gather->targets, {});
        runtime::free_off_frame(std::exchange(gather, std::nullopt));
        mt::finish_grouping(grouping);
    } else if (large) {
        // The table only ever grows (nothing erases from it); an insertion may rehash it.
        if (!gather || gather->table != &table || gather->table_size != table.size() ||
            gather->connection != ctx.driver.connections) {
            runtime::free_off_frame(std::exchange(gather, std::nullopt));
            gather.emplace();
            gather->connection = ctx.driver.connections;
            gather->table = &table;
            gather->table_size = table.size();
            using Reserved = std::pair<std::unordered_set<std::int64_t>, std::unordered_set<std::int64_t>>;
            gather->reserved =
                runtime::OffFrame<Reserved>::start([locations = table.size(), progression = seed.progression_locations.size()] {
                    Reserved reserved;
                    reserved.first.reserve(locations);
                    reserved.second.reserve(progression);
                    return reserved;
                });
            return PhaseResult::next();
        }
        if (gather->reserved.started()) {
            if (!gather->reserved.ready()) return PhaseResult::next();
            auto reserved = gather->reserved.take();
            gather->locations = std::move(reserved.first);
            gather->targets = std::move(reserved.second);
            gather->next = table.begin();
        }
        if (gather->next != table.end() && !take_share_turn(ctx, frame, OneOffShare::map_progression)) {
            return PhaseResult::next();
        }
        for (std::size_t walked = 0; gather->next != table.end();) {
            for (std::size_t n = 0; n < kGatherChunk && gather->next != table.end(); ++n, ++gather->next) {
                const std::int64_t location = gather->next->first;
                gather->locations.insert(location);
                if (const auto it = flag_poll.find(location); it != flag_poll.end()) {
                    mt::add_to_grouping(gather->grouping, location, it->second);
                }
            }
            walked += kGatherChunk;
            if (share_spent(walked)) break;
        }
        gather->complete = gather->next == table.end();
        return PhaseResult::next();
    } else {
        seed.slot_locations_building.reset();
        slot_locations.reserve(table.size());
        for (const auto& [location, checked] : table) slot_locations.insert(location);
        grouping = mt::group_locations_by_boss(flag_poll, slot_locations);
    }
    if (slot_locations.empty()) return PhaseResult::next();

    // One record per sweep group (its boss flag, its own locations), from the flag poll's tables.
    std::vector<std::pair<std::uint32_t, std::vector<std::int64_t>>> sweep_groups(checks.flag_poll.flag_sweeps.begin(),
                                                                                  checks.flag_poll.flag_sweeps.end());
    std::sort(sweep_groups.begin(), sweep_groups.end());
    std::vector<mt::SweepGroupRecord> groups;
    for (const auto& [boss_flag, locations] : sweep_groups) {
        const auto it = grouping.find(boss_flag);
        groups.push_back({it == grouping.end() ? std::vector<std::int64_t>{} : it->second, locations});
    }
    mt::ProgressionTargets targets;
    if (gathered) {
        targets = std::move(*gathered);
        mt::apply_sweep_groups(targets, seed.progression_locations, slot_locations, groups);
    } else {
        targets = mt::progression_targets(seed.progression_locations, slot_locations, groups);
    }
    if (targets.count != 0) {
        ks_base::log::debug(kLogTarget,
                           "Map progression targets: {} surface sweep group(s) have no individual boss check; native "
                           "markers use exact enabled sweep flags where available.",
                           targets.count);
    }
    // What these replace (tables of an earlier latch) is freed off the frame.
    runtime::free_off_frame(std::exchange(seed.progression_targets, std::move(targets.targets)));
    runtime::free_off_frame(std::exchange(seed.slot_locations, std::move(slot_locations)));
    seed.progression_targets_applied = true;
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
