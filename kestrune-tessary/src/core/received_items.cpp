#include "kestrune_tessary/core/key_items_phase.hpp"
#include "kestrune_tessary/core/reconciler_phase.hpp"
#include "kestrune_tessary/core/received_items.hpp"

#include <algorithm>
#include <utility>
#include <array>
#include <limits>
#include <unordered_set>
#include <variant>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/shops/shop_sell.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/gameplay/traps.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/delivery/flask.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "platform/host/host.hpp"
#include "kestrune_tessary/delivery/hook_impl.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/reconcile_tick.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/delivery/start_item_backfill.hpp"
#include "kestrune_tessary/gameplay/lothe_blessing.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "ks_logic/core/items.hpp"
#include "kestrune_tessary/progression/ability_lock.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_logic/core/receive.hpp"
#include "ks_logic/core/save_state.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"
#include "tessary_rs/client.hpp"

namespace kestrune_tessary::core {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::core";

// The framework ids already warned about as unmapped, for the whole process.
ks_base::Poisonable<std::unordered_set<std::int64_t>>& unmapped_warned() {
    static ks_base::Poisonable<std::unordered_set<std::int64_t>> warned;
    return warned;
}

// A unique goods (a key item: one a character holds once) the bag holds already. Asked only of
// positions the cursor walked before for this character: a cursor taken back to the save's marker
// must give again what a rolled-back save lost, not what an earlier session gave past the marker.
bool walked_unique_goods_held(const SeedTables& seed, const ks_logic::receive::ReceivedEntry& entry,
                              std::uint32_t goods) {
    const auto kind = classify_received_item(seed, entry.name, entry.item);
    if (!std::holds_alternative<ks_logic::reconcile::ReceivedKind::UniqueGoods>(kind.value)) return false;
    return start_item_backfill::bag_holds_all({goods});
}

// The positions passed while the reconciler owned unique goods, looked at again by an older path
// that grants them now: what the reconciler had not handed out yet before a switch of modes is
// owed, and a key item is held once, so what the bag holds is what was handed out. A slice a tick;
// a grant the game turns away is tried again from its position.
void sweep_left_goods(ReceiveState& receive, const SeedTables& seed, const tessary_rs::client::Client& client,
                      const GrantItem& grant, const WriteSave& write_save) {
    if (receive.goods_left <= 0 || reconcile_io::owns_goods()) return;
    auto& sweep = receive.goods_sweep;
    const auto& stream = client.received_items;
    const std::int64_t end = std::min({receive.goods_left, static_cast<std::int64_t>(stream.size()), sweep.at + kGrantSlice});
    const bool set_flags = !reconcile_io::owns_flags();
    for (; sweep.at < end; ++sweep.at) {
        const auto& received = stream[static_cast<std::size_t>(sweep.at)].item;
        const std::string_view name = received.item.name.str();
        const auto kind = classify_received_item(seed, name, received.item.id);
        std::vector<std::uint32_t> goods;
        std::vector<std::uint32_t> flags;
        std::uint32_t* copies = nullptr;
        if (const auto* unique = std::get_if<ks_logic::reconcile::ReceivedKind::UniqueGoods>(&kind.value)) {
            goods.push_back(unique->goods);
            flags = unique->flags;
        } else if (const auto* tiers = std::get_if<ks_logic::reconcile::ReceivedKind::Progressive>(&kind.value)) {
            copies = &sweep.copies[std::string(name)];
            if (*copies < tiers->tiers.size() && !tiers->tiers[*copies].consumed) {
                goods = tiers->tiers[*copies].goods;
                flags = tiers->tiers[*copies].flags;
            }
        }
        for (const std::uint32_t id : goods) {
            if (start_item_backfill::bag_holds_all({id})) continue;
            if (grant(id, 1) == detour::GrantOutcome::Unavailable) return;
            ks_base::log::info(kTarget, "'{}' (idx {}): goods {:#x} left to the reconciler and never held -- granted", name,
                              sweep.at, id);
        }
        if (set_flags) {
            for (const std::uint32_t flag : flags) event_flags::set_flag(flag, true);
        }
        if (copies != nullptr) ++*copies;
    }
    if (sweep.at < receive.goods_left) return;
    // What was swept stays looked at by what the bag holds: the cursor may still stand below it
    // (a full bag holds it), and walking there later must not hand out again what the reconciler
    // gave or the sweep just placed.
    receive.cursor_reached = std::max(receive.cursor_reached, receive.goods_left);
    receive.goods_left = 0;
    sweep = {};
    write_save();
}

// The seed's region-lock names, prepared fallback regions included.
bool is_region_lock_name(const region::RegionLockConfig& config, const std::string& name) {
    if (config.region_open_flags.contains(name)) return true;
    if (!config.baked_fallback) return false;
    const auto& regions = config.baked_fallback->regions;
    return std::any_of(regions.begin(), regions.end(), [&](const auto& r) { return r.first == name; });
}

void handle_unmapped(const TickContext& ctx, ReceiveState& receive, const SeedTables& seed,
                     const ks_logic::receive::ReceivedEntry& entry) {
    if (std::string_view(entry.name).starts_with(kTrapPrefix)) {
        if (entry.index < 0 || entry.index < receive.traps_received_through) {
            ks_base::log::debug(kTarget, "trap replay skipped: index {} ({})", entry.index, entry.name);
            return;
        }
        receive.traps_received_through = entry.index + 1;
        if (traps::enqueue_from_item(entry.name, core_clock_ms(ctx)) && seed.slot_data_applied &&
            traps::trap_link()) {
            receive.trap_link_names.push_back(entry.name);
        }
        return;
    }
    if (seed.seed_config && is_region_lock_name(seed.seed_config->region_locks, entry.name)) {
        // The region-lock steps open it from the received names.
        ks_base::log::debug(kTarget, "region-lock '{}' (ty id {}) -> handled via open flag (not an KS item grant)",
                           entry.name, entry.item);
        return;
    }
    auto warned = unmapped_warned().lock();
    if (!warned) ks_base::panic("received items: the unmapped-item set is poisoned");
    if ((*warned)->insert(entry.item).second) {
        ks_base::log::warn(kTarget, "item '{}' (ty id {}) has no KS mapping -- NOT granted (contract drift?)",
                          entry.name, entry.item);
    }
}

const std::vector<std::int32_t>* bundle_members(const SeedTables& seed, std::int64_t item) {
    if (!seed.seed_config) return nullptr;
    auto it = seed.seed_config->armor_bundles.find(item);
    return it == seed.seed_config->armor_bundles.end() ? nullptr : &it->second;
}

// Hands out the members of a bundle the loop keeps, each once: members the game took stay
// counted for this index, so a retry starts at the one it could not take. False when the game
// cannot take a member now.
bool grant_kept_bundle(ReceiveState& receive, std::int64_t index, const std::vector<std::int32_t>& members,
                       const GrantItem& grant) {
    KeptBundle& kept = receive.kept_bundle;
    if (kept.index != index || kept.character != receive.bound_character) kept = KeptBundle{receive.bound_character, index, 0};
    for (; kept.placed < members.size(); ++kept.placed) {
        const auto id = static_cast<std::uint32_t>(members[kept.placed]);
        const auto held_before = bingo_state::held_count(id);
        auto_equip::on_received(id, std::nullopt, false);
        if (grant(id, 1) == detour::GrantOutcome::Unavailable) return false;
        bingo_state::record_acquisition(id, held_before, true, index, true);
    }
    // Done: the same index reached again (another character, a cursor set back) is a new grant.
    kept = KeptBundle{};
    return true;
}

// A granted item's stream positions, handed to auto-equip before the grant (or, for an item the
// reconciler grants later, before that grant: its wait for the bag starts there).
void hand_to_auto_equip(const ReceiveState& receive, std::int64_t index, std::uint32_t host_id, bool granted_later) {
    const EquipStream& s = receive.equip_stream;
    const auto k = static_cast<std::size_t>(index);
    std::optional<auto_equip::StreamPosition> talisman;
    if (auto it = s.talisman_at.find(k); it != s.talisman_at.end()) talisman = it->second;
    std::optional<auto_equip::SpellPosition> spell;
    if (auto it = s.spell_at.find(k); it != s.spell_at.end()) spell = it->second;
    auto_equip::on_received(host_id, talisman, false, granted_later ? std::optional<std::int64_t>(index) : std::nullopt);
    auto_equip::enqueue(host_id, spell);
}

// An echo of a ware the player bought natively: the purchase put it in the bag, so only the item
// queue takes it (with its talisman position); the spell queue is left to the purchase.
void hand_echo_to_auto_equip(const ReceiveState& receive, std::int64_t index, std::uint32_t host_id) {
    const EquipStream& s = receive.equip_stream;
    std::optional<auto_equip::StreamPosition> talisman;
    if (auto it = s.talisman_at.find(static_cast<std::size_t>(index)); it != s.talisman_at.end()) talisman = it->second;
    auto_equip::on_received(host_id, talisman, false);
}

// Whether the reconciler takes an item of a kind, asked once per kind in a walk: the answer
// follows from the kind's alternative and from switches that hold for the frame.
class TakenByReconciler {
public:
    bool operator()(const ks_logic::reconcile::ReceivedKind& kind) {
        const std::size_t alternative = kind.value.index();
        if (alternative >= known_.size()) return reconciler_takes(kind);
        if (known_[alternative] == 0) known_[alternative] = reconciler_takes(kind) ? 2 : 1;
        return known_[alternative] == 2;
    }

private:
    // 0: not asked yet, 1: no, 2: yes.
    std::array<std::uint8_t, std::variant_size_v<decltype(ks_logic::reconcile::ReceivedKind::value)>> known_{};
};

// Counts the bound character's progressive copies below its cursor, a slice per call, as far as
// the stream holds them. True once done; until then no copy at or past the cursor may be counted
// (its tier would be a lower one).
bool recount_progressive(ReceiveState& receive, const SeedTables& seed, const tessary_rs::client::Client& client) {
    ProgressiveState& p = receive.progressive;
    if (!p.recounting) return true;
    const auto& stream = client.received_items;
    const auto length = static_cast<std::int64_t>(stream.size());
    // A cursor repaired down to a shorter stream stands where the stream ends.
    const std::int64_t until = std::min(p.recount_until, std::max<std::int64_t>(receive.granted_through, 0));
    const ks_logic::slot_data::ProgressiveGrantTable* tiers =
        seed.seed_config ? &seed.seed_config->progressive_grants : nullptr;
    if (tiers == nullptr || tiers->empty()) {
        p.counted_through = until;
    } else {
        const std::int64_t end = std::min({until, length, p.counted_through + kProgressiveRecountSlice});
        std::string name;
        for (; p.counted_through < end; ++p.counted_through) {
            name.assign(stream[static_cast<std::size_t>(p.counted_through)].item.item.name.str());
            if (const auto it = tiers->find(name); it != tiers->end()) {
                std::int32_t& count = p.counters[it->first];
                if (count < std::numeric_limits<std::int32_t>::max()) ++count;
            }
        }
    }
    if (p.counted_through < until) return false;
    p.recounting = false;
    return true;
}

bool goods_table_resident() {
    auto repo = platform::host::current().find_singleton("SoloParamRepository");
    if (!repo || !platform::host::memory::plausible_pointer(*repo)) return false;
    return param_guard::whole_table(param_guard::ParamTableName::EquipParamGoods, *repo, "auto_equip stream").has_value();
}

}  // namespace

