/*
 * Places received items into equipment slots, the two mixture slots and the spell memory slots of
 * the running game. on_received and enqueue fill two separate queues; drain_queue and equip_spell
 * empty them step by step, while backfill_spells works from a list that set_pending replaces and
 * starting_loadout tidies the left-hand slots. drain_queue and starting_loadout stamp one shared
 * change time, so equipment changes from either are spaced by the pacing interval; spell writes
 * are not paced. The shared state sits behind locks whose lock() can yield nothing, and the steps
 * then do nothing or report themselves as off.
 */
#include "kestrune_tessary/delivery/auto_equip.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "kestrune_tessary/host/pinned.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::auto_equip {

namespace {

namespace mem = platform::host::memory;
namespace pg = param_guard;
using Monotonic = ks_base::Clock::Monotonic;

// `PlayerGameData`.
constexpr std::uintptr_t kUnlockedTalismanSlots = 0xC6;
// A per-slot array of four-byte values, like kHandles, kRows and kFullIds. This one and kFullIds
// lie outside the block at kBlock, so they are written live; handles and rows lie inside it and
// reach the game through the commit.
constexpr std::uintptr_t kInventoryIndex = 0x2B8;
constexpr std::uintptr_t kBlock = 0x31C;
// The block spans 0x31C up to 0x404, which covers kActiveLeft, kHandles and kRows. An offset used
// on a copy of the block has to fall inside that range.
constexpr std::size_t kBlockSize = 232;
constexpr std::uintptr_t kActiveLeft = 0x328;
constexpr std::uintptr_t kHandles = 0x340;
constexpr std::uintptr_t kRows = 0x398;
constexpr std::uintptr_t kMagicData = 0x530;
constexpr std::uintptr_t kFullIds = 0x5F8;
// Two consecutive 32-bit words that hold full item ids, category bits included, unlike kRows,
// which holds bare rows.
constexpr std::uintptr_t kMixture = 0x694;
// `EquipMagicData`: the memory slots.
constexpr std::uintptr_t kMemorySlots = 0x10;
// Cap for the scan in in_first. usable_memory gives at most 10, so the last slots are not reached
// by these steps.
constexpr std::size_t kMemorySlotCount = 14;
// Parameter fields.
constexpr std::size_t kGoodsMagicId = 32;
constexpr std::size_t kGoodsType = 62;
constexpr std::size_t kWepType = 0x1A6;
constexpr std::size_t kProtectorCategory = 0xD6;
// A goods row whose magic id equals this value counts as naming no magic: is_tear and spell_class
// both reject it.
constexpr std::int32_t kNoReference = 999999;

// The four talisman slots are 17 to 20, addressed as this value plus 0 to 3.
constexpr int kTalismanSlot1 = 17;
constexpr std::string_view kParamContext = "auto_equip";

// These types are dropped by apply_entry before it chooses a hand.
bool is_ammunition(std::uint16_t type) { return type == 81 || type == 83 || type == 85 || type == 86; }
// Types listed here go to slot 0, others to slot 1. Types 57 and 61 are also the ones
// backfill_spells looks for when it decides which school can be cast.
bool left_hand_type(std::uint16_t type) {
    switch (type) {
        case 50: case 51: case 53: case 55: case 56: case 57: case 61: case 65: case 67: case 69: return true;
        default: return false;
    }
}

// An id packs its category in the top four bits and its row in the lower 28: 0x200003E8 is
// category 2, row 1000. Weapons are category 0, so for them id and row are the same number.
std::uint32_t category(std::uint32_t id) { return id >> 28; }
std::uint32_t row_of(std::uint32_t id) { return id & 0x0FFFFFFFu; }
bool is_weapon(std::uint32_t id) { return id < 0x10000000u; }

// Twin tear rows count as one tear.
std::uint32_t tear_twin(std::uint32_t row) {
    // The pairs collapse to the lower row, so a mixture holding 11003 also blocks 11002, and the
    // other way round.
    switch (row) {
        case 11003: return 11002;
        case 11005: return 11004;
        case 11017: return 11016;
        default: return row;
    }
}

// Returns a view into the caller's text, so that text must outlive the result. For " off\n" the
// first kept index is 1 and the last is 3, giving length 3; blank text gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Auto-equip is on only with seed_enabled set and session_off clear. The first is written at each
// connect, the second only by the console command.
struct Mode {
    bool seed_enabled = false;
    bool session_off = false;
};
ks_base::Poisonable<Mode>& mode() {
    static ks_base::Poisonable<Mode> m;
    return m;
}

// One item waiting for drain_queue. Entries are unique by item, which is also the key for the bag
// lookup and for merging the queue after a pass.
struct Entry {
    // Arrival number used to spread items over slots: modulo the usable slots for talismans, its
    // lowest bit for tears.
    std::uint64_t position = 0;
    std::uint32_t item = 0;
    // Pouch count that came with the item; apply_talisman derives the usable slots from it.
    std::uint8_t count = 0;
    // When the drain first found it missing from the bag (after its grant).
    std::optional<Monotonic> missing_since;
    // The item as received (before an upgrade), and its receive index while its grant is still
    // the reconciler's to make.
    std::uint32_t received = 0;
    // While this is set, absence from the bag is expected and the give-up timer does not start.
    std::optional<std::int64_t> grant_pending_at;
};
struct ItemQueue {
    std::vector<Entry> entries;
    // Tears are numbered from this counter, not from the stream position, so that consecutive
    // tears alternate between the two mixture slots.
    std::uint64_t tear_counter = 0;
};
ks_base::Poisonable<ItemQueue>& item_queue() {
    static ks_base::Poisonable<ItemQueue> q;
    return q;
}

struct SpellEntry {
    std::uint32_t row = 0;
    std::uint64_t ordinal = 0;
    std::uint8_t stones = 0;
};
ks_base::Poisonable<std::vector<SpellEntry>>& spell_queue() {
    static ks_base::Poisonable<std::vector<SpellEntry>> q;
    return q;
}

// The list stays in place between passes, and warned remembers which spells were already reported
// as not fitting. Replacing the list keeps warned, so a spell is not reported again.
struct Backfill {
    std::vector<BackfillEntry> list;
    std::set<std::uint32_t> warned;
};
ks_base::Poisonable<Backfill>& backfill() {
    static ks_base::Poisonable<Backfill> b;
    return b;
}

// Held locked for the whole of drain_queue and starting_loadout, so the pacing check and the
// change it permits belong together.
struct EquipState {
    std::optional<Monotonic> last_change;
    bool loadout_warned = false;
};
ks_base::Poisonable<EquipState>& equip_state() {
    static ks_base::Poisonable<EquipState> e;
    return e;
}

// While set, drain_queue keeps weapons queued; armour, talismans and tears still go through.
std::atomic<bool> g_boss_fight{false};
// The commit's signature mismatch is said once per session.
std::atomic<bool> g_signature_warned{false};

Monotonic now() { return platform::host::current().clock().now(); }

// With no earlier change nothing is paced. A time before the last change also counts as not paced;
// its negative difference would otherwise pass the less-than test and block changes until the
// clock caught up.
bool paced_out(const EquipState& e, Monotonic at) {
    return e.last_change && at - *e.last_change < std::chrono::milliseconds(kPacingMs) && at >= *e.last_change;
}

// Gives 0 both when the singleton is not found and when its pointer is implausible, so callers
// test one value.
std::uintptr_t repository() {
    auto found = platform::host::current().find_singleton("SoloParamRepository");
    return found && mem::plausible_pointer(*found) ? *found : 0;
}

// The step runs at all: no respec under way, auto-equip on, the player in the world.
bool may_run() {
    // effective() takes the mode lock, so this must be called without holding it.
    return !respec::RespecRequested.load() && !respec::RespecHold.load() && effective() && game::main_player() != 0;
}

std::optional<std::uint16_t> weapon_type(std::uintptr_t repo, std::uint32_t row) {
    // The division drops the last two decimal digits, so row 2000107 reads the type stored at row
    // 2000100. Rows that differ only in those digits share one type.
    auto r = pg::row_equip_param_weapon(repo, row / 100 * 100, kParamContext);
    if (!r) return std::nullopt;
    return r->get<std::uint16_t>(kWepType);
}

using Commit = void (*)(std::uintptr_t live, std::uintptr_t desired);

// The commit as the running build has it, with the once-per-session warning on a mismatch.
// Writes one equipment slot through the commit: the live arrays first, then the desired block.
void commit_slot(std::uintptr_t pgd, std::uintptr_t commit, int slot, std::uint32_t full_id, std::uint32_t row,
                 std::uint32_t handle, std::int32_t inv_index) {
    const auto s = static_cast<std::uintptr_t>(slot);
    // The full id and inventory index lie outside the block handed to the commit, so they have to
    // be stored directly.
    mem::write<std::uint32_t>(pgd + kFullIds + 4 * s, full_id);
    mem::write<std::int32_t>(pgd + kInventoryIndex + 4 * s, inv_index);
    std::array<std::uint8_t, kBlockSize> desired{};
    // Starting from the live block keeps every other slot equal in both arguments. A zeroed block
    // would ask the commit to change all of them.
    std::memcpy(desired.data(), reinterpret_cast<const void*>(pgd + kBlock), kBlockSize);
    // Turns a player-data offset into an address in the copy: the row of slot 1 is at 0x39C, which
    // is 0x80 bytes into the copy.
    const auto at = [&](std::uintptr_t offset) { return reinterpret_cast<std::uintptr_t>(desired.data()) + offset - kBlock; };
    mem::write<std::uint32_t>(at(kHandles + 4 * s), handle);
    mem::write<std::uint32_t>(at(kRows + 4 * s), row);
    // The live handle and row were not touched above, so the commit still sees the old values next
    // to the desired ones. The copy is a local and lives only until this function returns.
    platform::host::as_function<Commit>(commit)(pgd + kBlock, reinterpret_cast<std::uintptr_t>(desired.data()));
}

// What the commit path needs to know about a carried item: the handle from its bag entry and its
// position in the list where it was found.
struct Held {
    std::uint32_t handle = 0;
    std::int32_t index = 0;
};

// The carried entries of the queued ids (key items, then the normal list); the first entry wins.
std::unordered_map<std::uint32_t, Held> inventory_index(std::uintptr_t pgd, const std::vector<std::uint32_t>& wanted) {
    // A longer list is taken as a bad read and skipped as a whole, as is one with an implausible
    // pointer.
    constexpr std::uint32_t kMaxEntries = 0x4000;
    std::unordered_map<std::uint32_t, Held> index;
    const auto walk = [&](std::uintptr_t entries, std::uint32_t count) {
        if (!mem::plausible_pointer(entries) || count > kMaxEntries) return;
        // The walk ends as soon as every wanted id is found, so the second list is not read at all
        // if the key items already had them.
        for (std::uint32_t i = 0; i < count && index.size() < wanted.size(); ++i) {
            const std::uintptr_t e = entries + std::uintptr_t{i} * inventory::kEntrySize;
            const std::uint32_t id = mem::read<std::uint32_t>(e + 4);
            // An entry holds its handle in the first four bytes and its item id in the next four.
            if (!inventory::valid_category(id) || std::find(wanted.begin(), wanted.end(), id) == wanted.end()) continue;
            index.try_emplace(id, Held{mem::read<std::uint32_t>(e), static_cast<std::int32_t>(i)});
        }
    };
    walk(mem::read_pointer(pgd + inventory::kKeyEntries), mem::read<std::uint32_t>(pgd + inventory::kKeyLength));
    walk(mem::read_pointer(pgd + inventory::kNormalEntries), mem::read<std::uint32_t>(pgd + inventory::kNormalCount));
    return index;
}

// Counts 0, 1 and 2 give 1, 2 and 3 slots; 3 or more gives 4. The result is at least 1, so it can
// serve as a divisor.
std::uint32_t usable_talismans(std::uint32_t count) { return count <= 2 ? count + 1 : 4; }
// No stones give 2 slots, 7 give 9, and 8 or more stay at 10. As above, the result cannot be zero.
std::uint32_t usable_memory(std::uint8_t stones) { return stones < 8 ? stones + 2u : 10u; }

// Drop takes the entry off the queue without starting a pacing interval; Applied takes it off,
// starts the interval and ends placement for that pass.
enum class Verdict : std::uint8_t { Keep, Drop, Applied };

// Filled once per pass by drain_queue, which returns early if pgd, repo or the commit is
// unavailable, so the apply functions use them without testing.
struct DrainContext {
    std::uintptr_t pgd = 0;
    std::uintptr_t repo = 0;
    std::uintptr_t commit = 0;
    const std::unordered_map<std::uint32_t, Held>* held = nullptr;
};

// Puts `item` into equipment slot `slot` unless the slot holds its row already.
Verdict apply_slot(const DrainContext& c, int slot, std::uint32_t item, const Held& held) {
    const std::uint32_t row = row_of(item);
    // Only the row is compared. An item already in place is dropped without a commit, so it costs
    // no pacing interval.
    if (mem::read<std::uint32_t>(c.pgd + kRows + 4 * static_cast<std::uintptr_t>(slot)) == row) return Verdict::Drop;
    commit_slot(c.pgd, c.commit, slot, item, row, held.handle, held.index);
    ks_base::log::info(kLogTarget, "auto_equip: slot {} <- {:#010x} (param {}, handle {}, inv_index {})", slot, item, row,
                      held.handle, held.index);
    return Verdict::Applied;
}

// Chooses the slot from the arrival position, so later talismans cycle over the usable slots and
// replace what is there. With one pouch, 2 slots are usable, and position 5 gives 5 % 2 = 1, which
// is slot 18.
Verdict apply_talisman(const DrainContext& c, const Entry& entry, const Held& held) {
    const std::uint32_t row = row_of(entry.item);
    if (!pg::row_equip_param_accessory(c.repo, row, kParamContext)) {
        ks_base::log::debug(kLogTarget, "auto_equip: accessory {:#010x} has no EquipParamAccessory row -- skipped",
                           entry.item);
        return Verdict::Drop;
    }
    const std::uint32_t usable = usable_talismans(entry.count);
    std::uint32_t worn = 0;
    for (std::uint32_t k = 0; k < 4; ++k) {
        const auto slot_row = mem::read<std::int32_t>(c.pgd + kRows + 4 * (kTalismanSlot1 + k));
        // A slot counts as worn only if its row is positive and exists in the accessory table.
        if (slot_row <= 0 || !pg::row_equip_param_accessory(c.repo, static_cast<std::uint32_t>(slot_row), kParamContext)) {
            continue;
        }
        ++worn;
        // A copy blocks the placement only within the usable slots. With 2 usable slots, the same
        // talisman in the fourth slot does not stop it from being placed again.
        if (k < usable && static_cast<std::uint32_t>(slot_row) == row) return Verdict::Drop;
    }
    const auto unlocked = mem::read<std::uint8_t>(c.pgd + kUnlockedTalismanSlots);
    const int slot = kTalismanSlot1 + static_cast<int>(entry.position % usable);
    ks_base::log::info(kLogTarget,
                      "auto_equip: talisman {:#010x} -> slot {} (stream #{}, pouches={} -> {} slot(s); "
                      "unlocked_talisman_slots raw={}, worn={})",
                      entry.item, slot, entry.position, entry.count, usable, unlocked, worn);
    // This only logs. The slot above was already chosen from the count that came with the entry,
    // not from the character's own count.
    if (entry.count < unlocked) {
        ks_base::log::warn(kLogTarget,
                          "auto_equip: the character has {} Charm Satchel(es) but only {} arrived through TY, so "
                          "talismans will use {} slot(s) and not {} (#342)",
                          unlocked, entry.count, usable, usable_talismans(unlocked));
    }
    return apply_slot(c, slot, entry.item, held);
}

// Tears go straight into the mixture words without the commit, because kMixture lies outside the
// equipment block.
Verdict apply_tear(const DrainContext& c, const Entry& entry) {
    const std::uint32_t twin = tear_twin(row_of(entry.item));
    std::array<std::uint32_t, 2> mixture{mem::read<std::uint32_t>(c.pgd + kMixture),
                                         mem::read<std::uint32_t>(c.pgd + kMixture + 4)};
    // A word without goods category bits counts as an empty mixture slot, whatever else it
    // contains.
    const auto holds_goods = [](std::uint32_t v) { return category(v) == 4; };
    for (std::uint32_t v : mixture) {
        if (holds_goods(v) && tear_twin(row_of(v)) == twin) return Verdict::Drop;
    }
    // The first empty slot wins. With both filled, the arrival number decides: an odd one such as
    // 3 replaces slot 1, an even one slot 0.
    const std::size_t slot = !holds_goods(mixture[0]) ? 0 : !holds_goods(mixture[1]) ? 1 : (entry.position & 1);
    const std::uint32_t was = mixture[slot];
    mem::write<std::uint32_t>(c.pgd + kMixture + 4 * slot, entry.item);
    ks_base::log::info(kLogTarget,
                      "auto_equip: tincture tear {:#010x} (stream #{}) -> mixture slot {} (was {:#010x}, mixture now "
                      "{:#010x})",
                      entry.item, entry.position, slot, was, mem::read<std::uint32_t>(c.pgd + kMixture + 4 * slot));
    return Verdict::Applied;
}

Verdict apply_entry(const DrainContext& c, const Entry& entry, const Held& held) {
    const std::uint32_t row = row_of(entry.item);
    switch (category(entry.item)) {
        case 0: {
            // If the weapon row cannot be read the type is empty, so the item is neither
            // ammunition nor left-handed and goes to slot 1.
            const auto type = weapon_type(c.repo, row);
            if (type && is_ammunition(*type)) {
                ks_base::log::info(kLogTarget,
                                  "auto_equip: weapon {:#010x} wepType={} is ammunition -- delivered to the bag, not "
                                  "equipped (no verified quiver slot)",
                                  entry.item, *type);
                return Verdict::Drop;
            }
            return apply_slot(c, type && left_hand_type(*type) ? 0 : 1, entry.item, held);
        }
        case 1: {
            auto r = pg::row_equip_param_protector(c.repo, row, kParamContext);
            if (!r) {
                ks_base::log::debug(kLogTarget, "auto_equip: protector {:#010x} has no param row -- skipped", entry.item);
                return Verdict::Drop;
            }
            const auto cat = r->get<std::uint8_t>(kProtectorCategory);
            // Categories 0 to 3 map to slots 12 to 15, so category 2 lands in slot 14. A larger
            // value would address a slot outside the armour range.
            if (cat > 3) {
                ks_base::log::debug(kLogTarget,
                                   "auto_equip: protector {:#010x} protectorCategory={} is not an equippable slot -- "
                                   "skipped",
                                   entry.item, cat);
                return Verdict::Drop;
            }
            return apply_slot(c, 12 + cat, entry.item, held);
        }
        case 2: return apply_talisman(c, entry, held);
        // on_received queues category 4 only after is_tear has accepted it, so no other goods are
        // expected here.
        case 4: return apply_tear(c, entry);
        default: return Verdict::Drop;
    }
}

// Requires goods type 10 and a real magic reference. It also answers false when the tables cannot
// be read, and on_received then discards the item instead of queueing it.
bool is_tear(std::uint32_t id) {
    if (category(id) != 4) return false;
    const std::uintptr_t repo = repository();
    if (repo == 0) return false;
    auto r = pg::row_equip_param_goods(repo, row_of(id), kParamContext);
    return r && r->get<std::uint8_t>(kGoodsType) == 10 && r->get<std::int32_t>(kGoodsMagicId) != kNoReference;
}

// Gives 0 when player data or the magic data pointer is not available. Both callers take that as a
// reason to try again later and keep their spells.
std::uintptr_t memory_slots() {
    const std::uintptr_t pgd = game::player_game_data();
    if (pgd == 0) return 0;
    const std::uintptr_t data = mem::read_pointer(pgd + kMagicData);
    return mem::plausible_pointer(data) ? data + kMemorySlots : 0;
}
// Slots are 8 bytes apart with the spell row in the first four; -1 marks an empty slot.
std::int32_t memory_slot(std::uintptr_t slots, std::size_t i) { return mem::read<std::int32_t>(slots + 8 * i); }
// Looks only at the usable slots, so a spell sitting beyond them counts as not memorised.
bool in_first(std::uintptr_t slots, std::uint32_t usable, std::uint32_t spell) {
    for (std::size_t i = 0; i < std::min<std::size_t>(usable, kMemorySlotCount); ++i) {
        if (memory_slot(slots, i) == static_cast<std::int32_t>(spell)) return true;
    }
    return false;
}

}  // namespace

