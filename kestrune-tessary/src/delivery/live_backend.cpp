/*
 * Answers what the player holds by reading the game's inventory memory, and hands out items
 * through the detour grant calls. An inventory query starts from a fresh read_lists(), which
 * copies pointers and counts, and then walks the live entries with any_in_list; key lists first
 * pass through key_list_walk, which picks how many slots to visit. The grants that keep records
 * take the held count before the item is handed out, then record the acquisition and tell
 * auto-equip. snapshot() gathers the timing and presence facts, and its ms_in_world stays 0 until
 * track_world_entry has seen the player.
 */
#include "kestrune_tessary/delivery/live_backend.hpp"
#include "kestrune_tessary/delivery/auto_equip.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <set>
#include <utility>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/delivery/save_identity.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/host/item_grant.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_logic/delivery/bundle_receipt.hpp"
#include "ks_logic/delivery/great_runes.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::reconcile_io {

namespace {

namespace mem = platform::host::memory;
namespace inv = inventory;
using ks_logic::reconcile::ReceiveIndex;

constexpr std::string_view kLiveTarget = "kestrune_tessary::reconcile_io";
// Upper bound for a key list's capacity field. A larger value is taken for garbage, and
// key_list_walk falls back to the length.
constexpr std::uint32_t kMaxSaneCapacity = 4096;
// No host list comes near this; a larger count is a record being rebuilt under us.
constexpr std::uint32_t kLiveMaxListEntries = 0x4000;

// Latch for the capacity warning, so a list that keeps failing the check logs once rather than on
// every walk.
std::atomic<bool> key_list_warned{false};

ks_base::Clock::Monotonic host_now() { return platform::host::current().clock().now(); }

// Answers 0 when `to` is not later than `from`; a negative difference would otherwise turn into a
// huge number in the unsigned cast.
std::uint64_t ms_between(ks_base::Clock::Monotonic from, ks_base::Clock::Monotonic to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The pacing clock starts with the first snapshot.
ks_base::Clock::Monotonic pacing_epoch() {
    // Initialised by the first call. snapshot() reads its own `now` just before that, so `start`
    // can be slightly later than `now`, and ms_between then yields 0 for the first snapshot.
    static const ks_base::Clock::Monotonic start = host_now();
    return start;
}

struct Entry {
    std::uint32_t id = 0;
    std::uint32_t quantity = 0;
};

// Reads just the id at offset 4 and the quantity at offset 8 of the slot. The slot is widened
// before the multiplication, so the offset is computed at pointer width.
Entry read_entry(std::uintptr_t entries, std::uint32_t slot) {
    const std::uintptr_t e = entries + std::uintptr_t{slot} * inv::kEntrySize;
    return {mem::read<std::uint32_t>(e + 4), mem::read<std::uint32_t>(e + 8)};
}

// Calls `visit(slot, entry)` for every present entry of a plain list until it answers true.
template <class F>
bool any_in_list(std::uintptr_t entries, std::uint32_t count, F&& visit) {
    // An implausible pointer or an oversized count gives the same false as a finished search, so a
    // caller cannot tell an unreadable list from one without a match.
    if (!mem::plausible_pointer(entries) || count > kLiveMaxListEntries) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Entry e = read_entry(entries, i);
        // Vacant slots are skipped before the visitor sees them. A visitor that answers false
        // keeps the walk going, which report_observation uses to collect several slots from one
        // list.
        if (entry_present(e.id) && visit(i, e)) return true;
    }
    return false;
}

// The top four bits of an id hold its category and the rest its row: 0x400003E8 is goods, row
// 1000. row_of drops the category, so a row alone does not say what sort of item it names.
bool is_goods(std::uint32_t id) { return id >= 0x40000000u && id <= 0x4FFFFFFFu; }
std::uint32_t row_of(std::uint32_t id) { return id & 0x0FFFFFFFu; }

// The category has to be tested along with the row: 0x100003E8 and 0x400003E8 both have row 1000,
// but only the second is goods.
bool goods_matches(const Entry& e, std::uint32_t row) {
    return is_goods(e.id) && ks_logic::great_runes::same_goods(row_of(e.id), row);
}

// Decodes the packed slot value: bits 28 to 30 must equal 3, bit 23 must be clear and the low 23
// bits hold a nonzero row. Bit 31 is ignored, so 0xB00000BF and 0x300000BF both give row 191.
bool great_rune_slot_holds(std::uint32_t value, std::uint32_t row) {
    const std::uint32_t slot_row = value & 0x7FFFFFu;
    return ((value >> 28) & 0x7u) == 3 && (value & 0x800000u) == 0 && slot_row != 0 &&
           ks_logic::great_runes::same_goods(slot_row, row);
}

// Holds addresses and counts, not the entries. The entries are read from live memory during the
// walk, so take a new Lists for each query instead of keeping one.
struct Lists {
    std::uintptr_t normal_entries = 0;
    std::uint32_t normal_count = 0;
    KeyList key;
    std::uintptr_t multiplay_entries = 0;
    std::uint32_t multiplay_count = 0;
    std::uint32_t great_rune_slot = 0;
    std::uintptr_t storage = 0;  // 0 when there is no storage box
};

// Empty when the player data pointer is implausible. The entry pointers are stored unchecked,
// since any_in_list tests them; the storage pointer is checked here because fields are read
// through it before any walk.
std::optional<Lists> read_lists() {
    const std::uintptr_t data = game::player_game_data();
    if (!mem::plausible_pointer(data)) return std::nullopt;
    Lists l;
    l.normal_entries = mem::read_pointer(data + inv::kNormalEntries);
    l.normal_count = mem::read<std::uint32_t>(data + inv::kNormalCount);
    l.key = read_key_list(data + inv::kKeyBlock);
    l.multiplay_entries = mem::read_pointer(data + inv::kMultiplayKeyEntries);
    l.multiplay_count = mem::read<std::uint32_t>(data + inv::kMultiplayKeyCount);
    l.great_rune_slot = mem::read<std::uint32_t>(data + inv::kGreatRuneSlot);
    const std::uintptr_t storage = mem::read_pointer(data + inv::kStorageBox);
    l.storage = mem::plausible_pointer(storage) ? storage : 0;
    return l;
}

// One notice per (goods, world epoch) about goods held past the key list's length.
bool first_beyond_length_notice(std::uint32_t goods, std::uint64_t epoch) {
    static std::mutex m;
    static std::set<std::pair<std::uint32_t, std::uint64_t>> seen;
    std::lock_guard lock(m);
    // Testing and marking are one step under the lock: emplace reports true just for a pair that
    // was not yet in the set.
    return seen.emplace(goods, epoch).second;
}

// An outcome other than Unavailable counts as delivered, so the callers go on to record the item
// and write its flags.
bool grant_accepted(detour::GrantOutcome outcome) { return outcome != detour::GrantOutcome::Unavailable; }

}  // namespace

