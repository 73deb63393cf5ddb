/*
 * Turns a JSON value into a checked bingo board, or into a refusal that says why. Tables of fields
 * drive one generic record reader, and their entries call the readers of nested records, so
 * reading descends from board to cell to group to member. parse_board then checks version and
 * catalogue, shape, cells and line sweep in that order, and stops at the first broken rule. Boards
 * of the manual schema finally get flags or counter groups looked up from their cell labels. Item
 * ids are compared by base_id where duplicates matter.
 */
#include "ks_logic/bingo/board.hpp"

#include "bingo/json_reading.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace ks_logic::bingo {

namespace json = boost::json;
using detail::fail;
using detail::invalid_type;
using detail::Read;

namespace {

// ---------------------------------------------------------------------------------------------
// Record reading

using Done = std::expected<void, ReadFailure>;

// Joins a typed read to the field it fills. On failure `into` keeps its former value and the
// failure passes on.
template <typename T>
Done assign(Read<T> read, T& into) {
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    into = std::move(*read);
    return {};
}

// One row of a record's table. Its position is also the field's place in the array form, so
// reordering rows changes what arrays mean. `read` is a plain function pointer, so the lambdas in
// the tables cannot capture anything.
template <typename Record>
struct Field {
    std::string_view name;
    bool required;
    Done (*read)(const json::value&, Record&);
};

// "`a` or `b`" for two names, "one of `a`, `b`, `c`" for more.
template <typename Record, std::size_t N>
std::string expected_fields(const std::array<Field<Record>, N>& fields) {
    if constexpr (N == 1) {
        return fmt::format("`{}`", fields[0].name);
    } else if constexpr (N == 2) {
        return fmt::format("`{}` or `{}`", fields[0].name, fields[1].name);
    } else {
        std::string text = "one of ";
        for (std::size_t i = 0; i < N; ++i) {
            text += fmt::format("{}`{}`", i == 0 ? "" : ", ", fields[i].name);
        }
        return text;
    }
}

// One record from its map form or its array form. Fields not seen keep the defaults that
// `Record`'s own initialisers give.
template <typename Record, std::size_t N>
Read<Record> read_record(const json::value& value, std::string_view name,
                         const std::array<Field<Record>, N>& fields) {
    Record record;
    if (const auto* object = value.if_object()) {
        std::array<bool, N> seen{};
        for (const auto* member : detail::sorted_members(*object)) {
            const std::string_view key = member->key();
            const auto found = std::find_if(fields.begin(), fields.end(),
                                            [&](const auto& field) { return field.name == key; });
            // Unknown names refuse the record; a new field needs its table row before documents
            // may carry it.
            if (found == fields.end()) {
                return fail(fmt::format("unknown field `{}`, expected {}", key, expected_fields(fields)));
            }
            if (auto read = found->read(member->value(), record); !read) {
                return std::unexpected(std::move(read.error()));
            }
            seen[static_cast<std::size_t>(found - fields.begin())] = true;
        }
        // Runs after the members present have been read, so a bad value is reported before a
        // missing field. Of several missing fields, the first in table order is named.
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].required && !seen[i]) {
                return fail(fmt::format("missing field `{}`", fields[i].name));
            }
        }
        return record;
    }
    if (const auto* array = value.if_array()) {
        for (std::size_t i = 0; i < N; ++i) {
            // A short array is accepted only if the rows past its end are optional. A board given
            // as a one-element array fails at i = 1, because `version` is required: "invalid
            // length 1, expected struct Board with 8 elements". A counter member with four
            // elements passes and keeps its default unit.
            if (i >= array->size()) {
                if (fields[i].required) {
                    return fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, name, N));
                }
                continue;
            }
            if (auto read = fields[i].read((*array)[i], record); !read) {
                return std::unexpected(std::move(read.error()));
            }
        }
        // Surplus elements are reported only once the first N have been read without failure.
        if (array->size() > N) {
            return fail(fmt::format("invalid length {}, expected fewer elements in array", array->size()));
        }
        return record;
    }
    return invalid_type(value, fmt::format("struct {}", name));
}