// --- mode ---------------------------------------------------------------------------------------

void on_connect(bool seed_enabled) {
    // Only the seed setting is replaced. session_off is left alone, which is what makes "off" last
    // through reconnects.
    if (auto m = mode().lock()) (*m)->seed_enabled = seed_enabled;
    std::size_t dropped = 0;
    // The counter restarts together with the cleared queue, so replayed tears are numbered from
    // zero again and keep their alternation between mixture slots.
    if (auto q = item_queue().lock()) {
        (*q)->tear_counter = 0;
        dropped = (*q)->entries.size();
        (*q)->entries.clear();
    }
    if (dropped > 0) {
        ks_base::log::info(kLogTarget, "auto_equip: dropping {} queued item(s) at connect -- the received set replays them",
                          dropped);
    }
    if (seed_enabled && effective()) {
        ks_base::log::info(kLogTarget,
                          "auto_equip: enabled (received weapons, armour, talismans, tincture tears and SPELLS are "
                          "equipped/memorised ON ARRIVAL). Anything already in the bag is NOT reconciled -- the receive "
                          "cursor persists across launches, so an item granted before this option was on, or under a "
                          "build that could not place it, stays where it is.");
    }
    ks_base::log::info(kLogTarget, "{}", mode_text());
}

// A mode lock that yields nothing reads as off, so the equip steps stop in that case.
bool effective() {
    auto m = mode().lock();
    return m && (*m)->seed_enabled && !(*m)->session_off;
}

