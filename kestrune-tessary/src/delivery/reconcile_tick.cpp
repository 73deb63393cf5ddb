#include "kestrune_tessary/delivery/reconcile_tick.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <vector>

#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/delivery/live_backend.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/save_identity.hpp"
#include "kestrune_tessary/delivery/session_start.hpp"
#include "kestrune_tessary/delivery/start_item_backfill.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "kestrune_tessary/host/item_grant.hpp"
#include "ks_logic/delivery/bundle_receipt.hpp"
#include "ks_logic/delivery/great_runes.hpp"
#include "platform/host/memory.hpp"
#include "shared/crash_registries.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::reconcile_io {

namespace {

namespace mem = platform::host::memory;
namespace inv = inventory;
namespace rc = ks_logic::reconcile;

constexpr std::string_view kTarget = "kestrune_tessary::reconcile_io";
constexpr std::uint32_t kMaxListEntries = 0x4000;
constexpr std::int64_t kCandidateRowWindow = 16;
constexpr std::size_t kMaxCandidates = 12;
constexpr std::size_t kMaxBeyondSlots = 16;
// The normal list's capacity sits at the start of the inventory block.
constexpr std::uintptr_t kNormalCapacity = 0x410;

// Only the task thread touches this, inside the armed reconciler's lock.
struct GateWatch {
    bool closed = false;
    std::uint64_t closed_at = 0;
    std::uint64_t commands_at_close = 0;
    std::optional<KeyListCensus> saved_census;
    std::optional<std::uint64_t> census_epoch;
};

// What the store file last got from this armed reconciler.
struct Persisted {
    const ArmedReconciler* armed = nullptr;
    bool with_record = false;
    rc::ReceiveIndex watermark = 0;
    std::optional<rc::KeptReceipt> kept_receipt;
    std::set<std::uint32_t> owed_goods;
    std::set<std::uint32_t> owed_armour;

    bool same(const ArmedReconciler& a, bool record) const {
        return armed == &a && with_record == record && watermark == a.planner.watermark() &&
               kept_receipt == a.planner.kept_receipt() && owed_goods == a.owed_goods && owed_armour == a.owed_armour;
    }
};
Persisted& persisted() {
    static Persisted p;
    return p;
}

// The file is rewritten only when what it holds for this character changed: a write every frame
// would put file system work on every frame of the game.
void persist(ArmedReconciler& armed, bool with_record) {
    Persisted& last = persisted();
    if (last.same(armed, with_record)) return;
    if (with_record) {
        persist_after_pass(armed);
    } else {
        persist_after_pass(armed, std::nullopt);  // the debts only
    }
    last = Persisted{&armed, with_record, armed.planner.watermark(), armed.planner.kept_receipt(), armed.owed_goods,
                     armed.owed_armour};
}
GateWatch& watch() {
    static GateWatch w;
    return w;
}

struct RawEntry {
    std::uint32_t slot = 0;
    std::uint32_t id = 0;
    std::uint32_t quantity = 0;
};

std::vector<RawEntry> present_entries(std::uintptr_t entries, std::uint32_t count) {
    std::vector<RawEntry> out;
    if (!mem::plausible_pointer(entries) || count > kMaxListEntries) return out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uintptr_t e = entries + std::uintptr_t{i} * inv::kEntrySize;
        const std::uint32_t id = mem::read<std::uint32_t>(e + 4);
        if (entry_present(id)) out.push_back({i, id, mem::read<std::uint32_t>(e + 8)});
    }
    return out;
}

std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint32_t hidden_model(const KeyListCensus& c) {
    return c.len > c.non_empty_in_len ? c.len - c.non_empty_in_len : 0;
}

std::string args_text(const TalkCommand& command) { return fmt::format("[{}]", fmt::join(command.args, ", ")); }