// Gives the inner list its own reader, so that `items` can be read as a sequence of sequences.
Read<std::vector<std::uint32_t>> read_item_slot(const json::value& v) {
    return detail::read_sequence(v, detail::read_u32);
}

Read<std::optional<StateGoal>> read_optional_state(const json::value& v) {
    // An explicit null means no goal; without this test it would reach the record reader and fail
    // as a wrong type.
    if (v.is_null()) {
        return std::optional<StateGoal>{};
    }
    auto goal = read_state_goal(v);
    if (!goal) {
        return std::unexpected(std::move(goal.error()));
    }
    return std::optional<StateGoal>(std::move(*goal));
}

const std::array<Field<StateGoal>, 2> kStateGoalFields{{
    {"metric", true, [](const json::value& v, StateGoal& r) { return assign(detail::read_string(v), r.metric); }},
    {"target", true, [](const json::value& v, StateGoal& r) { return assign(detail::read_u32(v), r.target); }},
}};

// `unit` stands last, so the array form can leave it out without shifting the required fields.
const std::array<Field<CounterMember>, 5> kCounterMemberFields{{
    {"flag", true, [](const json::value& v, CounterMember& r) { return assign(detail::read_u32(v), r.flag); }},
    {"region", true, [](const json::value& v, CounterMember& r) { return assign(detail::read_string(v), r.region); }},
    {"label", true, [](const json::value& v, CounterMember& r) { return assign(detail::read_string(v), r.label); }},
    {"weight", true, [](const json::value& v, CounterMember& r) { return assign(detail::read_u32(v), r.weight); }},
    {"unit", false, [](const json::value& v, CounterMember& r) { return assign(detail::read_u32(v), r.unit); }},
}};

const std::array<Field<CounterGroup>, 2> kCounterGroupFields{{
    {"target", true, [](const json::value& v, CounterGroup& r) { return assign(detail::read_u32(v), r.target); }},
    {"members", true,
     [](const json::value& v, CounterGroup& r) {
         return assign(detail::read_sequence(v, read_counter_member), r.members);
     }},
}};

const std::array<Field<CollectionMember>, 3> kCollectionMemberFields{{
    {"items", true,
     [](const json::value& v, CollectionMember& r) { return assign(detail::read_sequence(v, read_item_slot), r.items); }},
    {"count", true, [](const json::value& v, CollectionMember& r) { return assign(detail::read_u32(v), r.count); }},
    {"monotone", false,
     [](const json::value& v, CollectionMember& r) { return assign(detail::read_bool(v), r.monotone); }},
}};

const std::array<Field<CollectionGroup>, 2> kCollectionGroupFields{{
    {"target", true, [](const json::value& v, CollectionGroup& r) { return assign(detail::read_u32(v), r.target); }},
    {"members", true,
     [](const json::value& v, CollectionGroup& r) {
         return assign(detail::read_sequence(v, read_collection_member), r.members);
     }},
}};

const std::array<Field<Cell>, 8> kCellFields{{
    {"location", true, [](const json::value& v, Cell& r) { return assign(detail::read_i64(v), r.location); }},
    {"flag", true, [](const json::value& v, Cell& r) { return assign(detail::read_u32(v), r.flag); }},
    {"region", true, [](const json::value& v, Cell& r) { return assign(detail::read_string(v), r.region); }},
    {"label", true, [](const json::value& v, Cell& r) { return assign(detail::read_string(v), r.label); }},
    {"manual", false, [](const json::value& v, Cell& r) { return assign(detail::read_bool(v), r.manual); }},
    {"state", false, [](const json::value& v, Cell& r) { return assign(read_optional_state(v), r.state); }},
    {"counter", false,
     [](const json::value& v, Cell& r) { return assign(detail::read_sequence(v, read_counter_group), r.counter); }},
    {"collection", false,
     [](const json::value& v, Cell& r) {
         return assign(detail::read_sequence(v, read_collection_group), r.collection);
     }},
}};