std::string mode_text() {
    auto m = mode().lock();
    // The unavailable state gets the same text as "off", in line with effective(). Otherwise the
    // text says SEED even when the seed setting itself is false, and shows that value.
    if (!m || (*m)->session_off) {
        return "auto_equip: OFF for this game session, including reconnects; items still arrive, queued and new "
               "auto-equips are skipped. Use !autoequip seed to restore the seed setting";
    }
    return fmt::format("auto_equip: SEED (seed enabled={}); equipment changes paced at {}ms", (*m)->seed_enabled,
                       kPacingMs);
}

// No argument, or a blank one, changes nothing and reports the current mode. An unknown word
// returns the usage text before any queue is touched.
std::string console_command(std::optional<std::string_view> argument) {
    const std::string_view arg = trim(argument.value_or(std::string_view()));
    {
        // The inner scope releases the mode lock before mode_text() takes it again.
        auto m = mode().lock();
        if (!m) return "auto_equip: recovery state unavailable; automatic equips disabled";
        if (arg == "off") {
            (*m)->session_off = true;
        } else if (arg == "seed") {
            (*m)->session_off = false;
        } else if (!arg.empty()) {
            return "usage: !autoequip [off|seed]";
        }
    }
    // Without this, items queued before "off" would be equipped as soon as "seed" was given.
    // Cleared entries are not restored by "seed".
    if (arg == "off") {
        if (auto q = item_queue().lock()) (*q)->entries.clear();
        if (auto s = spell_queue().lock()) (*s)->clear();
    }
    return mode_text();
}