void feed_equip_stream(const TickContext& ctx, ReceiveState& receive, const SeedTables& seed,
                       const tessary_rs::client::Client& client) {
    EquipStream& s = receive.equip_stream;
    const auto& stream = client.received_items;
    if (s.connection != ctx.driver.connections || s.talismans_through > stream.size() ||
        s.spells_through > stream.size()) {
        s = EquipStream();
        s.connection = ctx.driver.connections;
    }
    if (!seed.item_map) return;
    const auto& map = *seed.item_map;
    const auto host_id = [&](std::size_t k) -> std::optional<std::uint32_t> {
        auto it = map.find(stream[k].item.item.id);
        return it == map.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
    };
    const std::size_t talisman_end = std::min(stream.size(), s.talismans_through + kEquipStreamSlice);
    for (; s.talismans_through < talisman_end; ++s.talismans_through) {
        const std::size_t k = s.talismans_through;
        const auto id = host_id(k);
        if (!id) continue;
        if (*id == auto_equip::kCharmSatchel) {
            if (s.satchels < 255) ++s.satchels;
        } else if ((*id >> 28) == 2) {
            s.talisman_at[k] = auto_equip::StreamPosition{s.talismans++, s.satchels};
        }
    }
    // Spells are told by their goods rows: only in the world, with the table loaded.
    if (game::main_player() == 0) return;
    if (s.spells_through < stream.size() && !goods_table_resident()) return;
    const std::size_t end = std::min(stream.size(), s.spells_through + kEquipStreamSlice);
    for (; s.spells_through < end; ++s.spells_through) {
        const std::size_t k = s.spells_through;
        const auto id = host_id(k);
        if (!id || (*id >> 28) != 4) continue;
        const std::uint32_t row = *id & 0x0FFFFFFFu;
        auto it = s.class_of_row.find(row);
        if (it == s.class_of_row.end()) it = s.class_of_row.emplace(row, auto_equip::spell_class(*id)).first;
        const auto_equip::SpellClass c = it->second;
        if (c.kind == auto_equip::SpellClassKind::RecallPebble) {
            if (s.pebbles < 8) ++s.pebbles;
        } else if (c.kind == auto_equip::SpellClassKind::Spell) {
            const auto_equip::SpellPosition position{s.spells++, s.pebbles};
            s.spell_at[k] = position;
            s.spell_list.emplace_back(k, auto_equip::BackfillEntry{position.ordinal, position.stones, row, c.school});
        }
    }
    // The spells below the receive cursor came on an earlier launch (or were granted already).
    const auto cursor = static_cast<std::size_t>(std::max<std::int64_t>(receive.granted_through, 0));
    const auto covered = static_cast<std::size_t>(
        std::lower_bound(s.spell_list.begin(), s.spell_list.end(), cursor,
                         [](const auto& spell, std::size_t c) { return spell.first < c; }) -
        s.spell_list.begin());
    if (s.pending_for == std::pair(cursor, covered)) return;
    s.pending_for = std::pair(cursor, covered);
    std::vector<auto_equip::BackfillEntry> pending;
    pending.reserve(covered);
    for (std::size_t n = 0; n < covered; ++n) pending.push_back(s.spell_list[n].second);
    auto_equip::set_pending(std::move(pending));
}

