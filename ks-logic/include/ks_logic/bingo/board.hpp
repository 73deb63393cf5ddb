#pragma once
// A bingo seed's board: its records as the slot data writes them, the reading of those records
// from a parsed JSON value (each record as an object or as a positional array), and the rules a
// board must pass before anything else in the client may rely on it. A board is all or nothing:
// the first reading fault or broken rule refuses the whole board, so no caller ever holds a card
// with a square left out.

#include "ks_logic/bingo/acquisitions.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ks_logic::bingo {

// A player-metric goal ("level" 60, "faith" 30, ...).
struct StateGoal {
    std::string metric;
    std::uint32_t target = 0;

    bool operator==(const StateGoal&) const = default;
};

// One counted event flag. Members that share a non-zero `unit` credit their group once.
struct CounterMember {
    std::uint32_t flag = 0;
    std::string region;
    std::string label;
    std::uint32_t weight = 0;
    std::uint32_t unit = 0;

    bool operator==(const CounterMember&) const = default;
};

struct CounterGroup {
    std::uint32_t target = 0;
    std::vector<CounterMember> members;

    bool operator==(const CounterGroup&) const = default;
};

// One entry of a collection: any one of the `items` alternatives (each a group of full item
// ids), `count` times.
struct CollectionMember {
    std::vector<std::vector<std::uint32_t>> items;
    std::uint32_t count = 0;
    bool monotone = false;

    bool operator==(const CollectionMember&) const = default;
};

struct CollectionGroup {
    std::uint32_t target = 0;
    std::vector<CollectionMember> members;

    bool operator==(const CollectionGroup&) const = default;
};

// One square and the predicate that completes it.
struct Cell {
    std::int64_t location = 0;
    std::uint32_t flag = 0;  // completes a plain square; 0 when another predicate does
    std::string region;
    std::string label;
    bool manual = false;
    std::optional<StateGoal> state;
    std::vector<CounterGroup> counter;
    std::vector<CollectionGroup> collection;
    // Derived for boards of the manual schema; no document carries them.
    bool auto_check = false;
    bool auto_quest = false;

    bool operator==(const Cell&) const = default;
};

struct Board {
    std::uint64_t size = 5;
    std::uint32_t version = 0;
    std::string catalogue;
    std::string hash;
    std::vector<Cell> cells;  // size x size, row by row
    std::string goal;         // "line", "count" or "blackout"
    std::uint64_t count = 0;
    std::vector<std::int64_t> line_sweep;  // bonus checks the first full line releases

    bool operator==(const Board&) const = default;
};

// Reading one record from a JSON object (keys in byte order, unknown keys refused) or from an
// array of its fields in declared order. The failure text is the first fault found.
std::expected<Board, ReadFailure> read_board(const boost::json::value& value);
std::expected<Cell, ReadFailure> read_cell(const boost::json::value& value);
std::expected<CounterGroup, ReadFailure> read_counter_group(const boost::json::value& value);
std::expected<CounterMember, ReadFailure> read_counter_member(const boost::json::value& value);
std::expected<CollectionGroup, ReadFailure> read_collection_group(const boost::json::value& value);
std::expected<CollectionMember, ReadFailure> read_collection_member(const boost::json::value& value);
std::expected<StateGoal, ReadFailure> read_state_goal(const boost::json::value& value);

// The board rule a refused board broke first.
enum class BoardRule : std::uint8_t {
    unsupported_schema,
    invalid_shape,
    invalid_manual_predicate,
    invalid_e2_predicate,
    invalid_cell_identity,
    invalid_line_sweep,
};

std::string_view to_string(BoardRule rule);

// Why a board was refused: it did not read, or it broke a rule.
struct BoardRefusal {
    std::variant<ReadFailure, BoardRule> reason;

    bool operator==(const BoardRefusal&) const = default;
};

std::string to_string(const BoardRefusal& refusal);

// Reads and validates the slot data's "bingoBoard" value (left untouched) and, on the manual
// schema, fills in the predicates of the known objectives.
std::expected<Board, BoardRefusal> parse_board(const boost::json::value& value);

bool state_goal_valid(const StateGoal& goal);
bool counter_groups_valid(std::span<const CounterGroup> groups);
bool collection_groups_valid(std::span<const CollectionGroup> groups);

// A valid full item id: non-zero, below 0x90000000, of category weapon, protector, accessory,
// goods or gem.
bool is_valid_full_item_id(std::uint32_t id);
// The id by which bingo counts an item: reinforced and infused weapons (below 0x10000000) count
// as their base weapon.
std::uint32_t base_id(std::uint32_t id);

// The built-in objectives that the manual schema completes by itself, looked up by exact label.
struct KnownFlagEntry {
    std::uint32_t flag;
    std::string_view region;
};

struct KnownObjectiveFlag {
    std::uint32_t flag;
    std::string_view region;
};

struct KnownObjectiveFlags {
    std::span<const KnownFlagEntry> entries;
};

struct KnownQuestEntry {
    std::string_view region;
    std::string_view label;
    std::uint32_t flag;
};

struct KnownObjectiveQuest {
    std::uint32_t target;
    std::span<const KnownQuestEntry> entries;
    // A hand-in with two possible recipients: either one completes a second group of target 1.
    std::span<const KnownQuestEntry> either_recipient;
};

std::optional<KnownObjectiveFlag> known_objective_flag(std::string_view label);
std::optional<KnownObjectiveFlags> known_objective_flags(std::string_view label);
std::optional<KnownObjectiveQuest> known_objective_quest(std::string_view label);

// The label of member `number` (counted from 1) of a multi-flag known objective.
std::string known_objective_member_label(std::size_t number);

}  // namespace ks_logic::bingo

template <>
struct fmt::formatter<ks_logic::bingo::BoardRule> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(ks_logic::bingo::BoardRule rule, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ks_logic::bingo::to_string(rule), ctx);
    }
};

template <>
struct fmt::formatter<ks_logic::bingo::BoardRefusal> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ks_logic::bingo::BoardRefusal& refusal, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ks_logic::bingo::to_string(refusal), ctx);
    }
};