// --- classification -----------------------------------------------------------------------------

std::string_view school_name(School school) {
    switch (school) {
        case School::Sorcery: return "Sorcery";
        case School::Incantation: return "Incantation";
        case School::None: break;
    }
    return "none";
}

// Every check that fails returns an empty class, including unreadable tables. A spell result
// carries the magic id read from its goods row.
SpellClass spell_class(std::uint32_t id) {
    if (category(id) != 4) return {};
    // Tested before the school lookup, so the pebble is recognised by its row alone, even when the
    // param tables cannot be read.
    if (row_of(id) == kRecallPebbleRow) return {SpellClassKind::RecallPebble, 0, School::None};
    const School school = spell_school(id);
    if (school == School::None) return {};
    auto r = pg::row_equip_param_goods(repository(), row_of(id), kParamContext);
    if (!r) return {};
    const auto magic = r->get<std::int32_t>(kGoodsMagicId);
    if (magic == kNoReference) return {};
    return {SpellClassKind::Spell, magic, school};
}

// Judges by the goods type alone; the magic reference is checked separately in spell_class. None
// covers both other goods and a failed lookup.
School spell_school(std::uint32_t id) {
    if (category(id) != 4) return School::None;
    const std::uintptr_t repo = repository();
    if (repo == 0) return School::None;
    auto r = pg::row_equip_param_goods(repo, row_of(id), kParamContext);
    if (!r) return School::None;
    switch (r->get<std::uint8_t>(kGoodsType)) {
        case 5:
        case 17: return School::Sorcery;
        case 16:
        case 18: return School::Incantation;
        default: return School::None;
    }
}