void gate_watch(const rc::BackendSnapshot& snapshot) {
    GateWatch& w = watch();
    const std::uint64_t now = talk_clock_ms() + 1;
    if (w.closed) {
        if (snapshot.quiet) {
            w.closed = false;
            ks_base::log::info(kTarget, "[reconcile] goods gate OPEN after {} ms quiet ({} dispatch(es))",
                              minus_or_zero(now, w.closed_at),
                              minus_or_zero(talk_dispatch_count(), w.commands_at_close));
            const auto saved = std::exchange(w.saved_census, std::nullopt);
            const auto census = key_list_census();
            if (saved && census && *saved != *census) {
                ks_base::log::info(kTarget,
                                  "[reconcile] key-list len {}->{} non_empty_in_len {}->{} (hidden_model {}->{}) "
                                  "across the talk session that just closed",
                                  saved->len, census->len, saved->non_empty_in_len, census->non_empty_in_len,
                                  hidden_model(*saved), hidden_model(*census));
            }
        } else {
            const auto census = key_list_census();
            if (w.saved_census && census && *w.saved_census != *census) {
                const TalkCommand last = last_talk_command();
                ks_base::log::info(kTarget,
                                  "[reconcile] key-list len {}->{} non_empty_in_len {}->{} (hidden_model {}->{}) while "
                                  "talk gate closed; last ESD talk {} cmd {} args {}",
                                  w.saved_census->len, census->len, w.saved_census->non_empty_in_len,
                                  census->non_empty_in_len, hidden_model(*w.saved_census), hidden_model(*census),
                                  last.talk_id, last.command, args_text(last));
                w.saved_census = census;
            }
        }
        return;
    }
    if (!snapshot.quiet) {
        w.closed = true;
        w.commands_at_close = talk_dispatch_count();
        w.closed_at = now;
        const TalkCommand last = last_talk_command();
        ks_base::log::info(kTarget, "[reconcile] goods gate CLOSED (ESD talk {} cmd {} args {})", last.talk_id,
                          last.command, args_text(last));
        w.saved_census = key_list_census();
    }
}

std::string debug_list(const std::vector<rc::LedgerEntry>& entries) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const auto& entry : entries) texts.push_back(rc::debug_text(entry));
    return fmt::format("[{}]", fmt::join(texts, ", "));
}

void write_marker(ArmedReconciler& armed) {
    namespace si = ks_logic::save_identity;
    const auto flags = live_flags();
    const std::int64_t watermark = armed.planner.watermark();
    bool stamped = si::write_save_marker(flags, si::kBandBase, armed.armed_identity, watermark);
    if (stamped) {
        // The game takes a write to a flag block it does not hold and keeps nothing: only a
        // marker that reads back is in the save. Taking one that is not for landed would tell
        // the record that the save carries a marker, and a save without one would then be
        // handed everything again from where the reconciler first armed on it.
        const auto back = si::read_save_marker(flags, si::kBandBase);
        stamped = back && back->identity == armed.armed_identity && back->watermark == watermark;
        // Where the band keeps nothing, bundle receipts cannot ride in the save either: the
        // planner keeps them, and the character's record carries them.
        armed.planner.keep_receipts_in_record(!stamped);
        if (!stamped && !armed.marker_unlanded_said) {
            armed.marker_unlanded_said = true;
            ks_base::log::warn(kTarget,
                              "[reconcile] save marker at band {} did not read back after the write (identity "
                              "{:#010x}, watermark {}) -- this game keeps no flags there; where the character "
                              "stands is kept in reconcile.json only",
                              si::kBandBase, armed.armed_identity, watermark);
        }
    }
    if (stamped && armed.unmarked_at && armed.save_slot >= 0) {
        // The save has a marker from now on; one rolled back to before this stamp has none, and
        // stands where the reconciler armed on it.
        auto& entries = armed.store.file.entries;
        const std::string key = character_key(armed.identity_text, armed.save_slot);
        if (auto found = entries.find(key); found != entries.end()) {
            found->second.unmarked_watermark = *armed.unmarked_at;
        } else {
            entries.insert_or_assign(key, StoredLedger{armed.planner.watermark(), 0, *armed.unmarked_at});
        }
        armed.unmarked_at.reset();
        write_store(armed.store);
    }
}