KeyList read_key_list(std::uintptr_t block) {
    return {mem::read_pointer(block + inv::kBlockEntries), mem::read<std::uint32_t>(block + inv::kBlockCapacity),
            mem::read<std::uint32_t>(block + inv::kBlockLength)};
}

KeyListWalk key_list_walk(const KeyList& list) {
    // With a believable capacity the walk covers the whole block, so entries past the length are
    // seen too. Capacity 384 with length 40 visits 384 slots; capacity 0 with length 40 fails the
    // check, warns and visits 40.
    if (list.capacity >= 1 && list.capacity <= kMaxSaneCapacity && list.capacity >= list.length) {
        return {list.entries, list.capacity};
    }
    if (!key_list_warned.exchange(true)) {
        ks_base::log::warn(kLiveTarget,
                          "[reconcile] key-list walk: capacity {} vs len {} fails sanity -- len-bounded walk in force; "
                          "entries beyond len are INVISIBLE this session",
                          list.capacity, list.length);
    }
    return {list.entries, list.length};
}

void test_support::reset_key_list_warning() { key_list_warned.store(false); }

// Decides by the category nibble whether a slot holds something: 0x400003E8 has nibble 4 and is
// present, while 0xFFFFFFFF has nibble 15 and is treated as vacant.
bool entry_present(std::uint32_t id) {
    if (id >= 0x90000000u) return false;
    switch (id >> 28) {
        case 0: case 1: case 2: case 4: case 8: return true;
        default: return false;
    }
}

std::uint64_t last_talk_stamp() { return esd_probe::last_command_stamp(); }

std::uint64_t talk_dispatch_count() { return esd_probe::command_count(); }

// With no command recorded the result keeps its defaults and `present` stays false. Arguments are
// signed at the source and reinterpreted as unsigned here, so -1 becomes 0xFFFFFFFF.
TalkCommand last_talk_command() {
    const esd_probe::LastTalkCommand last = esd_probe::last_talk_command();
    TalkCommand out;
    if (!last.present) return out;
    out.present = true;
    out.talk_id = last.talk_id;
    out.command = static_cast<std::uint32_t>(last.command_id);
    for (const std::int32_t arg : last.args) out.args.push_back(static_cast<std::uint32_t>(arg));
    return out;
}