// --- queueing -----------------------------------------------------------------------------------

void on_received(std::uint32_t id, std::optional<StreamPosition> position, bool no_upgrade,
                 std::optional<std::int64_t> granted_later_at) {
    {
        // The scope ends here because effective() below locks the mode again. Only the seed
        // setting is tested at this point, so tears are still counted while the session is
        // switched off.
        auto m = mode().lock();
        if (!m || !(*m)->seed_enabled) return;
    }
    // Leaves categories 0, 1, 2 and 4, the ones apply_entry can place.
    if (id >= 0x50000000u || category(id) == 3) return;
    Entry entry{0, id, 0, std::nullopt, id, granted_later_at};
    if (category(id) == 2) {
        // Position and count stay 0, so one slot is usable and 0 % 1 selects talisman slot 17.
        if (!position) {
            ks_base::log::warn(kLogTarget,
                              "auto_equip: talisman {:#010x} enqueued with no stream position -- falling back to slot 1 "
                              "(#342)",
                              id);
        } else {
            entry.position = position->position;
            entry.count = position->count;
        }
    } else if (category(id) == 4) {
        // Other goods are not queued here; spells have their own queue, filled through enqueue.
        if (!is_tear(id)) return;
        auto q = item_queue().lock();
        if (!q) return;
        // The number is used up before the off check and the duplicate check below, so skipped
        // tears do not shift the numbers of later ones. The lock ends with this branch, before the
        // queue is locked again.
        entry.position = (*q)->tear_counter++;
    } else if (position) {
        entry.position = position->position;
        entry.count = position->count;
    }
    if (!effective()) return;
    if (!no_upgrade && is_weapon(id)) {
        // Only item takes the raised id, which is then the id searched for in the bag. received
        // keeps the original, because note_granted is called with that one.
        const std::uint32_t raised =
            upgrades::clamp_reinforce_level(game::GameAccess{}, upgrades::automatic_upgrades_on(), id);
        if (raised != id) {
            ks_base::log::info(kLogTarget, "auto_upgrade: {:#x} -> {:#x} (enqueue)", id, raised);
            entry.item = raised;
        }
    }
    auto q = item_queue().lock();
    if (!q) return;
    auto& entries = (*q)->entries;
    // An item already queued is not added again, and the earlier entry keeps its own position and
    // count.
    if (std::none_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.item == entry.item; })) {
        entries.push_back(entry);
    }
}

// Matches the id as received, not the raised one. Clearing missing_since makes the give-up time
// run from the first pass after the grant.
void note_granted(std::uint32_t id) {
    auto q = item_queue().lock();
    if (!q) return;
    for (Entry& entry : (*q)->entries) {
        if (entry.grant_pending_at && entry.received == id) {
            entry.grant_pending_at.reset();
            entry.missing_since.reset();
        }
    }
}