void dry_run(ArmedReconciler& armed) {
    auto& backend = *armed.backend;
    const rc::BackendSnapshot snapshot = backend.snapshot();
    const auto outstanding = armed.planner.outstanding(backend);
    const auto& tables = armed.planner.tables();
    ks_base::log::info(kTarget,
                      "[reconcile dryrun] stable={} desired(flags={} unique_goods={} ledger={}) would-apply {} "
                      "action(s): {}",
                      snapshot.goods_gate_open(), tables.flags.size(), tables.unique_goods.size(), tables.ledger.size(),
                      outstanding.size(), debug_list(outstanding));
}

void apply_pass(ArmedReconciler& armed, const rc::GrantPacing& pacing) {
    auto& backend = *armed.backend;
    const rc::ApplyClasses classes = apply_classes_from_env();
    const rc::BackendSnapshot first = backend.snapshot();
    gate_watch(first);

    GateWatch& w = watch();
    if (first.player_present && first.player_present_again && first.quiet &&
        (first.add_item_seen || first.ms_in_world >= rc::kGoodsGateSettleMs) && w.census_epoch != first.world_epoch) {
        w.census_epoch = first.world_epoch;
        ks_base::log::info(kTarget, "[reconcile] key-list @epoch {}: {}", first.world_epoch,
                          key_list_description().value_or("inventory unreadable"));
    }

    // The marker and the store's record are the ledger's: a watermark stamped while the older path
    // delivers would be stale, and a later ledger session would grant again.
    if (classes.ledger && backend.snapshot().goods_gate_open()) write_marker(armed);

    // The held lists only settle debts: without any, the pass need not report them.
    const bool debts = !armed.owed_goods.empty() || !armed.owed_armour.empty();
    const rc::ReceiveIndex before = armed.planner.watermark();
    const rc::ReconcilePlan plan = rc::plan(armed.planner, backend, pacing, classes, debts);
    // Items auto-equip holds for a ledger grant that this pass found delivered without one.
    if (armed.planner.watermark() != before) auto_equip::note_ledger_through(armed.planner.watermark());

    // Which parked goods are armour debts: asked only when something was parked. A parked bundle
    // member is owed like any other piece: its receipt moved past it, and only the debt still
    // says the character never got it.
    std::set<std::uint32_t> parked_armour;
    if (!plan.parked_uniques.empty()) parked_armour.insert(plan.parked_armour.begin(), plan.parked_armour.end());
    for (const std::uint32_t id : plan.parked_uniques) {
        (parked_armour.contains(id) ? armed.owed_armour : armed.owed_goods).insert(id);
    }
    for (const std::uint32_t id : plan.held_goods) armed.owed_goods.erase(id);
    for (const std::uint32_t id : plan.held_protectors) armed.owed_armour.erase(id);
    // A bundle no receipt can count was passed with its pieces owed: the player is told once, when
    // it is passed.
    for (const auto& bundle : plan.owed_bundles) {
        armed.owed_armour.insert(bundle.members.begin(), bundle.members.end());
        std::vector<std::string> ids;
        for (const std::uint32_t id : bundle.members) ids.push_back(fmt::format("{:#x}", id));
        ks_base::log::warn(kTarget,
                          "[reconcile] armour bundle at TY index {} with {} members cannot carry a receipt (the save "
                          "counts at most {} members, at indices 0..={}) -- its pieces are owed instead and each is "
                          "handed out once, by what the bag holds: [{}]",
                          bundle.index, bundle.members.size(), rc::kMaxBundleMembers, rc::kMaxReceiptIndex,
                          fmt::join(ids, ", "));
        post_notice(fmt::format("TY: an armour bundle of {} armour pieces is too large for the save to count -- "
                                "each piece is handed out once, as owed armour.",
                                bundle.members.size()));
    }

    if (classes.ledger) write_marker(armed);
    persist(armed, classes.ledger);

    if (ks_base::log::level_enabled(ks_base::log::Level::Warn)) {
        for (const std::uint32_t id : plan.parked_uniques) {
            ks_base::log::warn(kTarget,
                              "[reconcile] INERT: goods {:#x} accepted {} grant(s) and was never observable in "
                              "normal+key(to capacity)+multiplay_key+equip-slot+storage -- no longer re-granting until "
                              "the next load. {} | {}",
                              id, rc::kGrantStallThreshold, inert_report(id), detour::add_item_probe_report(id));
        }
        for (const std::uint32_t flag : plan.parked_flags) {
            ks_base::log::warn(kTarget,
                              "[reconcile] INERT: flag {} was written {} time(s) and never read back at the written "
                              "value -- no longer re-asserting until the next load. Either the id has no flag-block "
                              "descriptor on this build (CSEventFlagMan::set_flag silently discards unknown ids) or "
                              "something un-sets it within the same tick. A flag vanilla merely CONTESTS (clears a "
                              "frame later) reads back fine and is never parked.",
                              flag, rc::kGrantStallThreshold);
        }
    }
    if (!plan.applied.empty()) {
        shared::crash_handler::stamp_reconcile_apply();
        ks_base::log::info(kTarget, "[reconcile] applied {} action(s) this tick (converged={}) [{}]", plan.applied.size(),
                          plan.converged, rc::summarize_entries(plan.applied, 6));
    }
}