// `size` may be absent, in which case Board's default stands; shape_valid checks it against the
// number of cells either way. As the first row it still takes position 0 in the array form, so an
// array cannot skip it.
const std::array<Field<Board>, 8> kBoardFields{{
    {"size", false, [](const json::value& v, Board& r) { return assign(detail::read_u64(v), r.size); }},
    {"version", true, [](const json::value& v, Board& r) { return assign(detail::read_u32(v), r.version); }},
    {"catalogue", true, [](const json::value& v, Board& r) { return assign(detail::read_string(v), r.catalogue); }},
    {"hash", true, [](const json::value& v, Board& r) { return assign(detail::read_string(v), r.hash); }},
    {"cells", true, [](const json::value& v, Board& r) { return assign(detail::read_sequence(v, read_cell), r.cells); }},
    {"goal", true, [](const json::value& v, Board& r) { return assign(detail::read_string(v), r.goal); }},
    {"count", true, [](const json::value& v, Board& r) { return assign(detail::read_u64(v), r.count); }},
    {"line_sweep", true,
     [](const json::value& v, Board& r) { return assign(detail::read_sequence(v, detail::read_i64), r.line_sweep); }},
}};

// ---------------------------------------------------------------------------------------------
// Validation

constexpr std::array<std::string_view, 5> kCatalogues = {"ty-boss-board-v1", "ty-e1-board-v1", "ty-e2-board-v1",
                                                         "ty-e3-board-v1", "ty-manual-board-v1"};

// Version v belongs to kCatalogues[v - 1], so this is the last entry, "ty-manual-board-v1". Only
// this version may hold manual cells, and only its boards go through derive_manual_predicates.
constexpr std::uint32_t kManualSchema = 5;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool shape_valid(const Board& board) {
    // Bounding the size first keeps the square below from overflowing. Valid boards have from 25
    // to 144 cells.
    if (board.size < 5 || board.size > 12) {
        return false;
    }
    const std::size_t cells = board.cells.size();
    if (cells != board.size * board.size) {
        return false;
    }
    // Checked whatever the goal is, so a "line" board needs a count between 1 and its number of
    // cells too.
    if (board.count == 0 || board.count > cells) {
        return false;
    }
    if (board.goal != "blackout" && board.goal != "count" && board.goal != "line") {
        return false;
    }
    // Only the form of the hash is tested here: 64 hex digits in either case.
    return board.hash.size() == 64 && std::all_of(board.hash.begin(), board.hash.end(), is_hex_digit);
}

// Member identities and credit keys: a unit key and a flag key never collide.
struct CreditKey {
    bool is_unit;
    std::uint32_t id;

    bool operator==(const CreditKey&) const = default;
};

struct CreditKeyHash {
    std::size_t operator()(const CreditKey& key) const noexcept {
        // Puts is_unit in bit 32, above the id: flag 7 packs to 7 and unit 7 to 4294967303.
        return std::hash<std::uint64_t>{}((std::uint64_t{key.is_unit} << 32) | key.id);
    }
};

