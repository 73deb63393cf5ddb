#include "kestrune_tessary/delivery/session_start.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "kestrune_tessary/delivery/live_backend.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "ks_logic/delivery/bundle_receipt.hpp"
#include "ks_logic/delivery/great_runes.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::reconcile_io {

namespace {

namespace rc = ks_logic::reconcile;
namespace si = ks_logic::save_identity;

constexpr std::string_view kSessionStartTarget = "kestrune_tessary::reconcile_io";

ks_base::Poisonable<std::optional<std::string>>& pending_notice() {
    static ks_base::Poisonable<std::optional<std::string>> cell;
    return cell;
}

// Milliseconds since process start + 1 at the entry of the current stay in the world; 0 while
// the player is not in the world.
std::atomic<std::uint64_t> in_world_stamp{0};
std::atomic<bool> delivery_warned{false};
// Session start held delivery back for damaged files (`hold_for_damaged_files`).
std::atomic<bool> delivery_held{false};

ks_base::Poisonable<std::vector<std::string>>& client_window_lines() {
    static ks_base::Poisonable<std::vector<std::string>> lines;
    return lines;
}

// Set while lines wait: the tick looks at the lines without a lock on every other frame.
std::atomic<bool> client_window_lines_waiting{false};

void say_in_client_window(std::string line) {
    if (auto guard = client_window_lines().lock()) {
        (*guard)->push_back(std::move(line));
        client_window_lines_waiting.store(true, std::memory_order_release);
    }
}

void set_pending_notice(std::optional<std::string> text) {
    if (auto guard = pending_notice().lock()) **guard = std::move(text);
}

template <class T>
std::string optional_debug(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string optional_ledger(const std::optional<CharLedger>& ledger) {
    return ledger ? fmt::format("Some({})", debug_text(*ledger)) : std::string("None");
}

void refuse(std::uint32_t stored, std::uint32_t expected, const std::vector<SaveFileInfo>& files) {
    std::optional<SaveFileInfo> file;
    file = si::find_save_for_identity(stored, files);
    record_refusal(SaveIdentityError::WrongSaveAtConnect, file);
    if (file) {
        ks_base::log::warn(kSessionStartTarget,
                          "[reconcile] REFUSED: save marker identity {:#010x} != this session {:#010x} -- this save "
                          "belongs to a different seed/slot. It was last played on seed {} (save file "
                          "ty_save_{}_{}.json): connect to THAT room to continue it. NOT arming the reconciler; check "
                          "reporting is gated. Or quit to the main menu, then load this room's save or start a new "
                          "character -- the menu edge releases this refusal (clear_refusal_if_rearmable).",
                          stored, expected, file->seed, file->seed, file->slot);
    } else {
        ks_base::log::warn(kSessionStartTarget,
                          "[reconcile] REFUSED: save marker identity {:#010x} != this session {:#010x} -- this save "
                          "belongs to a different seed/slot. NOT arming the reconciler; check reporting is gated. Quit "
                          "to the main menu, then load this room's save or start a new character -- the menu edge "
                          "releases this refusal (clear_refusal_if_rearmable).",
                          stored, expected);
    }
}

// The great runes among the received unique goods, by name.
std::map<std::string, std::uint32_t> received_great_runes(const rc::ReconcileConfig& config) {
    std::vector<InventoryEntry> goods;
    for (const auto& entry : config.received) {
        const auto* unique = std::get_if<rc::ReceivedKind::UniqueGoods>(&entry.kind.value);
        if (unique != nullptr) goods.push_back(InventoryEntry{entry.item_key, 2, unique->goods});
    }
    std::map<std::string, std::uint32_t> runes;
    for (auto& [name, id] : collect_great_runes(goods)) runes.emplace(std::move(name), id & 0x0FFFFFFFu);
    return runes;
}

// One line per great rune among the received unique goods, in name order.
void great_rune_diagnostic(const std::map<std::string, std::uint32_t>& runes) {
    if (!ks_base::log::level_enabled(ks_base::log::Level::Info)) return;
    for (const auto& [name, row] : runes) {
        const auto rune = ks_logic::great_runes::lookup(row);
        if (!rune || rune->restore_flag == 0) {
            ks_base::log::info(kSessionStartTarget, "[reattach] great rune {}: row {} has no altar gate", name, row);
            continue;
        }
        const auto boss_place = key_list_place(rune->canonical);
        const auto restored_place = key_list_place(rune->second_variant());
        const auto equipped = equipped_great_rune_text();
        ks_base::log::info(kSessionStartTarget,
                          "[reattach] great rune {}: boss row {}@{} restored row {}@{} equip_slot={} flag{}={} "
                          "boss_flag{}={} (altar: exits when the restore flag is set or the boss flag is clear)",
                          name, rune->canonical, boss_place.value_or("?"), rune->second_variant(),
                          restored_place.value_or("?"), equipped.value_or("?"), rune->restore_flag,
                          event_flags::get_flag(rune->restore_flag), rune->boss_flag,
                          event_flags::get_flag(rune->boss_flag));
    }
}

void hold_for_damaged_files(const std::filesystem::path& store_path, std::string_view damage,
                            const std::filesystem::path& save_file) {
    delivery_held.store(true);
    ks_base::log::error(kSessionStartTarget,
                       "[reconcile] store {} is damaged ({}) and so is the save file {}, and the save has no marker: "
                       "nothing says how far this character has received -- NOT arming, received items are NOT handed "
                       "out (so none is handed out twice); remove both files to start the count again (every received "
                       "item is then handed out again)",
                       store_path.string(), damage, save_file.string());
    say_in_client_window(fmt::format(
        "Received items are OFF: {} and {} are damaged and nothing else says how far this character has received. "
        "Remove both files to start the count again (every received item is then handed out again).",
        store_path.string(), save_file.string()));
}

// A character that arms on a save without a marker, other than one rolled back to before its
// first stamp, is not where an earlier record's first stamp was made.
void forget_unmarked(ReconcileStore& store, std::string_view identity, std::int32_t save_slot) {
    if (auto found = store.file.entries.find(character_key(identity, save_slot)); found != store.file.entries.end()) {
        found->second.unmarked_watermark.reset();
    }
}

// The record keeps the receipt the planner took over, as it was stored; none when it took none.
void keep_receipt(ReconcileStore& store, std::string_view identity, std::int32_t save_slot,
                  const std::optional<rc::KeptReceipt>& kept, const std::optional<CharLedger>& stored) {
    auto found = store.file.entries.find(character_key(identity, save_slot));
    if (found == store.file.entries.end()) return;
    found->second.bundle_receipt = kept && stored ? stored->bundle_receipt : std::nullopt;
}

}  // namespace

PreparedSessionStart prepare_session_start(const rc::ReconcileConfig& config, const std::filesystem::path& store_path) {
    const auto directory = store_path.has_parent_path() ? store_path.parent_path() : std::filesystem::path(".");
    PreparedSessionStart prepared{
        .tables = rc::derive_tables(config),
        .store = read_store(store_path),
        .save_files = scan_save_files(directory),
        .great_runes = received_great_runes(config),
    };
    // The rename of a damaged store is file work too; its warn line waits for the session start's
    // own order (and, in the rare case that nothing can say where the character stands, the file
    // goes back to its name there).
    set_store_aside(prepared.store);
    return prepared;
}

void arm_or_refuse(rc::ReconcileConfig config, const std::filesystem::path& store_path, std::uint64_t receive_cursor,
                   std::optional<PreparedSessionStart> prepared, bool cursor_kept,
                   const std::optional<std::filesystem::path>& damaged_save) {
    if (!prepared) prepared = prepare_session_start(config, store_path);
    auto take_tables = [&] { return std::move(prepared->tables); };
    set_resume_verdict(0);
    delivery_held.store(false);
    (void)take_pending_notice();
    const std::string mode = mode_text();
    ks_base::log::info(kSessionStartTarget, "[reconcile] mode: {}", mode);
    const rc::GrantPacing pacing = grant_pacing_from_env();
    ks_base::log::info(kSessionStartTarget,
                      "[reconcile] grant pacing: burst={} per {}ms (0ms = unpaced); env RECONCILE_GRANT_BURST / "
                      "RECONCILE_GRANT_INTERVAL_MS",
                      pacing.burst, pacing.interval_ms);

    const bool new_room = si::slot_has_other_room(config.room_seed, config.identity, prepared->save_files);

    const std::uint32_t identity = si::session_identity(config.room_seed, config.identity);
    const auto marker = si::read_save_marker(live_flags(), si::kBandBase);
    // A damaged store with neither the save's marker nor the older path's file to say where the
    // character stands: starting from nothing would hand every received item out again. Nothing
    // is armed and the file stays where it is, so that the next launch holds back as well.
    if (prepared->store.outcome == StoreRead::Outcome::Unreadable && !marker && damaged_save) {
        const StoreRead& read = prepared->store;
        if (read.aside && !read.aside_error) {
            std::error_code ec;
            std::filesystem::rename(*read.aside, store_path, ec);
            if (ec) {
                ks_base::log::warn(kSessionStartTarget, "[reconcile] damaged store kept as {} could not go back to {} ({})",
                                  read.aside->string(), store_path.string(), ec.message());
            }
        }
        hold_for_damaged_files(store_path, read.damage, *damaged_save);
        return;
    }

    const bool store_damaged = prepared->store.outcome == StoreRead::Outcome::Unreadable;
    const std::string damage = prepared->store.damage;
    ReconcileStore store = finish_store_read(std::move(prepared->store));
    if (store_damaged) {
        say_in_client_window(store.writable
                                 ? fmt::format("{} was damaged ({}) and is kept beside it as a .corrupt- copy; this "
                                               "character resumes where the game's save or the client's save file "
                                               "says it stands.",
                                               store_path.filename().string(), damage)
                                 : fmt::format("{} is damaged ({}) and could not be moved aside: it is not written "
                                               "this session.",
                                               store_path.filename().string(), damage));
    }
    const auto save_slot = read_save_slot();
    const std::uint32_t play_time = read_play_time().value_or(0);
    // A plain number beside a flag: an optional here trips a false uninitialised-use warning of
    // the optimising compiler.
    const bool slot = save_slot.has_value();
    const std::int32_t slot_number = slot ? static_cast<std::int32_t>(*save_slot) : -1;
    const std::optional<CharLedger> stored =
        slot ? resolve_char_ledger(store.file, config.identity, slot_number, play_time) : std::nullopt;

    if (marker && marker->identity != identity) {
        refuse(marker->identity, identity, prepared->save_files);
        return;
    }

    std::string decision;
    bool fresh = false;
    // The record speaks for another character (or there is none): what it owes is not this one's.
    bool record_foreign = false;
    bool start_items_to_backfill = false;
    std::optional<rc::Reconciler> planner;
    // Where a save with no marker stands, for the record once the first marker is stamped.
    std::optional<std::int64_t> unmarked_at;
    const bool same_character = stored && 2 * std::uint64_t{play_time} >= std::uint64_t{stored->play_time_ms};
    if (marker) {
        decision = fmt::format("Resume {{ watermark: {} }}", marker->watermark);
        rc::ReconcileTables derived = take_tables();
        planner.emplace(std::move(config), marker->watermark, std::move(derived));
    } else if (same_character && stored->unmarked_watermark) {
        // The game's save is the truth: a save without the marker this character was already
        // stamped with was rolled back to before the first stamp (a crash before the game saved).
        // The client's record and the older path's cursor ran on past it; the save stands where
        // the reconciler first armed on it, so what came after is delivered again from there.
        decision = fmt::format("Unmarked {{ watermark: {} }}", *stored->unmarked_watermark);
        if (stored->watermark != *stored->unmarked_watermark || receive_cursor != 0) {
            ks_base::log::warn(kSessionStartTarget,
                              "[reattach] save has no marker: the game rolled back to before the reconciler first "
                              "stamped it -- resuming from its watermark {} (record {}, receive cursor {})",
                              *stored->unmarked_watermark, stored->watermark, receive_cursor);
        }
        rc::ReconcileTables derived = take_tables();
        planner.emplace(std::move(config), static_cast<rc::ReceiveIndex>(*stored->unmarked_watermark),
                        std::move(derived));
    } else {
        decision = "Fresh";
        if (new_room) {
            const std::string notice(si::new_room_message());
            ks_base::log::warn(kSessionStartTarget, "[reattach] {}", notice);
            set_pending_notice(notice);
        }
        const bool usable = stored && 2 * std::uint64_t{play_time} >= std::uint64_t{stored->play_time_ms};
        // An existing save without a usable ledger resumes from its cursor: only a character with
        // neither starts from nothing, or every item would be granted to it again.
        // A cursor the older path keeps at 0 is a character played before, in runs that left
        // neither marker nor record (a dry run writes none) and before any received item reached
        // it: its start items were the backfill's, which goes by what the bag holds and places
        // what it lacks once this reconciler has passed them. Handing them out as to a new
        // character would give them twice.
        const bool played_before = !usable && receive_cursor == 0 && cursor_kept;
        fresh = !usable && receive_cursor == 0 && !cursor_kept;
        record_foreign = !usable;
        rc::ReconcileTables derived = take_tables();
        if (played_before) {
            ks_base::log::info(kSessionStartTarget,
                              "[reattach] save slot {} has neither marker nor record, but the older grant path "
                              "keeps its cursor: not a new character -- its start items are left to the backfill, "
                              "which places what the bag lacks",
                              slot_number);
            planner.emplace(std::move(config), 0, std::move(derived));
            start_items_to_backfill = true;
        } else {
            planner.emplace(rc::Reconciler::resume(std::move(config), usable, usable ? stored->watermark : 0,
                                                   static_cast<rc::ReceiveIndex>(receive_cursor), fresh,
                                                   std::move(derived)));
        }
        unmarked_at = planner->watermark();
    }

    std::set<std::uint32_t> owed_goods;
    std::set<std::uint32_t> owed_armour;
    if (slot) {
        auto [goods, armour] = take_debts(store.file, planner->config().identity, slot_number);
        if (!record_foreign) {
            owed_goods.insert(goods.begin(), goods.end());
            owed_armour.insert(armour.begin(), armour.end());
        }
    }

    // A bundle's receipt kept in the record (a game whose band keeps nothing) is trusted as far as
    // the record is: only for the same character, and only up to a save that reaches its last step.
    // A save rolled back to before it has the pieces below its count looked for in the bag again.
    if (!marker && !fresh && same_character && stored->bundle_receipt) {
        const StoredReceipt& kept = *stored->bundle_receipt;
        const bool rolled_back = play_time < kept.play_time_ms;
        planner->adopt_kept_receipt(rc::KeptReceipt{kept.index, kept.count, rolled_back ? kept.count : 0});
        if (rolled_back && kept.count > 0) {
            ks_base::log::warn(kSessionStartTarget,
                              "[reattach] the save's play time {} is behind the bundle receipt kept at {} (bundle at "
                              "TY index {}, {} piece(s)) -- looking for those pieces in the bag again",
                              play_time, kept.play_time_ms, kept.index, kept.count);
        }
    }
    // Every owed piece, a bundle member among them, is one the character was never seen to get:
    // a piece parked by a full bag is tried again after this load.
    const std::vector<std::uint32_t> owed_goods_list(owed_goods.begin(), owed_goods.end());
    const std::vector<std::uint32_t> owed_armour_list(owed_armour.begin(), owed_armour.end());
    planner->adopt_owed(owed_goods_list, owed_armour_list);

    set_resume_verdict(fresh ? 2 : 1);
    ks_base::log::info(kSessionStartTarget,
                      "[reattach] identity={:#010x} marker={} slot={} save_slot={} play_time={} legacy_entry={} "
                      "ty_recv_watermark={} ledger_watermark={} mode={} armed=true refused={} has_inventory={} band={}",
                      identity, decision, planner->config().identity, optional_debug(save_slot), play_time,
                      optional_ledger(stored), receive_cursor, planner->watermark(), mode, refusal_latched(),
                      detour::inventory_ptr_usable(), si::kBandBase);
    great_rune_diagnostic(prepared->great_runes);

    // The record is the ledger's: written only while the reconciler is to deliver the ledger.
    if (slot && apply_classes_from_env().ledger && !dry_run_from_env()) {
        const std::uint32_t record_time =
            (record_foreign || !stored) ? play_time : std::max(stored->play_time_ms, play_time);
        if (unmarked_at) forget_unmarked(store, planner->config().identity, slot_number);
        keep_receipt(store, planner->config().identity, slot_number, planner->kept_receipt(), stored);
        store_insert_and_write(store, planner->config().identity, slot_number, planner->watermark(), record_time);
    } else if (slot) {
        // The older path delivers the ledger this session and its grants reach the save without a
        // marker: where the reconciler once stamped it no longer says where such a save stands.
        forget_unmarked(store, planner->config().identity, slot_number);
        unmarked_at.reset();
    }

    ArmedReconciler armed{
        .planner = std::move(*planner),
        .store = std::move(store),
        .identity_text = {},
        .owed_goods = std::move(owed_goods),
        .owed_armour = std::move(owed_armour),
        .save_slot = slot_number,
        .armed_identity = identity,
        .backend = std::make_unique<LiveBackend>(),
        .unmarked_at = unmarked_at,
        .start_items_to_backfill = start_items_to_backfill,
    };
    armed.identity_text = armed.planner.config().identity;
    arm(std::move(armed));
    ks_base::log::info(kSessionStartTarget,
                      "[reconcile] grant-stall guard ARMED: a unique good is parked after {} accepted-but-unobservable "
                      "grants, and re-armed on every world edge",
                      rc::kGrantStallThreshold);
}

void post_notice(std::string text) { set_pending_notice(std::move(text)); }

std::optional<std::string> take_pending_notice() {
    auto guard = pending_notice().lock();
    if (!guard) return std::nullopt;
    return std::exchange(**guard, std::nullopt);
}

void note_in_world(std::uint64_t now_ms) {
    std::uint64_t unset = 0;
    in_world_stamp.compare_exchange_strong(unset, now_ms + 1);
}

void note_world_exit() { in_world_stamp.store(0); }

std::optional<std::string> warn_delivery_not_started(std::uint64_t now_ms) {
    const std::uint64_t stamp = in_world_stamp.load();
    if (stamp == 0) return std::nullopt;
    const std::uint64_t at = stamp - 1;
    const std::uint64_t elapsed = now_ms > at ? now_ms - at : 0;
    const rc::ApplyClasses classes = apply_classes_from_env();
    if (!(classes.flags || classes.goods || classes.ledger) || dry_run_from_env() || refusal_latched() ||
        is_armed() || delivery_held.load() || elapsed < kDeliveryWarningMs) {
        return std::nullopt;
    }
    if (!delivery_warned.exchange(true)) {
        ks_base::log::warn(kSessionStartTarget,
                          "[reattach] delivery SUSPENDED ({}) after {}ms in-world -- configured={} armed={} refused={} "
                          "-- the old grant path is now authoritative and holds its watermark on any failed placement",
                          "NeverArmed", elapsed, rc::debug_text(classes), false, false);
    }
    return std::string(kDeliveryNotStartedToast);
}

std::vector<std::string> take_client_window_lines() {
    if (!client_window_lines_waiting.load(std::memory_order_acquire)) return {};
    auto guard = client_window_lines().lock();
    if (!guard) return {};
    client_window_lines_waiting.store(false, std::memory_order_release);
    return std::exchange(**guard, {});
}

void reset_session_notices() {
    in_world_stamp.store(0);
    delivery_warned.store(false);
    set_pending_notice(std::nullopt);
}

}  // namespace kestrune_tessary::reconcile_io