std::string category_name(std::uint32_t id) {
    switch (id >> 28) {
        case 0: return "Weapon";
        case 1: return "Protector";
        case 2: return "Accessory";
        case 4: return "Goods";
        case 8: return "Gem";
        default: return fmt::format("InvalidCategory({})", id >> 28);
    }
}

}  // namespace

std::optional<KeyListCensus> key_list_census() {
    const std::uintptr_t data = game::player_game_data();
    if (!mem::plausible_pointer(data)) return std::nullopt;
    const KeyList key = read_key_list(data + inv::kKeyBlock);
    const KeyListWalk walk = key_list_walk(key);
    KeyListCensus census{key.length, 0};
    for (const auto& e : present_entries(walk.entries, walk.slots)) {
        if (e.slot < key.length) ++census.non_empty_in_len;
    }
    return census;
}

std::optional<std::string> key_list_description() {
    const std::uintptr_t data = game::player_game_data();
    if (!mem::plausible_pointer(data)) return std::nullopt;
    const KeyList key = read_key_list(data + inv::kKeyBlock);
    const KeyListWalk walk = key_list_walk(key);
    std::uint32_t in_len = 0;
    std::uint32_t beyond = 0;
    for (const auto& e : present_entries(walk.entries, walk.slots)) (e.slot < key.length ? in_len : beyond) += 1;
    const std::uint32_t multiplay = mem::read<std::uint32_t>(data + inv::kMultiplayKeyCount);
    return fmt::format(
        "key len={} cap={} non_empty_in_len={} hidden_model={} rows_beyond={} | normal len={} cap={} | multiplay_key "
        "len={} cap={}",
        key.length, key.capacity, in_len, key.length > in_len ? key.length - in_len : 0, beyond,
        mem::read<std::uint32_t>(data + inv::kNormalCount), mem::read<std::uint32_t>(data + kNormalCapacity), multiplay,
        multiplay);
}