// Checks one group member by member, then whether its target can be reached at all. An empty group
// is refused.
bool counter_group_valid(const CounterGroup& group) {
    if (group.target == 0 || group.members.empty() || group.members.size() > 1000) {
        return false;
    }
    std::unordered_set<std::uint64_t> flag_units;
    std::unordered_map<CreditKey, std::uint32_t, CreditKeyHash> credit;
    for (const auto& member : group.members) {
        if (member.flag == 0 || member.region.empty() || member.label.empty()) {
            return false;
        }
        if (member.weight != 1 && member.weight != 2) {
            return false;
        }
        // Double weight is reserved for members without a unit, so a unit is worth exactly 1.
        if (member.weight == 2 && member.unit != 0) {
            return false;
        }
        // The pair of flag and unit must be unique. One flag may appear again under another unit.
        if (!flag_units.insert((std::uint64_t{member.flag} << 32) | member.unit).second) {
            return false;
        }
        // Members that share a unit share one credit, while a member without a unit is credited by
        // its own flag.
        const CreditKey key = member.unit != 0 ? CreditKey{true, member.unit} : CreditKey{false, member.flag};
        auto& weight = credit[key];
        weight = std::max(weight, member.weight);
    }
    // Adds the credit per key, not per member. Flags 10 and 11 under unit 3 plus flag 12 with
    // weight 2 reach 1 + 2 = 3, so a target of 4 is refused although the three weights add up to
    // 4.
    std::uint64_t reachable = 0;
    for (const auto& [key, weight] : credit) {
        reachable += weight;
    }
    return reachable >= group.target;
}

// A collection member as its identity: base ids, each slot sorted, the slots sorted.
std::vector<std::vector<std::uint32_t>> normalised_slots(const CollectionMember& member) {
    std::vector<std::vector<std::uint32_t>> slots;
    slots.reserve(member.items.size());
    for (const auto& slot : member.items) {
        std::vector<std::uint32_t> ids;
        ids.reserve(slot.size());
        for (const auto id : slot) {
            // Ids below 0x10000000 that differ only in their last four decimal digits become equal
            // here: 10003 and 10000 both give 10000.
            ids.push_back(base_id(id));
        }
        std::sort(ids.begin(), ids.end());
        slots.push_back(std::move(ids));
    }
    // Sorting inside the slots and then across them makes order irrelevant: {{20000, 10000},
    // {30000}} and {{30000}, {10000, 20000}} end up the same.
    std::sort(slots.begin(), slots.end());
    return slots;
}

// Equal slot lists must hash alike, which holds only for lists in the same order; pass it the
// result of normalised_slots. Collisions do no harm, as the set compares the lists themselves.
struct SlotsHash {
    std::size_t operator()(const std::vector<std::vector<std::uint32_t>>& slots) const noexcept {
        std::size_t h = 0x9e3779b97f4a7c15ull;
        for (const auto& slot : slots) {
            h = h * 31 + 0x51;  // marks the slot boundary
            for (const auto id : slot) {
                h = (h ^ id) * 0x100000001b3ull;
            }
        }
        return h;
    }
};

bool collection_member_valid(const CollectionMember& member) {
    if (member.count < 1 || member.count > 20) {
        return false;
    }
    if (member.items.empty() || member.items.size() > 8) {
        return false;
    }
    // The test for an empty slot is needed because all_of is true for an empty range.
    return std::all_of(member.items.begin(), member.items.end(), [](const auto& slot) {
        return !slot.empty() && slot.size() <= 4 && std::all_of(slot.begin(), slot.end(), is_valid_full_item_id);
    });
}

bool collection_group_valid(const CollectionGroup& group) {
    // A target may not exceed the number of members. Together with the ban on 0 this also refuses
    // a group without members.
    if (group.target == 0 || group.target > group.members.size() || group.members.size() > 500) {
        return false;
    }
    std::unordered_set<std::vector<std::vector<std::uint32_t>>, SlotsHash> seen;
    for (const auto& member : group.members) {
        if (!collection_member_valid(member)) {
            return false;
        }
        // Two members asking for the same items count as duplicates even if their `count` or
        // `monotone` differ, since only the slots are compared.
        if (!seen.insert(normalised_slots(member)).second) {
            return false;
        }
    }
    return true;
}

bool has_predicate_list(const Cell& cell) {
    return !cell.counter.empty() || !cell.collection.empty();
}