std::uint64_t talk_clock_ms() { return esd_probe::ms_since_base(); }

// Returns the static itself by reference, so assigning to the result replaces the sink for later
// grant_unique calls. The default passes the id to auto-equip.
std::function<void(std::uint32_t)>& unique_granted_sink() {
    static std::function<void(std::uint32_t)> sink = [](std::uint32_t id) { auto_equip::on_received(id); };
    return sink;
}

ks_logic::reconcile::BackendSnapshot LiveBackend::snapshot() {
    ks_logic::reconcile::BackendSnapshot s;
    s.player_present = game::main_player() != 0;
    // Read a second time instead of copied, so a player that appears or vanishes between the two
    // reads shows up as two differing values.
    s.player_present_again = game::main_player() != 0;
    // Grants wait through the whole respec hold (its cool-down and a failed menu included).
    if (respec::RespecRequested.load() || respec::RespecHold.load()) {
        s.quiet = false;
    } else {
        const std::uint64_t stamp = last_talk_stamp();
        const std::uint64_t now = talk_clock_ms() + 1;
        // A zero stamp counts as quiet at once. Otherwise the time since the last talk command
        // must reach kQuietAfterTalkMs: clock 5000 makes `now` 5001, and a stamp of 3001 gives
        // 2000 ms. A stamp ahead of `now` counts as 0 ms elapsed instead of wrapping.
        s.quiet = stamp == 0 || (now > stamp ? now - stamp : 0) >= kQuietAfterTalkMs;
    }
    const auto now = host_now();
    s.ms_in_world = entered_world_at_ ? ms_between(*entered_world_at_, now) : 0;
    s.ms_since_start = ms_between(pacing_epoch(), now);
    // One state value supplies both the epoch and add_item_seen, so the two fields come from the
    // same call.
    const auto pointer = detour::inventory_ptr_state();
    s.world_epoch = pointer.current_epoch;
    s.add_item_seen = pointer.add_item_seen;
    return s;
}

bool LiveBackend::get_flag(std::uint32_t flag) { return event_flags::get_flag_thunk(nullptr, flag); }

bool LiveBackend::set_flag(std::uint32_t flag, bool value) {
    if (!value) return event_flags::set_flag(flag, value);
    // The old value must be read before the write; afterwards the flag would show as set whatever
    // it was before, and keyitems could not be told about the change. Clearing a flag takes the
    // early return and is not noted.
    const bool was_set = event_flags::get_flag(flag);
    const bool written = event_flags::set_flag(flag, true);
    keyitems::note_reconciler_write(flag, was_set);
    return written;
}

// Searches the normal list, the multiplay keys, the key list, the great rune slot and the storage
// box, stopping at the first hit. False is also the answer when the player data cannot be read.
bool LiveBackend::holds_goods(std::uint32_t goods) {
    const auto lists = read_lists();
    if (!lists) return false;
    const std::uint32_t row = row_of(goods);
    auto match = [&](std::uint32_t, const Entry& e) { return goods_matches(e, row); };
    if (any_in_list(lists->normal_entries, lists->normal_count, match)) return true;
    if (any_in_list(lists->multiplay_entries, lists->multiplay_count, match)) return true;

    const KeyListWalk walk = key_list_walk(lists->key);
    const bool key_hit = any_in_list(walk.entries, walk.slots, [&](std::uint32_t slot, const Entry& e) {
        if (!goods_matches(e, row)) return false;
        // Inside the length a matching id is enough. Past it, a slot also needs a nonzero
        // quantity: with length 40, slot 12 counts even at quantity 0, but slot 57 counts only
        // from quantity 1 up.
        if (slot < lists->key.length) return true;
        if (e.quantity == 0) return false;
        if (first_beyond_length_notice(goods, detour::inventory_ptr_state().current_epoch)) {
            ks_base::log::info(kLiveTarget,
                              "[reconcile] goods {:#010x} (row {}) observed at key-list index {} >= key_items_len {} "
                              "(cap {}, qty {}) -- present but hidden from the len-bounded walk; treating as HELD, no "
                              "re-grant",
                              goods, row_of(e.id), slot, lists->key.length, lists->key.capacity, e.quantity);
        }
        // The notice above limits the logging alone; the goods count as held whether or not the
        // line was printed.
        return true;
    });
    if (key_hit) return true;
    // This slot is one packed value and not a list entry, so the list walks cannot find what it
    // holds.
    if (great_rune_slot_holds(lists->great_rune_slot, row)) return true;
    if (lists->storage != 0) {
        if (any_in_list(mem::read_pointer(lists->storage + inv::kStorageEntries),
                        mem::read<std::uint32_t>(lists->storage + inv::kStorageCount), match)) {
            return true;
        }
        const KeyListWalk storage_walk = key_list_walk(read_key_list(lists->storage + inv::kStorageKeyBlock));
        if (any_in_list(storage_walk.entries, storage_walk.slots, match)) return true;
    }
    return false;
}