std::string inert_report(std::uint32_t goods) {
    const std::uintptr_t data = game::player_game_data();
    if (!mem::plausible_pointer(data)) return "inventory unreadable (no GameDataMan) -- cause UNKNOWN";
    const std::uint32_t row = goods & 0x0FFFFFFFu;
    const KeyList key = read_key_list(data + inv::kKeyBlock);
    const KeyListWalk walk = key_list_walk(key);
    const std::uint32_t normal_len = mem::read<std::uint32_t>(data + inv::kNormalCount);
    const std::uint32_t normal_cap = mem::read<std::uint32_t>(data + kNormalCapacity);
    const std::uint32_t multiplay_len = mem::read<std::uint32_t>(data + inv::kMultiplayKeyCount);
    auto full = [](std::uint32_t len, std::uint32_t cap) { return cap != 0 && len >= cap ? " FULL" : ""; };

    const auto normal = present_entries(mem::read_pointer(data + inv::kNormalEntries), normal_len);
    const auto key_entries = present_entries(walk.entries, walk.slots);
    const auto multiplay = present_entries(mem::read_pointer(data + inv::kMultiplayKeyEntries), multiplay_len);

    std::string in_storage = "n/a";
    if (const std::uintptr_t storage = mem::read_pointer(data + inv::kStorageBox); mem::plausible_pointer(storage)) {
        bool held = false;
        auto scan = [&](const std::vector<RawEntry>& list) {
            for (const auto& e : list) {
                if ((e.id >> 28) == 4 && ks_logic::great_runes::same_goods(e.id & 0x0FFFFFFFu, row)) held = true;
            }
        };
        scan(present_entries(mem::read_pointer(storage + inv::kStorageEntries),
                             mem::read<std::uint32_t>(storage + inv::kStorageCount)));
        const KeyListWalk storage_walk = key_list_walk(read_key_list(storage + inv::kStorageKeyBlock));
        scan(present_entries(storage_walk.entries, storage_walk.slots));
        in_storage = held ? "true" : "false";
    }

    const std::uint32_t rune = mem::read<std::uint32_t>(data + inv::kGreatRuneSlot);
    const std::string rune_text = fmt::format("{} selector={:#x} indexed={} index={} category={}", rune,
                                              (rune >> 28) & 0x7u, (rune >> 23) & 1u, rune & 0x7FFFFFu, rune >> 31);

    std::uint32_t in_len = 0;
    std::vector<std::string> beyond;
    for (const auto& e : key_entries) {
        if (e.slot < key.length) {
            ++in_len;
        } else {
            beyond.push_back(fmt::format("{}:{:#x}/{} x{}", e.slot, e.id, category_name(e.id), e.quantity));
        }
    }
    std::string beyond_text = "NONE";
    if (!beyond.empty()) {
        const std::size_t shown = std::min(beyond.size(), kMaxBeyondSlots);
        beyond_text = fmt::format("[{}]", fmt::join(beyond.begin(), beyond.begin() + static_cast<std::ptrdiff_t>(shown), ", "));
        if (beyond.size() > shown) beyond_text += fmt::format(" (+{} more)", beyond.size() - shown);
    }
    const std::string window =
        fmt::format("key_window[len={} cap={} non_empty_in_len={} hidden_model={} beyond_len={}]", key.length,
                    key.capacity, in_len, key.length > in_len ? key.length - in_len : 0, beyond_text);

    std::vector<std::string> candidates;
    std::size_t found = 0;
    auto candidates_of = [&](std::string_view list, const std::vector<RawEntry>& entries, bool key_list) {
        for (const auto& e : entries) {
            const std::int64_t delta = static_cast<std::int64_t>(e.id & 0x0FFFFFFFu) - static_cast<std::int64_t>(row);
            if (delta < -kCandidateRowWindow || delta > kCandidateRowWindow) continue;
            if (++found > kMaxCandidates) continue;
            candidates.push_back(fmt::format("{}[row={} delta={} category={} id={:#x}{}]", list, e.id & 0x0FFFFFFFu,
                                             delta, category_name(e.id), e.id,
                                             key_list && e.slot >= key.length ? fmt::format(" idx={}>=len", e.slot)
                                                                                 : std::string()));
        }
    };
    candidates_of("normal", normal, false);
    candidates_of("key", key_entries, true);
    candidates_of("multiplay_key", multiplay, false);
    std::string candidate_text =
        candidates.empty()
            ? std::string("candidates NONE (nothing within CANDIDATE_ROW_WINDOW of the wanted row in any of the three "
                          "lists, in ANY category)")
            : fmt::format("candidates {}", fmt::join(candidates, " "));
    if (found > kMaxCandidates) candidate_text += fmt::format(" (+{} more not printed)", found - kMaxCandidates);

    return fmt::format(
        "normal {}/{}{} | key {}/{}{} | multiplay_key {}/{}{} | global_cap {} | key_accessor={} | in_storage={} | "
        "great_rune_slot[{}] | {} | want[full_id={:#010x} category_nibble={:#x} row={}] | non_empty[normal={} key={} "
        "multiplay_key={}] | {}",
        normal_len, normal_cap, full(normal_len, normal_cap), key.length, key.capacity, full(key.length, key.capacity),
        multiplay_len, multiplay_len, "", normal_cap + key.capacity, "key_items (single-player)", in_storage,
        rune_text, window, goods, goods >> 28, row, normal.size(), in_len, multiplay.size(), candidate_text);
}