// Returns the first rule the cell breaks, or nothing. Both sets are shared by the cells of one
// board and filled as a side effect, so call it once per cell. The order of the tests decides
// which rule is reported when several are broken.
std::optional<BoardRule> cell_rule_broken(const Board& board, const Cell& cell, std::unordered_set<std::int64_t>& locations,
                                          std::unordered_set<std::uint32_t>& plain_flags) {
    if (cell.manual && board.version != kManualSchema) {
        return BoardRule::invalid_manual_predicate;
    }
    // A cell may carry at most one of state, counter and collection.
    const int predicates = int{cell.state.has_value()} + int{!cell.counter.empty()} + int{!cell.collection.empty()};
    if (predicates > 1) {
        return BoardRule::invalid_e2_predicate;
    }
    // One of the two lists is empty at this point, and its validity check passes trivially. The
    // cell's own flag must be 0 because the groups decide instead.
    if (has_predicate_list(cell)) {
        const bool ok = board.version >= 3 && cell.flag == 0 && cell.counter.size() <= 3 &&
                        counter_groups_valid(cell.counter) && cell.collection.size() <= 4 &&
                        collection_groups_valid(cell.collection);
        if (!ok) {
            return BoardRule::invalid_e2_predicate;
        }
    }
    // The insertion comes last in the chain, so a location is recorded only after the other
    // identity tests have passed. A second cell with that location then fails.
    if (cell.location <= 0 || cell.region.empty() || cell.label.empty() || !locations.insert(cell.location).second) {
        return BoardRule::invalid_cell_identity;
    }
    // The identity test depends on the kind of cell. State cells need version 2 or later and no
    // flag. Cells with neither a predicate nor the manual mark need a nonzero flag that no other
    // such cell uses. Flags inside counter groups, and flags on manual cells, are not compared
    // with these.
    if (cell.state) {
        if (board.version < 2 || cell.flag != 0 || !state_goal_valid(*cell.state)) {
            return BoardRule::invalid_cell_identity;
        }
    } else if (has_predicate_list(cell) || cell.manual) {
        // The list was checked above; a manual square needs no flag.
    } else if (cell.flag == 0 || !plain_flags.insert(cell.flag).second) {
        return BoardRule::invalid_cell_identity;
    }
    return std::nullopt;
}

// An empty sweep is valid. Otherwise its ids must be positive, distinct, at most 50 and different
// from the locations of the board's cells.
bool line_sweep_valid(const Board& board) {
    if (board.line_sweep.size() > 50) {
        return false;
    }
    std::unordered_set<std::int64_t> locations;
    for (const auto& cell : board.cells) {
        locations.insert(cell.location);
    }
    for (const auto id : board.line_sweep) {
        if (id <= 0 || locations.contains(id)) {
            return false;
        }
    }
    const std::unordered_set<std::int64_t> distinct(board.line_sweep.begin(), board.line_sweep.end());
    return distinct.size() == board.line_sweep.size();
}