void feed_received_tallies(const TickContext& ctx, ReceiveState& receive, const SeedTables& seed,
                           const tessary_rs::client::Client& client) {
    if (!seed.seed_config) return;
    const auto& stream = client.received_items;
    const bool stones_on = stone_upgrade::armed();
    ReceivedTallies& t = receive.received_tallies;
    // A new connection brings its own stream, and a shorter one is not the one counted: count
    // again from the start, as when the stone switch changed. The last complete count stays in
    // use until the new one is complete.
    const std::size_t counted_before = t.through;
    const bool recount =
        t.connection != ctx.driver.connections || t.through > stream.size() || t.stones_on != stones_on;
    if (recount) {
        t.connection = ctx.driver.connections;
        t.stones_on = stones_on;
        t.through = 0;
        t.counting_stones = {};
        t.counting_fragments = 0;
        t.counting_flask_upgrades = 0;
    }
    const auto& map = seed.seed_config->item_map;
    const auto& counts = seed.seed_config->item_counts;
    const std::size_t end = std::min(stream.size(), t.through + kTallySlice);
    for (; t.through < end; ++t.through) {
        const std::int64_t item = stream[t.through].item.item.id;
        if (stream[t.through].item.item.name.str() == flask::kUpgradeName) ++t.counting_flask_upgrades;
        if (stones_on) ks_logic::items::tally_smithing_stones(t.counting_stones, item, map, counts);
        t.counting_fragments +=
            static_cast<std::uint64_t>(std::max(ks_logic::items::lothewood_fragment_count(item, map, counts), 0));
    }
    if (t.through == stream.size() && (recount || t.through != counted_before)) {
        t.stones = t.counting_stones;
        t.fragments = t.counting_fragments;
        t.flask_upgrades = t.counting_flask_upgrades;
    }
    if (stones_on) stone_upgrade::tick(t.stones);
    lothe_blessing::tick(static_cast<std::uint32_t>(std::min<std::uint64_t>(t.fragments, std::numeric_limits<std::uint32_t>::max())));
}