void reconcile_tick() {
    if (refusal_latched() || !is_armed()) return;
    with_armed([](ArmedReconciler& armed) {
        if (auto* live = dynamic_cast<LiveBackend*>(armed.backend.get())) {
            live->track_world_entry(game::main_player() != 0);
        }
        // Another save slot's character is loaded while this one's reconciler is still armed (a
        // switch through the title menu faster than the release): its band and bag are not ours.
        if (const auto loaded = read_save_slot();
            armed.save_slot >= 0 && loaded && static_cast<std::int32_t>(*loaded) != armed.save_slot) {
            return;
        }
        const rc::GrantPacing pacing = grant_pacing_from_env();
        if (dry_run_from_env()) {
            dry_run(armed);
            return;
        }
        apply_pass(armed, pacing);
    });
}

namespace {

// Where the loaded character stands for the older path, in a session of the older path: the
// save's marker when it carries the armed session's (a save stamped by another identity is not
// this session's business), else the reconciler's record of the character, which speaks for a
// save without a marker (a game without the band's block, or a mode that never stamps).
struct OlderPathMarker {
    std::int64_t watermark = 0;
    bool in_save = false;
};

template <class Body>
void with_older_path_marker(Body&& body) {
    if (refusal_latched() || !is_armed()) return;
    if (apply_classes_from_env().ledger && !dry_run_from_env()) return;
    with_armed([&](ArmedReconciler& armed) {
        const auto loaded = read_save_slot();
        if (armed.save_slot >= 0 && (!loaded || static_cast<std::int32_t>(*loaded) != armed.save_slot)) return;
        namespace si = ks_logic::save_identity;
        if (const auto marker = si::read_save_marker(live_flags(), si::kBandBase)) {
            if (marker->identity != armed.armed_identity) return;
            body(armed, OlderPathMarker{marker->watermark, true});
            return;
        }
        if (armed.save_slot < 0) return;
        const auto& entries = armed.store.file.entries;
        if (auto found = entries.find(character_key(armed.identity_text, armed.save_slot)); found != entries.end()) {
            body(armed, OlderPathMarker{found->second.watermark, false});
        }
    });
}

}  // namespace

std::optional<std::int64_t> older_path_marker() {
    std::optional<std::int64_t> out;
    with_older_path_marker([&](ArmedReconciler&, OlderPathMarker marker) { out = marker.watermark; });
    return out;
}

namespace {

// Whether the marker still owes start items the bag does not hold. The older path's cursor speaks
// for the received stream alone; the start items below it are the backfill's, which goes by what
// the bag holds.
bool owes_start_items(const ArmedReconciler& armed, std::int64_t watermark) {
    const auto& starts = armed.planner.config().start_items;
    if (watermark >= rc::kStartItemIndexBase + static_cast<std::int64_t>(starts.size())) return false;
    std::vector<std::uint32_t> ids;
    ids.reserve(starts.size());
    for (const auto& item : starts) ids.push_back(item.full_id);
    return !start_item_backfill::bag_holds_all(ids);
}

// Moves the record of a save without a marker to `watermark`, making it when there is none; a
// dry run keeps no record of its own and only moves one an earlier run left.
void move_record(ArmedReconciler& armed, std::int64_t watermark) {
    auto& store = armed.store;
    auto& entries = store.file.entries;
    const std::string key = character_key(armed.identity_text, armed.save_slot);
    const std::uint32_t play_time = read_play_time().value_or(0);
    if (auto found = entries.find(key); found != entries.end()) {
        if (found->second.watermark >= watermark) return;
        const bool only_this_moves = store.on_disk && *store.on_disk == store.file;
        found->second.watermark = watermark;
        found->second.play_time_ms = std::max(found->second.play_time_ms, play_time);
        if (only_this_moves) {
            write_store_moved(store);
        } else {
            write_store(store);
        }
    } else if (!dry_run_from_env()) {
        entries.insert_or_assign(key, StoredLedger{watermark, play_time, std::nullopt});
        write_store(store);
    } else {
        return;
    }
    ks_base::log::debug(kTarget, "[reconcile] record of save slot {} follows the older grant path: watermark {}",
                       armed.save_slot, watermark);
}

}  // namespace

