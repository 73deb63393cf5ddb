// The objectives that a manual board may name by label alone and that the client completes by
// itself from the host's event flags. These rows are stand-ins of the shape the host world asks
// for; the real labels, flags and regions replace them row for row.

#include "ks_logic/bingo/board.hpp"

#include <algorithm>
#include <array>

namespace ks_logic::bingo {

namespace {

// The label is only the search key; lookups hand out the row part.
struct FlagRow {
    std::string_view label;
    KnownObjectiveFlag row;
};

// Kill objectives: one event flag each.
constexpr std::array<FlagRow, 6> kFlagRows{{
    {"Defeat the Mire Warden", {71000100, "Mirefen"}},
    {"Defeat the Ashen Drake", {71000110, "Cinder Reach"}},
    {"Defeat the Hollow Knight-Captain", {71000120, "Old Keep"}},
    {"Defeat the Glass Matron", {71000130, "Glasswater"}},
    {"Defeat the Root Colossus", {71000140, "Deeproot"}},
    {"Defeat the Twin Heralds", {71000150, "Herald's Rise"}},
}};

// These entry arrays sit at namespace scope because the rows in kFlagsRows only view them. Static
// storage keeps those views valid for the whole run, which a local array would not.
constexpr std::array<KnownFlagEntry, 1> kBellTower{{{71001000, "Old Keep"}}};
constexpr std::array<KnownFlagEntry, 1> kSunkenGate{{{71001010, "Mirefen"}}};
constexpr std::array<KnownFlagEntry, 1> kLanternWay{{{71001020, "Glasswater"}}};
constexpr std::array<KnownFlagEntry, 1> kStoneCircle{{{71001030, "Deeproot"}}};
constexpr std::array<KnownFlagEntry, 2> kTwinBeacons{{{71001040, "Cinder Reach"}, {71001041, "Herald's Rise"}}};

// Holds a view rather than an array so that rows with one entry and rows with two fit the same
// table.
struct FlagsRow {
    std::string_view label;
    std::span<const KnownFlagEntry> entries;
};

constexpr std::array<FlagsRow, 5> kFlagsRows{{
    {"Ring the Old Keep bell", kBellTower},
    {"Open the Sunken Gate", kSunkenGate},
    {"Light the Lantern Way", kLanternWay},
    {"Wake the Stone Circle", kStoneCircle},
    {"Kindle both Twin Beacons", kTwinBeacons},
}};

// The field order differs from KnownFlagEntry: here the region comes first and the flag last, with
// the step's text between them.
constexpr std::array<KnownQuestEntry, 2> kPilgrim{{
    {"Mirefen", "Meet the pilgrim at the ferry", 71002000},
    {"Glasswater", "Meet the pilgrim at the shrine", 71002001},
}};
constexpr std::array<KnownQuestEntry, 1> kLetter{{
    {"Old Keep", "Take the sealed letter", 71002010},
}};
// The letter may go to either of two recipients.
constexpr std::array<KnownQuestEntry, 2> kLetterRecipients{{
    {"Cinder Reach", "Hand the letter to the smith", 71002011},
    {"Deeproot", "Hand the letter to the hermit", 71002012},
}};
constexpr std::array<KnownQuestEntry, 3> kSisters{{
    {"Glasswater", "Find the eldest sister", 71002020},
    {"Herald's Rise", "Find the middle sister", 71002021},
    {"Deeproot", "Find the youngest sister", 71002022},
}};

struct QuestRow {
    std::string_view label;
    KnownObjectiveQuest row;
};

// The last list is empty except for the letter, whose two recipients are alternatives and so are
// kept apart from the step of taking it.
constexpr std::array<QuestRow, 3> kQuestRows{{
    {"Guide the pilgrim", {1, kPilgrim, {}}},
    {"Deliver the sealed letter", {1, kLetter, kLetterRecipients}},
    {"Reunite the three sisters", {3, kSisters, {}}},
}};

// Linear search by exact, case-sensitive label; a miss returns the end iterator, which callers
// must test before reading the row. If two rows of a table shared a label, the first would hide
// the second.
template <typename Rows>
auto find_row(const Rows& rows, std::string_view label) {
    return std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.label == label; });
}

}  // namespace

// Returns a copy of the row, or nothing for a label outside kFlagRows. Each of the three lookups
// searches just its own table, so a label such as "Guide the pilgrim" is found by
// known_objective_quest alone.
std::optional<KnownObjectiveFlag> known_objective_flag(std::string_view label) {
    const auto found = find_row(kFlagRows, label);
    return found == kFlagRows.end() ? std::nullopt : std::optional(found->row);
}

// The table stores the bare view, so the result type is built here on a hit.
std::optional<KnownObjectiveFlags> known_objective_flags(std::string_view label) {
    const auto found = find_row(kFlagsRows, label);
    return found == kFlagsRows.end() ? std::nullopt : std::optional(KnownObjectiveFlags{found->entries});
}

std::optional<KnownObjectiveQuest> known_objective_quest(std::string_view label) {
    const auto found = find_row(kQuestRows, label);
    return found == kQuestRows.end() ? std::nullopt : std::optional(found->row);
}

// The number is printed as given, with no offset: 1 becomes "Beacon 1" and 0 would become "Beacon
// 0".
std::string known_objective_member_label(std::size_t number) {
    return fmt::format("Beacon {}", number);
}

}  // namespace ks_logic::bingo