void note_ledger_through(std::int64_t watermark) {
    auto q = item_queue().lock();
    if (!q) return;
    for (Entry& entry : (*q)->entries) {
        // The comparison is strict: a watermark of 42 releases an entry pending at 41 but not one
        // pending at 42.
        if (entry.grant_pending_at && *entry.grant_pending_at < watermark) {
            entry.grant_pending_at.reset();
            entry.missing_since.reset();
        }
    }
}

// A spell without a position is ignored silently, because its memory slot is computed from the
// ordinal and the stones.
void enqueue(std::uint32_t id, std::optional<SpellPosition> position) {
    if (!position || !effective()) return;
    if (category(id) != 4) {
        ks_base::log::warn(kLogTarget,
                          "auto_equip: spell {:#x} classified as a Spell but has no goods row -- NOT queued, and nothing "
                          "will retry it. The goods->Magic identity has broken, or the param table is modded",
                          id);
        return;
    }
    // Only the row is stored, since memory slots hold rows without category bits. Repeats are not
    // filtered here; equip_spell skips a spell it finds in a usable slot.
    if (auto s = spell_queue().lock()) (*s)->push_back({row_of(id), position->ordinal, position->stones});
}

// Replaces the whole list instead of appending, so the caller must pass everything that is still
// wanted.
void set_pending(std::vector<BackfillEntry> list) {
    if (auto b = backfill().lock()) (*b)->list = std::move(list);
}

// If the queue cannot be locked this answers false, and queue_is_empty answers true, so both
// report nothing waiting.
bool queue_has_weapon() {
    auto q = item_queue().lock();
    return q && std::any_of((*q)->entries.begin(), (*q)->entries.end(), [](const Entry& e) { return is_weapon(e.item); });
}

bool queue_is_empty() {
    auto q = item_queue().lock();
    return !q || (*q)->entries.empty();
}

void set_boss_fight(bool on) { g_boss_fight = on; }
bool boss_fight() { return g_boss_fight.load(); }

// Empty only when there is no player data. The offset is added without a range check, so the
// caller must pass one that lies inside the structure.
std::optional<std::uint32_t> read_player_field(std::uintptr_t offset) {
    const std::uintptr_t pgd = game::player_game_data();
    if (pgd == 0) return std::nullopt;
    return mem::read<std::uint32_t>(pgd + offset);
}

std::optional<std::uintptr_t> resolve_chrasm_commit() {
    auto address = detour::pinned_address(detour::PinnedSlot::ChrAsmCommit);
    if (!address) return std::nullopt;
    // The pinned address fits one build. Comparing the first bytes before use keeps the steps from
    // calling whatever code another build has at that address.
    if (!detour::prologue_matches(*address, detour::kChrAsmCommitPrologue)) {
        // exchange returns the previous value, so only the first mismatch is logged even though
        // this runs on each attempt.
        if (!g_signature_warned.exchange(true)) {
            ks_base::log::warn(kLogTarget,
                              "auto_equip: ChrAsm commit signature mismatch @ {:#x} -- pinned 2.6.2.0 RVA stale for "
                              "this build; auto_equip inert",
                              *address);
        }
        return std::nullopt;
    }
    const std::uintptr_t fn = platform::host::current().callable(*address);
    if (fn == 0) return std::nullopt;
    return fn;
}

// --- the per-tick steps -------------------------------------------------------------------------

void drain_queue() {
    // Each call makes at most one equipment change. Entries that have to wait are carried over to
    // a later call in their old order.
    if (!may_run()) return;
    auto e = equip_state().lock();
    if (!e) return;
    EquipState& equip = **e;
    const Monotonic at = now();
    if (paced_out(equip, at)) return;

    // Works on a copy so that the queue lock is not held during the table lookups and the commit.
    std::vector<Entry> copy;
    {
        auto q = item_queue().lock();
        if (!q || (*q)->entries.empty()) return;
        copy = (*q)->entries;
    }
    const auto commit = resolve_chrasm_commit();
    if (!commit) return;
    DrainContext c;
    c.pgd = game::player_game_data();
    c.repo = repository();
    c.commit = *commit;
    // With a table missing, the apply functions would take valid armour or talismans as having no
    // row and drop them. Returning here leaves the queue as it was.
    if (c.pgd == 0 || c.repo == 0 || !pg::table_equip_param_weapon(c.repo, kParamContext) ||
        !pg::table_equip_param_accessory(c.repo, kParamContext) || !pg::table_equip_param_protector(c.repo, kParamContext)) {
        return;
    }
    std::vector<std::uint32_t> wanted;
    for (const Entry& entry : copy) wanted.push_back(entry.item);
    const auto held = inventory_index(c.pgd, wanted);
    c.held = &held;

    std::vector<Entry> kept;
    bool changed = false;
    const bool hold = boss_fight();
    for (Entry& entry : copy) {
        // After one change the rest is kept unexamined, because the next change has to wait for
        // the pacing interval. Weapons held during a boss fight skip the bag check too, so their
        // give-up timer does not start.
        if (changed || (hold && is_weapon(entry.item))) {
            kept.push_back(entry);
            continue;
        }
        auto found = held.find(entry.item);
        if (found == held.end()) {
            if (entry.grant_pending_at) {
                kept.push_back(entry);
                continue;
            }
            // Set on the copy, but it survives because the kept copies replace the queue at the
            // end of the pass.
            if (!entry.missing_since) entry.missing_since = at;
            if (at - *entry.missing_since >= kMissingGiveUp) {
                ks_base::log::info(kLogTarget,
                                  "auto_equip: {:#010x} has not reached the bag in {}s -- dropped from the queue",
                                  entry.item, kMissingGiveUp.count());
                continue;
            }
            kept.push_back(entry);
            continue;
        }
        // Whatever the verdict, the entry is not added to kept, so one attempt ends its time in
        // the queue. Only Applied starts the pacing interval.
        const Verdict verdict = apply_entry(c, entry, found->second);
        if (verdict == Verdict::Applied) {
            changed = true;
            equip.last_change = at;
        }
    }
    // Replaces the queue with what was kept; items queued since the copy (none on this thread)
    // stay behind them.
    auto q = item_queue().lock();
    if (!q) return;
    auto& entries = (*q)->entries;
    std::vector<Entry> next = std::move(kept);
    for (const Entry& later : entries) {
        // Separates entries this pass has dealt with from later arrivals. If A and B were copied,
        // A was applied and C arrived since, the new queue is B, C.
        const bool in_copy = std::any_of(copy.begin(), copy.end(), [&](const Entry& x) { return x.item == later.item; });
        if (!in_copy) next.push_back(later);
    }
    entries = std::move(next);
}