void repair_receive_cursor(const TickContext& ctx, ReceiveState& receive, SaveFileState& save, std::uint64_t now_ms,
                           const WriteSave& write_save) {
    auto* client = connected_client(ctx);
    if (client == nullptr || !receive.bound_character) return;
    const auto stream = static_cast<std::uint64_t>(client->received_items.size());
    const std::int64_t cursor = receive.granted_through;
    if (cursor < 0 || stream >= static_cast<std::uint64_t>(cursor)) {
        receive.receive_repair.reset();
        return;
    }
    if (!receive.receive_repair || receive.receive_repair->stream_length != stream) {
        receive.receive_repair = ReceiveRepair{stream, now_ms};
        return;
    }
    if (now_ms - std::min(now_ms, receive.receive_repair->first_seen_ms) < kCursorRepairSettleMs) return;
    receive.receive_repair.reset();
    receive.granted_through = static_cast<std::int64_t>(stream);
    save.last_saved_cursor = kUnknownSavedCursor;
    write_save();
    ks_base::log::warn(kTarget,
                      "receive cursor repaired after shorter stream settled: {} -> {} (received_items().len()={}); "
                      "future items can advance normally",
                      cursor, stream, stream);
}

std::int64_t reconciler_goods_reach(const ReceiveState& receive) {
    if (!receive.bound_character || !reconcile_io::owns_goods()) return 0;
    std::int64_t reach = 0;
    reconcile_io::with_armed([&](reconcile_io::ArmedReconciler& armed) {
        if (armed.save_slot != *receive.bound_character) return;
        // The entries stand in stream order.
        if (const auto& received = armed.planner.config().received; !received.empty()) reach = received.back().index + 1;
    });
    return reach;
}