// Searches like holds_goods but by exact id, with no great rune slot and no quantity test past the
// key list's length.
bool LiveBackend::holds_protector(std::uint32_t armour) {
    const auto lists = read_lists();
    if (!lists) return false;
    // The category is rebuilt, so the caller may pass a bare row or a full id: 0x000186A0 and
    // 0x100186A0 both look for 0x100186A0.
    const std::uint32_t wanted = 0x10000000u + row_of(armour);
    auto match = [&](std::uint32_t, const Entry& e) { return e.id == wanted; };
    const KeyListWalk walk = key_list_walk(lists->key);
    if (any_in_list(lists->normal_entries, lists->normal_count, match) || any_in_list(walk.entries, walk.slots, match) ||
        any_in_list(lists->multiplay_entries, lists->multiplay_count, match)) {
        return true;
    }
    if (lists->storage == 0) return false;
    const KeyListWalk storage_walk = key_list_walk(read_key_list(lists->storage + inv::kStorageKeyBlock));
    return any_in_list(mem::read_pointer(lists->storage + inv::kStorageEntries),
                       mem::read<std::uint32_t>(lists->storage + inv::kStorageCount), match) ||
           any_in_list(storage_walk.entries, storage_walk.slots, match);
}

bool LiveBackend::grant_with_flags(std::uint32_t goods, std::span<const std::uint32_t> flags) {
    const auto before = bingo_state::held_count(goods);
    // When the grant is unavailable nothing has been recorded and no flag written, so the caller
    // can try the same item again. The flags follow the grant for that reason: they must not mark
    // an item that was not handed out.
    if (!grant_accepted(detour::grant_item(goods, 1))) return false;
    bingo_state::record_acquisition(goods, before, false, 0, true);
    for (const std::uint32_t flag : flags) {
        const bool was_set = event_flags::get_flag(flag);
        event_flags::set_flag(flag, true);
        keyitems::note_reconciler_write(flag, was_set);
    }
    auto_equip::note_granted(goods);
    return true;
}

// Same order as grant_with_flags, but without flags and with the sink told last, after the
// acquisition is recorded.
bool LiveBackend::grant_unique(std::uint32_t full_id) {
    const auto before = bingo_state::held_count(full_id);
    if (!grant_accepted(detour::grant_item(full_id, 1))) return false;
    bingo_state::record_acquisition(full_id, before, false, 0, true);
    auto_equip::note_granted(full_id);
    // The sink can be replaced through unique_granted_sink(), even by an empty function, and
    // calling an empty std::function throws.
    if (const auto& sink = unique_granted_sink()) sink(full_id);
    return true;
}

// A receipt is kept for a received index only; start items (negative) never carry one.
std::optional<std::uint8_t> LiveBackend::read_bundle_receipt(ReceiveIndex index) {
    // The test has to come before the cast: -1 would turn into 18446744073709551615 and be used as
    // a receipt position.
    if (index < 0) return std::nullopt;
    return ks_logic::reconcile::read_bundle_receipt(live_flags(), kReceiptBaseFlag, static_cast<std::uint64_t>(index));
}

bool LiveBackend::begin_bundle_receipt(ReceiveIndex index) {
    if (index < 0) return false;
    return ks_logic::reconcile::begin_bundle_receipt(live_flags(), kReceiptBaseFlag, static_cast<std::uint64_t>(index));
}

bool LiveBackend::bump_bundle_receipt(ReceiveIndex index, std::uint8_t count) {
    if (index < 0) return false;
    return ks_logic::reconcile::bump_bundle_receipt(live_flags(), kReceiptBaseFlag, static_cast<std::uint64_t>(index),
                                                    count);
}

// Hands the item out without recording an acquisition or telling auto-equip. The quantity is
// narrowed to a signed count, so it must not exceed 2147483647.
bool LiveBackend::grant(std::uint32_t full_id, std::uint32_t qty) {
    return grant_accepted(detour::grant_counted_item(full_id, static_cast<std::int32_t>(qty)));
}