// Handles the whole queue in one call, since memory slots are written directly and need neither
// commit nor pacing.
void equip_spell() {
    if (!may_run()) return;
    std::vector<SpellEntry> taken;
    {
        auto s = spell_queue().lock();
        if (!s || (*s)->empty()) return;
        // The swap empties the shared queue under the lock, so the work below runs without it.
        taken.swap(**s);
    }
    const std::uintptr_t slots = memory_slots();
    if (slots == 0) {
        // The spells go back in front of anything queued meanwhile, which preserves arrival order.
        if (auto s = spell_queue().lock()) (*s)->insert((*s)->begin(), taken.begin(), taken.end());
        return;
    }
    for (const SpellEntry& spell : taken) {
        const std::uint32_t usable = usable_memory(spell.stones);
        if (in_first(slots, usable, spell.row)) {
            ks_base::log::debug(kLogTarget,
                               "auto_equip: spell {} already in a memory slot -- nothing to do (ordinal {}, {} usable "
                               "slot(s))",
                               spell.row, spell.ordinal, usable);
            continue;
        }
        // With 1 stone there are 3 usable slots, so ordinal 7 goes to 7 % 3 = 1. The write
        // replaces any spell already there.
        const std::size_t slot = spell.ordinal % usable;
        const std::int32_t was = memory_slot(slots, slot);
        mem::write<std::int32_t>(slots + 8 * slot, static_cast<std::int32_t>(spell.row));
        if (was != -1 && was != static_cast<std::int32_t>(spell.row)) {
            ks_base::log::info(kLogTarget,
                              "auto_equip: spell {} -> memory slot {} (evicted {}; ordinal {} over {} usable slot(s), "
                              "so the loadout is cycling)",
                              spell.row, slot, was, spell.ordinal, usable);
        } else {
            ks_base::log::info(kLogTarget, "auto_equip: spell {} -> memory slot {}", spell.row, slot);
        }
    }
}

void backfill_spells() {
    if (!may_run()) return;
    // The lock is held for the whole pass. The list is not consumed: spells already memorised are
    // skipped each time, and one that found no room is tried again.
    auto b = backfill().lock();
    if (!b || (*b)->list.empty()) return;
    const std::uintptr_t slots = memory_slots();
    if (slots == 0) return;

    bool sorcery = false;
    bool incantation = false;
    const std::uintptr_t pgd = game::player_game_data();
    if (const std::uintptr_t repo = repository(); repo != 0) {
        // Reads the weapons in slots 0 and 1. A failed lookup gives an empty type, which equals
        // neither number.
        for (std::uintptr_t offset : {kRows, kRows + 4}) {
            const auto type = weapon_type(repo, mem::read<std::uint32_t>(pgd + offset));
            if (type == 57) sorcery = true;
            if (type == 61) incantation = true;
        }
    }
    const bool any_allowed = sorcery || incantation;
    const auto allowed = [&](School s) {
        return s == School::None || (s == School::Sorcery && sorcery) || (s == School::Incantation && incantation);
    };
    std::vector<BackfillEntry> order = (*b)->list;
    // Castable spells get first choice of the free slots, and the list order is kept within each
    // group. With only sorcery castable, I1, S1, I2, S2 becomes S1, S2, I1, I2.
    if (any_allowed) std::stable_partition(order.begin(), order.end(), [&](const BackfillEntry& x) { return allowed(x.school); });

    for (const BackfillEntry& spell : order) {
        const std::uint32_t usable = usable_memory(spell.stones);
        if (in_first(slots, usable, spell.spell_row)) continue;
        // The spell's own slot is preferred, then the lowest free one. Ordinal 5 without stones
        // has 2 usable slots and so prefers slot 1; if that is taken, slot 0 is tried.
        const std::size_t own = spell.ordinal % usable;
        std::optional<std::size_t> slot;
        if (memory_slot(slots, own) == -1) {
            slot = own;
        } else {
            for (std::size_t i = 0; i < usable; ++i) {
                if (memory_slot(slots, i) == -1) {
                    slot = i;
                    break;
                }
            }
        }
        if (!slot) {
            // insert reports true only the first time a row is added, so a spell without room is
            // logged once and not on each pass.
            if ((*b)->warned.insert(spell.spell_row).second) {
                ks_base::log::info(kLogTarget,
                                  "auto_equip backfill: spell {} is owned but not memorised, and all                    "
                                  "      {} usable memory slot(s) are full. NOTHING IS EVICTED -- memorise it          "
                                  "                yourself, or find a Recall Pebble and it lands on the next pass",
                                  spell.spell_row, usable);
            }
            continue;
        }
        // Written at once, so the next spell in the loop already sees this slot as taken.
        mem::write<std::int32_t>(slots + 8 * *slot, static_cast<std::int32_t>(spell.spell_row));
        const std::string catalyst =
            any_allowed && !allowed(spell.school)
                ? fmt::format(", which your equipped catalyst cannot cast ({}) -- it took a slot only because no "
                              "castable spell wanted one",
                              school_name(spell.school))
                : std::string();
        ks_base::log::info(kLogTarget,
                          "auto_equip backfill: spell {} -> memory slot {} (ordinal {}, stones {}{}{}). It was received "
                          "on an earlier launch, below this save's receive cursor, so nothing would ever have offered "
                          "it again",
                          spell.spell_row, *slot, spell.ordinal, spell.stones,
                          *slot == own ? "" : ", its own slot was taken so this is the first free one", catalyst);
    }
}