void keep_reconciler_goods_reach(const ReceiveState& receive, const WriteSave& write_save) {
    if (!receive.bound_character) return;
    if (reconciler_goods_reach(receive) > receive.goods_left) write_save();
}

bool grant_gate(const ReceiveState& receive, const WorldEdgeState& world) {
    // A frame without the player that no tick has seen yet may hide a character switch: the bound
    // cursor may belong to the character that left, until the world edge has unbound it.
    return detour::inventory_ptr_usable() && !respec::RespecRequested.load() && !respec::RespecHold.load() &&
           game::main_player() != 0 &&
           receive.bound_character.has_value() && !reconcile_io::refusal_latched() && !world.world_exit_noted;
}

void grant_received_items(const TickContext& ctx, ReceiveState& receive, SessionStartState& session_start,
                          SeedTables& seed, const ks_logic::tobbin::TobbinSyncState& tobbin, bool gate,
                          std::uint64_t /*now_ms*/, const GrantItem& grant, std::vector<std::string>& opened_regions,
                          const WriteSave& write_save) {
    receive.trap_link_names.clear();
    auto* client = connected_client(ctx);
    if (client == nullptr) return;
    receive.receive_history_ran = true;
    feed_received_tallies(ctx, receive, seed, *client);
    feed_equip_stream(ctx, receive, seed, *client);
    {
        const auto& received = client->received_items;
        ability_lock::apply_received(received.size(), [&received](std::size_t k) { return received[k].item.item.id; });
    }
    if (seed.seed_config && region::baked_fallback_arm(seed.seed_config->region_locks, received_name_set(ctx, receive))) {
        // The armed fallback names lock flags that items already classified did not have. The
        // walk below still reads this classification, as the armed reconciler does until it is
        // handed the new one.
        session_start.reconcile_feed.reclassify = true;
    }
    const auto& stream = client->received_items;
    const auto length = static_cast<std::int64_t>(stream.size());

    // A notify cursor past the end belongs to a longer stream of an earlier connection: the
    // first-sight steps run again from the start.
    if (receive.hooks_through > length) receive.hooks_through = 0;
    const std::int64_t start = std::min(receive.granted_through, receive.hooks_through);
    if (gate && seed.item_map) sweep_left_goods(receive, seed, *client, grant, write_save);
    keep_reconciler_goods_reach(receive, write_save);
    if (!gate || !seed.item_map || start >= length) return;
    if (!recount_progressive(receive, seed, *client)) return;

    const auto& item_map = *seed.item_map;
    // The reconciler takes an item only when it owns the item's class; the cursor still moves on.
    const auto& fed = fed_config(session_start.reconcile_feed).received;
    static const ks_logic::slot_data::ProgressiveGrantTable kNoTiers;
    hook_impl::GrantHook hook(
        ks_logic::progressive::ProgressiveGrants{seed.seed_config ? &seed.seed_config->progressive_grants : &kNoTiers,
                                                 &receive.progressive.counters, &receive.progressive.high_index},
        seed.seed_config ? &seed.seed_config->region_locks : nullptr, grant);
    // Below either, a unique goods the bag holds was handed out already: by an earlier walk of the
    // older path, or by a reconciler that owned the goods while the cursor stood further back.
    const std::int64_t walked = std::max(receive.cursor_reached, receive.goods_left);
    hook.walked_before_ = walked;

    const std::int64_t first = std::max<std::int64_t>(start, 0);
    std::int64_t end = length - first > kGrantSlice ? first + kGrantSlice : length;
    // A talisman granted before the walk has reached it would have no place in the stream.
    if (auto_equip::effective()) end = std::min(end, static_cast<std::int64_t>(receive.equip_stream.talismans_through));
    // An item the reconcile feed has not classified yet may be the reconciler's: it waits for it.
    if ((session_start.reconcile_feed.catching_up || session_start.reconcile_feed.handover) &&
        (reconcile_io::owns_goods() || reconcile_io::owns_ledger())) {
        end = std::min(end, static_cast<std::int64_t>(fed.size()));
    }
    const auto deadline = ctx.clock.now() + kGrantBudget;
    // One entry for the whole walk: its name keeps its buffer from item to item.
    ks_logic::receive::ReceivedEntry entry;
    TakenByReconciler reconciler_takes_kind;
    for (std::int64_t i = first; i < end; ++i) {
        if (i > first && (i - first) % kGrantCheckEvery == 0 && ctx.clock.now() >= deadline) break;
        const auto& received = stream[static_cast<std::size_t>(i)].item;
        // An item found in this world at a shop slot that sold it natively was handed out at the
        // purchase; only an item about to be granted is asked about.
        const bool own_world = received.sender && received.receiver && received.sender->slot == received.receiver->slot;
        const bool echo_dedup = own_world && i >= receive.granted_through && shop_sell::echo_skip_check(received.location.id);
        entry.name.assign(received.item.name.str());
        entry.index = i;
        entry.item = received.item.id;
        entry.echo_dedup = echo_dedup;
        const std::int64_t remembered = receive.granted_through;
        const std::int64_t hooks_remembered = receive.hooks_through;
        auto decision = ks_logic::receive::decide_grant(entry, receive.hooks_through, receive.granted_through,
                                                        item_map, seed.item_counts, hook);
        if (std::exchange(hook.held_, false)) {
            // A progressive tier the game turned away is tried again from this item.
            receive.granted_through = remembered;
            receive.hooks_through = hooks_remembered;
            break;
        }
        if ((std::holds_alternative<ks_logic::receive::Grant>(decision) ||
             std::holds_alternative<ks_logic::receive::Unmapped>(decision)) &&
            ks_logic::tobbin::is_unlock_item(tobbin.config, entry.item)) {
            // The unlock reaches the hero through the companion library's fold and push.
            ks_base::log::debug(kTarget, "Tobbin unlock {} applied through Tobbin worker", entry.name);
            continue;
        }
        if (auto* g = std::get_if<ks_logic::receive::Grant>(&decision)) {
            // Handed over whoever grants it: an item the reconciler takes reaches the bag through
            // its grant, and the queue waits for it there.
            const bool reconciler_grants =
                static_cast<std::size_t>(i) < fed.size() && reconciler_takes_kind(fed[static_cast<std::size_t>(i)].kind);
            hand_to_auto_equip(receive, i, g->item_id, reconciler_grants);
            if (reconciler_grants) continue;
            if (i < walked && walked_unique_goods_held(seed, entry, g->item_id)) {
                ks_base::log::info(kTarget, "'{}' (idx {}) is held already since an earlier walk -- not given again",
                                  g->name, g->index);
                continue;
            }
            const auto held_before = bingo_state::held_count(g->item_id);
            const auto outcome = grant(g->item_id, static_cast<std::int32_t>(std::min<std::uint32_t>(
                                                       g->count, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))));
            if (outcome == detour::GrantOutcome::Unavailable) {
                receive.granted_through = remembered;
                ks_base::log::warn(kTarget, "grant '{}' (idx {}) failed to place -- receive watermark held for retry",
                                  g->name, g->index);
                break;
            }
            bingo_state::record_acquisition(g->item_id, held_before, true, g->index, true);
        } else if (auto* echo = std::get_if<ks_logic::receive::EchoDedup>(&decision)) {
            ks_base::log::info(kTarget, "shop-sell: echo grant skipped -- {} was sold natively at purchase (ECHO-DEDUP)",
                              echo->name);
            if (echo->mapped) hand_echo_to_auto_equip(receive, i, echo->item_id);
        } else if (std::holds_alternative<ks_logic::receive::Unmapped>(decision)) {
            if (const auto* members = bundle_members(seed, entry.item)) {
                if (static_cast<std::size_t>(i) < fed.size() && reconciler_takes_kind(fed[static_cast<std::size_t>(i)].kind)) {
                    ks_base::log::debug(kTarget, "armour bundle '{}' (ty id {}) -> reconciler member grants",
                                       entry.name, entry.item);
                    continue;
                }
                if (!grant_kept_bundle(receive, i, *members, grant)) {
                    receive.granted_through = remembered;
                    ks_base::log::warn(kTarget,
                                      "grant '{}' (idx {}) failed to place -- receive watermark held for retry",
                                      entry.name, i);
                    break;
                }
                continue;
            }
            handle_unmapped(ctx, receive, seed, entry);
        }
    }
    for (auto& name : hook.take_opened_regions()) opened_regions.push_back(std::move(name));
}