// Differs from the unique grants in what it records: record_acquisition receives true and the
// received index, where they pass false and 0.
bool LiveBackend::grant_ledgered(ReceiveIndex index, std::uint32_t full_id, std::uint32_t qty) {
    const auto before = bingo_state::held_count(full_id);
    if (!grant_accepted(detour::grant_counted_item(full_id, static_cast<std::int32_t>(qty)))) return false;
    bingo_state::record_acquisition(full_id, before, true, index, true);
    // Auto-equip's wait for the bag counts from here: over a long backlog this grant may come
    // minutes after the item was queued.
    auto_equip::note_granted(full_id);
    return true;
}

// Repeated calls with true keep the first entry time; a single false clears it, so the time in the
// world starts again from 0 at the next entry.
void LiveBackend::track_world_entry(bool player_present) {
    if (!player_present) {
        entered_world_at_.reset();
    } else if (!entered_world_at_) {
        entered_world_at_ = host_now();
    }
}

// Empty means the inventory could not be read, while "absent" means it was read without a match.
// Rows are compared exactly here, not through same_goods. With length 40, a hit in slot 57 gives
// "key[57] (beyond len)".
std::optional<std::string> key_list_place(std::uint32_t row) {
    const auto lists = read_lists();
    if (!lists) return std::nullopt;
    std::string place = "absent";
    const KeyListWalk walk = key_list_walk(lists->key);
    any_in_list(walk.entries, walk.slots, [&](std::uint32_t slot, const Entry& e) {
        if (!is_goods(e.id) || row_of(e.id) != row) return false;
        place = fmt::format("key[{}]{}", slot, slot >= lists->key.length ? " (beyond len)" : "");
        return true;
    });
    return place;
}

std::optional<std::string> equipped_great_rune_text() {
    const auto lists = read_lists();
    if (!lists) return std::nullopt;
    const std::uint32_t value = lists->great_rune_slot;
    // Tests bits 28 to 30 and bit 23 in one comparison, the same rule as great_rune_slot_holds:
    // 0xB00000BF passes and prints "191".
    if ((value & 0x70800000u) == 0x30000000u && (value & 0x7FFFFFu) != 0) return fmt::format("{}", value & 0x7FFFFFu);
    return std::string("empty");
}

// Names the places where the goods sit, for example "observed: key[12], storage". The live lists
// are compared by exact row, while the equip slot and the storage box use the wider same_goods
// match.
std::string report_observation(std::uint32_t goods_full_id) {
    const auto lists = read_lists();
    if (!lists) return "observed: inventory unreadable";
    const std::uint32_t row = row_of(goods_full_id);
    auto exact = [&](const Entry& e) { return is_goods(e.id) && row_of(e.id) == row; };
    std::vector<std::string> places;
    const KeyListWalk walk = key_list_walk(lists->key);
    any_in_list(walk.entries, walk.slots, [&](std::uint32_t slot, const Entry& e) {
        if (exact(e)) places.push_back(fmt::format("key[{}]{}", slot, slot >= lists->key.length ? " (beyond len)" : ""));
        // Answering false keeps the walk going, so each matching key slot is listed and not just
        // the first.
        return false;
    });
    if (any_in_list(lists->normal_entries, lists->normal_count, [&](std::uint32_t, const Entry& e) { return exact(e); })) {
        places.emplace_back("normal");
    }
    if (any_in_list(lists->multiplay_entries, lists->multiplay_count,
                    [&](std::uint32_t, const Entry& e) { return exact(e); })) {
        places.emplace_back("multiplay_key");
    }
    if (great_rune_slot_holds(lists->great_rune_slot, row)) places.emplace_back("equip-slot");
    if (lists->storage != 0) {
        auto match = [&](std::uint32_t, const Entry& e) { return goods_matches(e, row); };
        const KeyListWalk storage_walk = key_list_walk(read_key_list(lists->storage + inv::kStorageKeyBlock));
        if (any_in_list(mem::read_pointer(lists->storage + inv::kStorageEntries),
                        mem::read<std::uint32_t>(lists->storage + inv::kStorageCount), match) ||
            any_in_list(storage_walk.entries, storage_walk.slots, match)) {
            places.emplace_back("storage");
        }
    }
    if (places.empty()) return "observed: ABSENT (normal+key(to capacity)+multiplay_key+equip-slot+storage)";
    return fmt::format("observed: {}", fmt::join(places, ", "));
}

}  // namespace kestrune_tessary::reconcile_io
