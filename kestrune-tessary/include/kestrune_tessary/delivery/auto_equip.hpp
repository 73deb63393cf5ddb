#pragma once
// Auto-equip: items that arrive from other players are put to use at once. Weapons, armour,
// talismans and tincture tears wait in the item queue until the drain hands them to the host's
// equipment commit (one change per 500 ms); spells wait in the spell queue and go straight into
// memory slots; spells received on an earlier launch and never memorised are placed by the
// backfill; a new character's left hand is cut to one armament slot by the starting loadout.
// The seed's switch and the player's session switch ("!autoequip") decide whether any of it runs.
//
// Log target: "kestrune_tessary::auto_equip".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_tessary::auto_equip {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::auto_equip";
inline constexpr std::uint64_t kPacingMs = 500;
// A queued item that is still not in the bag this long after its grant (for an item the
// reconciler grants later, counted from that grant) never will be (the grant was capped away,
// the bag was full): it leaves the queue, so that nothing waiting for an empty queue waits
// forever. A grant that is retried queues it again.
inline constexpr std::chrono::seconds kMissingGiveUp{10};

// Goods rows the stream positions count.
inline constexpr std::uint32_t kCharmSatchel = 0x40002738;
inline constexpr std::uint32_t kRecallPebbleRow = 10030;
inline constexpr std::uint32_t kUnarmedRow = 110000;

// At every connect, with the seed's "auto_equip" option.
void on_connect(bool seed_enabled);
// The seed enables it and the player has not switched it off for this session.
bool effective();
// The mode line, as the connect and the console command show it.
std::string mode_text();
// "!autoequip" with its argument.
std::string console_command(std::optional<std::string_view> argument);

// A talisman's place in the received stream (its ordinal among talismans and the charm satchels
// received before it); for weapons and armour the position handed over, if any.
struct StreamPosition {
    std::uint64_t position = 0;
    std::uint8_t count = 0;
    friend bool operator==(const StreamPosition&, const StreamPosition&) = default;
};
// A spell's place: its ordinal among spells and the recall pebbles received before it (up to 8).
struct SpellPosition {
    std::uint64_t ordinal = 0;
    std::uint8_t stones = 0;
    friend bool operator==(const SpellPosition&, const SpellPosition&) = default;
};

enum class School : std::uint8_t { Sorcery = 0, Incantation = 1, None = 2 };
std::string_view school_name(School school);

// What a goods id is to the stream walk.
enum class SpellClassKind : std::uint8_t { Spell = 0, RecallPebble = 1, Other = 2 };
struct SpellClass {
    SpellClassKind kind = SpellClassKind::Other;
    std::int32_t magic_id = 0;  // with Spell
    School school = School::None;
    friend bool operator==(const SpellClass&, const SpellClass&) = default;
};
// Reads `EquipParamGoods`; Other for ids outside the goods range and while the table is not loaded.
SpellClass spell_class(std::uint32_t full_item_id);
// The school of a goods row by its goods type (5 and 17 sorcery, 16 and 18 incantation); None
// for any other type, an id outside the goods range and while the table is not loaded.
School spell_school(std::uint32_t full_item_id);

// One spell of the backfill list.
struct BackfillEntry {
    std::uint64_t ordinal = 0;
    std::uint8_t stones = 0;
    std::uint32_t spell_row = 0;
    School school = School::None;
    friend bool operator==(const BackfillEntry&, const BackfillEntry&) = default;
};

// Queues a granted (or already held) item for equipping. `granted_later_at`: the item's receive
// index when the reconciler grants it later (its pacing may take minutes over a long backlog): it
// waits for that grant (`note_granted`), or for the ledger to pass its index without one
// (`note_ledger_through`), before its wait for the bag begins.
void on_received(std::uint32_t full_item_id, std::optional<StreamPosition> position = std::nullopt,
                 bool no_upgrade = false, std::optional<std::int64_t> granted_later_at = std::nullopt);
// The reconciler's grant of an item (as received, before any upgrade) was accepted.
void note_granted(std::uint32_t full_item_id);
// The reconciler's ledger has passed every receive index below `watermark`.
void note_ledger_through(std::int64_t watermark);
// Queues a granted spell (only with a spell position).
void enqueue(std::uint32_t full_item_id, std::optional<SpellPosition> position);
// The spells received on an earlier launch, replaced whole by the core each tick.
void set_pending(std::vector<BackfillEntry> backfill);

// Whether the queue holds a weapon, or anything at all.
bool queue_has_weapon();
bool queue_is_empty();
// Held while the core keeps a weapon in the player's hand for a scripted fight.
void set_boss_fight(bool on);
bool boss_fight();
// A 32-bit field of the player's game data; nothing while `GameDataMan` is absent.
std::optional<std::uint32_t> read_player_field(std::uintptr_t offset);

// The host's equipment commit for the running build, verified by its first bytes; nothing on a
// mismatch (warned once per session) or while the image is not there.
std::optional<std::uintptr_t> resolve_chrasm_commit();

// The per-tick steps, in this order after the flask step.
void drain_queue();
void equip_spell();
void backfill_spells();

// The one-left-slot policy of a new character; true once settled.
bool starting_loadout();

namespace test_support {
// The full ids queued and not yet drained, in order.
std::vector<std::uint32_t> received();
// Empties the queue, as a drain that equipped everything would.
void drain();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::auto_equip