// Fills in what the manual schema leaves to the client: which squares complete by themselves.
void derive_manual_predicates(Board& board) {
    // After cell_rule_broken has passed, only manual cells can still lack a flag, a state and a
    // list, so the lookups below concern those alone.
    for (auto& cell : board.cells) {
        // Cells that bring their own predicate keep it. Their auto_check is overwritten: true if
        // some counter member has a unit, otherwise false.
        if (cell.flag != 0 || cell.state || has_predicate_list(cell)) {
            cell.auto_check = std::any_of(cell.counter.begin(), cell.counter.end(), [](const CounterGroup& group) {
                return std::any_of(group.members.begin(), group.members.end(),
                                   [](const CounterMember& member) { return member.unit != 0; });
            });
            continue;
        }
        // The lookups go by label and the first hit wins: single flag, flag list, quest. A label
        // found in none of them leaves the cell as it was. The single-flag case sets flag and
        // region but not auto_check.
        if (const auto row = known_objective_flag(cell.label)) {
            cell.flag = row->flag;
            cell.region = std::string(row->region);
        } else if (const auto flags = known_objective_flags(cell.label)) {
            cell.auto_check = true;
            cell.region = std::string(flags->entries.front().region);
            // One entry becomes the cell's plain flag. Several become one counter group that needs
            // them all: three entries give target 3 and three members of weight 1 without a unit,
            // labelled from the numbers 1 to 3.
            if (flags->entries.size() == 1) {
                cell.flag = flags->entries.front().flag;
            } else {
                CounterGroup group{static_cast<std::uint32_t>(flags->entries.size()), {}};
                for (std::size_t i = 0; i < flags->entries.size(); ++i) {
                    const auto& entry = flags->entries[i];
                    group.members.push_back(
                        {entry.flag, std::string(entry.region), known_objective_member_label(i + 1), 1, 0});
                }
                cell.counter.push_back(std::move(group));
            }
        } else if (const auto quest = known_objective_quest(cell.label)) {
            cell.auto_quest = true;
            cell.region = std::string(quest->entries.front().region);
            const auto group_of = [](std::uint32_t target, std::span<const KnownQuestEntry> entries) {
                CounterGroup group{target, {}};
                for (const auto& entry : entries) {
                    group.members.push_back({entry.flag, std::string(entry.region), std::string(entry.label), 1, 0});
                }
                return group;
            };
            // The main group needs quest->target of its entries. If there are alternative
            // recipients, a second group with target 1 is added, met by any one of them.
            cell.counter.push_back(group_of(quest->target, quest->entries));
            if (!quest->either_recipient.empty()) {
                cell.counter.push_back(group_of(1, quest->either_recipient));
            }
        }
    }
}

}  // namespace

// Checks only the form: names, types and required fields. Whether metric and target fit together
// is left to state_goal_valid.
std::expected<StateGoal, ReadFailure> read_state_goal(const json::value& value) {
    return read_record(value, "StateGoal", kStateGoalFields);
}

std::expected<CounterMember, ReadFailure> read_counter_member(const json::value& value) {
    return read_record(value, "CounterMember", kCounterMemberFields);
}

std::expected<CounterGroup, ReadFailure> read_counter_group(const json::value& value) {
    return read_record(value, "CounterGroup", kCounterGroupFields);
}

std::expected<CollectionMember, ReadFailure> read_collection_member(const json::value& value) {
    return read_record(value, "CollectionMember", kCollectionMemberFields);
}

std::expected<CollectionGroup, ReadFailure> read_collection_group(const json::value& value) {
    return read_record(value, "CollectionGroup", kCollectionGroupFields);
}

std::expected<Cell, ReadFailure> read_cell(const json::value& value) {
    return read_record(value, "Cell", kCellFields);
}

// A board read this way has not met the board rules yet and has no derived predicates; parse_board
// adds both.
std::expected<Board, ReadFailure> read_board(const json::value& value) {
    return read_record(value, "Board", kBoardFields);
}

std::string_view to_string(BoardRule rule) {
    switch (rule) {
    case BoardRule::unsupported_schema:
        return "unsupported bingo schema or catalogue";
    case BoardRule::invalid_shape:
        return "invalid bingo board size, goal, count or identity";
    case BoardRule::invalid_manual_predicate:
        return "invalid manual bingo predicate";
    case BoardRule::invalid_e2_predicate:
        return "invalid E2 counter or acquisition predicate";
    case BoardRule::invalid_cell_identity:
        return "invalid or duplicate bingo cell identity";
    case BoardRule::invalid_line_sweep:
        return "invalid first-line sweep membership";
    }
    // Reached only by a value outside the enumerators, since the cases above return.
    return "invalid bingo board";
}

std::string to_string(const BoardRefusal& refusal) {
    if (const auto* failure = std::get_if<ReadFailure>(&refusal.reason)) {
        return to_string(*failure);
    }
    return std::string(to_string(std::get<BoardRule>(refusal.reason)));
}