void store_receive_cursors(ReceiveState& receive) {
    receive.hooks_through = std::max<std::int64_t>(receive.hooks_through, 0);
    receive.granted_through = std::max<std::int64_t>(receive.granted_through, 0);
}

void save_when_moved(ReceiveState& receive, SaveFileState& save, const WriteSave& write_save) {
    const bool traps_moved = receive.traps_received_through != receive.traps_through_at_tick_start;
    receive.traps_through_at_tick_start = receive.traps_received_through;
    const auto cursor = static_cast<std::uint64_t>(std::max<std::int64_t>(receive.granted_through, 0));
    if (cursor == save.last_saved_cursor && !traps_moved) return;
    write_save();
    save.last_saved_cursor = cursor;
}

void report_receive_status(const TickContext& ctx, ReceiveState& receive, std::uint64_t now_ms) {
    if (!receive.receive_history_ran) return;
    receive.receive_history_ran = false;
    auto* client = connected_client(ctx);
    ks_logic::save_state::ReceiveSnapshot snapshot;
    snapshot.stream = client ? static_cast<std::uint64_t>(client->received_items.size()) : 0;
    snapshot.cursor = static_cast<std::uint64_t>(std::max<std::int64_t>(receive.granted_through, 0));
    snapshot.has_inv = detour::inventory_ptr_usable();
    snapshot.in_world = game::main_player() != 0;
    snapshot.refused = reconcile_io::refusal_latched();
    auto report = ks_logic::save_state::receive_cursor_status(receive.receive_status, snapshot, now_ms);
    if (report.status_line) ks_base::log::info(kTarget, "{}", *report.status_line);
    if (report.ahead_line) ks_base::log::warn(kTarget, "{}", *report.ahead_line);
    if (report.player_notice) ctx.toasts.push_owned(std::move(*report.player_notice), now_ms);
}