bool older_path_owes_start_items() {
    bool owes = false;
    bool looked = false;
    with_older_path_marker([&](ArmedReconciler& armed, OlderPathMarker marker) {
        looked = true;
        owes = owes_start_items(armed, marker.watermark);
    });
    if (looked) return owes;
    // A save with neither marker nor record stands where session start put it: a new character
    // stands before its start items. The older path's cursor passing them would have a later
    // session of the reconciler resume from that cursor, past start items the bag never held.
    if (refusal_latched() || !is_armed()) return false;
    if (apply_classes_from_env().ledger && !dry_run_from_env()) return false;
    with_armed([&](ArmedReconciler& armed) {
        if (armed.save_slot < 0) return;
        const auto loaded = read_save_slot();
        if (!loaded || static_cast<std::int32_t>(*loaded) != armed.save_slot) return;
        namespace si = ks_logic::save_identity;
        if (si::read_save_marker(live_flags(), si::kBandBase)) return;
        owes = owes_start_items(armed, armed.planner.watermark());
    });
    return owes;
}

bool start_items_left_to_backfill() {
    bool left = false;
    with_armed([&](ArmedReconciler& armed) {
        if (!armed.start_items_to_backfill || armed.save_slot < 0) return;
        const auto loaded = read_save_slot();
        left = loaded && static_cast<std::int32_t>(*loaded) == armed.save_slot;
    });
    return left;
}

void older_path_delivered(std::int64_t granted_through) {
    bool looked = false;
    with_older_path_marker([&](ArmedReconciler& armed, OlderPathMarker marker) {
        looked = true;
        if (granted_through <= marker.watermark) return;
        // A marker moved past start items the bag does not hold would have a later session of the
        // reconciler take them for delivered.
        if (owes_start_items(armed, marker.watermark)) return;
        if (!marker.in_save) {
            move_record(armed, granted_through);
            return;
        }
        namespace si = ks_logic::save_identity;
        if (si::write_save_marker(live_flags(), si::kBandBase, armed.armed_identity, granted_through)) {
            ks_base::log::debug(kTarget, "[reconcile] marker follows the older grant path: watermark {} -> {}",
                               marker.watermark, granted_through);
        }
    });
    if (looked) return;
    // A save with neither marker nor record: once its start items are held, a record says so, or
    // a later session of the reconciler would take the character for a new one and hand them out
    // again.
    if (refusal_latched() || !is_armed()) return;
    if (apply_classes_from_env().ledger && !dry_run_from_env()) return;
    with_armed([&](ArmedReconciler& armed) {
        if (armed.save_slot < 0) return;
        const auto loaded = read_save_slot();
        if (!loaded || static_cast<std::int32_t>(*loaded) != armed.save_slot) return;
        namespace si = ks_logic::save_identity;
        if (si::read_save_marker(live_flags(), si::kBandBase)) return;
        const auto& starts = armed.planner.config().start_items;
        const std::int64_t past = rc::kStartItemIndexBase + static_cast<std::int64_t>(starts.size());
        if (owes_start_items(armed, rc::kStartItemIndexBase)) return;
        move_record(armed, std::max(past, granted_through));
    });
}

void reset_tick_watch() {
    watch() = GateWatch{};
    persisted() = Persisted{};
}

}  // namespace kestrune_tessary::reconcile_io