bool is_valid_full_item_id(std::uint32_t id) {
    if (id == 0 || id >= 0x90000000u) {
        return false;
    }
    // The top four bits are the category: 0x40000001 has category 4 and passes, 0x30000000 has
    // category 3 and fails.
    const std::uint32_t category = id >> 28;
    return category == 0 || category == 1 || category == 2 || category == 4 || category == 8;
}

std::uint32_t base_id(std::uint32_t id) {
    // Clears the last four decimal digits of ids below 0x10000000, so 1000025 becomes 1000000;
    // higher ids stay unchanged. Applying it twice gives the same result as once.
    return id < 0x10000000u ? id / 10000 * 10000 : id;
}

bool state_goal_valid(const StateGoal& goal) {
    // `targets` has room for five values and shorter lists are filled up with zeros, so `count`
    // says how many are real.
    struct Accepted {
        std::string_view metric;
        std::array<std::uint32_t, 5> targets;
        std::size_t count;
    };
    static constexpr std::array<Accepted, 8> kAccepted{{
        {"level", {55, 60, 65, 80, 85}, 5},
        {"faith", {30}, 1},
        {"arcane", {30}, 1},
        {"intelligence", {30}, 1},
        {"lothewood", {9, 10, 11}, 3},
        {"spirit_ash", {5}, 1},
        {"flask_potency", {7}, 1},
        {"flask_charges", {10}, 1},
    }};
    for (const auto& accepted : kAccepted) {
        if (accepted.metric == goal.metric) {
            // Searching only the first `count` targets keeps the filling from matching a target of
            // 0. The values are exact, not minimums: level 60 is accepted and 61 is not.
            const auto end = accepted.targets.begin() + static_cast<std::ptrdiff_t>(accepted.count);
            return std::find(accepted.targets.begin(), end, goal.target) != end;
        }
    }
    return false;
}

// An empty list is valid, which cell_rule_broken relies on for cells that have only the other kind
// of group.
bool counter_groups_valid(std::span<const CounterGroup> groups) {
    return std::all_of(groups.begin(), groups.end(), counter_group_valid);
}

bool collection_groups_valid(std::span<const CollectionGroup> groups) {
    return std::all_of(groups.begin(), groups.end(), collection_group_valid);
}

std::expected<Board, BoardRefusal> parse_board(const json::value& value) {
    auto read = read_board(value);
    if (!read) {
        return std::unexpected(BoardRefusal{std::move(read.error())});
    }
    Board board = std::move(*read);
    const auto refuse = [](BoardRule rule) { return std::unexpected(BoardRefusal{rule}); };

    // Must come before the catalogue lookup: version 0 would make the index wrap around, and a
    // version above 5 would read past the array.
    if (board.version < 1 || board.version > kCatalogues.size()) {
        return refuse(BoardRule::unsupported_schema);
    }
    if (board.catalogue != kCatalogues[board.version - 1]) {
        return refuse(BoardRule::unsupported_schema);
    }
    if (!shape_valid(board)) {
        return refuse(BoardRule::invalid_shape);
    }
    // Both sets live for the whole pass over the cells; that is what makes duplicates between
    // cells visible.
    std::unordered_set<std::int64_t> locations;
    std::unordered_set<std::uint32_t> plain_flags;
    locations.reserve(board.cells.size());
    for (const auto& cell : board.cells) {
        if (const auto broken = cell_rule_broken(board, cell, locations, plain_flags)) {
            return refuse(*broken);
        }
    }
    if (!line_sweep_valid(board)) {
        return refuse(BoardRule::invalid_line_sweep);
    }
    // Derived last, so the checks above judge the board as it was sent. Flags filled in here do
    // not go through the duplicate test for plain flags.
    if (board.version == kManualSchema) {
        derive_manual_predicates(board);
    }
    return board;
}

}  // namespace ks_logic::bingo