// True means the left side is settled; false means the caller should try again on a later call.
// Settled is slots 2 and 4 unarmed and the active left index at 0.
bool starting_loadout() {
    if (!may_run()) return false;
    auto e = equip_state().lock();
    if (!e) return false;
    EquipState& equip = **e;
    const Monotonic at = now();
    if (paced_out(equip, at)) return false;
    const auto commit = resolve_chrasm_commit();
    if (!commit) return false;
    const std::uintptr_t pgd = game::player_game_data();
    if (pgd == 0) return false;

    const auto row_at = [&](int slot) { return mem::read<std::uint32_t>(pgd + kRows + 4 * static_cast<std::uintptr_t>(slot)); };
    std::vector<int> clear;
    for (int slot : {2, 4}) {
        if (row_at(slot) != kUnarmedRow) clear.push_back(slot);
    }
    if (clear.empty() && mem::read<std::int32_t>(pgd + kActiveLeft) == 0) {
        ks_base::log::info(kLogTarget, "auto_equip starting loadout: one-left-slot policy already settled");
        return true;
    }
    // An unarmed slot needs a matching full id, handle and index, so these are copied from a slot
    // that is unarmed now. If only the active index is wrong, slots 2 and 4 are unarmed themselves
    // and the search succeeds.
    std::optional<int> unarmed;
    for (int slot = 0; slot < 6 && !unarmed; ++slot) {
        if (row_at(slot) == kUnarmedRow) unarmed = slot;
    }
    if (!unarmed) {
        if (!equip.loadout_warned) {
            equip.loadout_warned = true;
            ks_base::log::warn(kLogTarget,
                              "auto_equip starting loadout: Left2/3 need clearing but all six armament slots are "
                              "populated -- no live unarmed representation to copy; retrying");
        }
        return false;
    }
    const auto u = static_cast<std::uintptr_t>(*unarmed);
    const std::uint32_t full_id = mem::read<std::uint32_t>(pgd + kFullIds + 4 * u);
    const std::int32_t inv_index = mem::read<std::int32_t>(pgd + kInventoryIndex + 4 * u);
    const std::uint32_t handle = mem::read<std::uint32_t>(pgd + kHandles + 4 * u);
    // As in commit_slot, changes are made on a copy of the live block, but here all slots and the
    // active index go through a single commit.
    std::array<std::uint8_t, kBlockSize> desired{};
    std::memcpy(desired.data(), reinterpret_cast<const void*>(pgd + kBlock), kBlockSize);
    const auto at_copy = [&](std::uintptr_t offset) {
        return reinterpret_cast<std::uintptr_t>(desired.data()) + offset - kBlock;
    };
    for (int slot : clear) {
        const auto s = static_cast<std::uintptr_t>(slot);
        mem::write<std::uint32_t>(pgd + kFullIds + 4 * s, full_id);
        mem::write<std::int32_t>(pgd + kInventoryIndex + 4 * s, inv_index);
        mem::write<std::uint32_t>(at_copy(kHandles + 4 * s), handle);
        mem::write<std::uint32_t>(at_copy(kRows + 4 * s), kUnarmedRow);
    }
    mem::write<std::int32_t>(at_copy(kActiveLeft), 0);
    platform::host::as_function<Commit>(*commit)(pgd + kBlock, reinterpret_cast<std::uintptr_t>(desired.data()));
    // Stamped before the result is checked, so a change that did not land also waits out the
    // pacing interval before the next try.
    equip.last_change = at;

    // Rows and active index were changed only in the copy, so finding them in the live block shows
    // that the commit carried them over.
    const bool landed = mem::read<std::int32_t>(pgd + kActiveLeft) == 0 &&
                        std::all_of(clear.begin(), clear.end(), [&](int slot) { return row_at(slot) == kUnarmedRow; });
    if (!landed) {
        ks_base::log::warn(kLogTarget, "auto_equip starting loadout: one-left-slot write did not read back -- retrying");
        return false;
    }
    ks_base::log::info(kLogTarget, "auto_equip starting loadout: one-left-slot policy settled; unequipped [{}], active Left1",
                      fmt::join(clear, ", "));
    return true;
}

namespace test_support {

// Lists the ids as queued, so a weapon raised at enqueue appears with its raised id.
std::vector<std::uint32_t> received() {
    std::vector<std::uint32_t> out;
    auto q = item_queue().lock_ignore_poison();
    for (const Entry& e : q->entries) out.push_back(e.item);
    return out;
}

// Empties the entries but leaves tear_counter running; reset() sets that back as well.
void drain() { item_queue().lock_ignore_poison()->entries.clear(); }

void reset() {
    {
        auto q = item_queue().lock_ignore_poison();
        *q = ItemQueue{};
    }
    // Taken with lock_ignore_poison so that a test can restore the state even after an earlier one
    // left a lock poisoned.
    spell_queue().lock_ignore_poison()->clear();
    *backfill().lock_ignore_poison() = Backfill{};
    *equip_state().lock_ignore_poison() = EquipState{};
    g_signature_warned = false;
    g_boss_fight = false;
    *mode().lock_ignore_poison() = Mode{};
}

}  // namespace test_support

}  // namespace kestrune_tessary::auto_equip