PhaseResult receive_gate_phase(const TickContext& ctx, ReceiveState& receive, SaveFileState& save,
                               const WorldEdgeState& world, TickFrame& frame, const WriteSave& write_save) {
    repair_receive_cursor(ctx, receive, save, core_clock_ms(ctx), write_save);
    // While the save state cannot reach the disk, grants wait for it: an item granted past the
    // cursor on the disk would be granted again after a restart.
    frame.grant_gate = grant_gate(receive, world) && !save_state_writes_failing(save);
    return PhaseResult::next();
}

PhaseResult received_items_phase(const TickContext& ctx, ReceiveState& receive, SessionStartState& session_start,
                                 SeedTables& seed, const ks_logic::tobbin::TobbinSyncState& tobbin,
                                 TickFrame& frame, const WriteSave& write_save) {
    // On a save whose marker still owes start items, the older path waits for the backfill: its
    // grants would move the marker past them.
    const bool gate = frame.grant_gate && !reconcile_io::older_path_owes_start_items();
    grant_received_items(
        ctx, receive, session_start, seed, tobbin, gate, core_clock_ms(ctx),
        [](std::uint32_t id, std::int32_t quantity) { return detour::grant_counted_item(id, quantity); },
        frame.opened_regions, write_save);
    return PhaseResult::next();
}

PhaseResult receive_cursors_phase(ReceiveState& receive, TickFrame& frame) {
    store_receive_cursors(receive);
    if (frame.grant_gate) reconcile_io::older_path_delivered(receive.granted_through);
    return PhaseResult::next();
}

PhaseResult save_write_phase(ReceiveState& receive, SaveFileState& save, const WriteSave& write_save) {
    save_when_moved(receive, save, write_save);
    return PhaseResult::next();
}

PhaseResult receive_status_phase(const TickContext& ctx, ReceiveState& receive) {
    report_receive_status(ctx, receive, core_clock_ms(ctx));
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
