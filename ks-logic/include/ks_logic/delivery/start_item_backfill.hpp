#pragma once
// The decisions of the start-item backfill: on a stable view of the bag, which start items are
// missing and may be granted again (three counted attempts each), and when the backfill is done.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace ks_logic::start_item_backfill {

inline constexpr std::uint32_t kMaxAttempts = 3;

using InventorySet = std::unordered_set<std::uint32_t>;

struct State {
    std::unordered_map<std::uint32_t, std::uint32_t> attempts;
    std::unordered_map<std::uint32_t, std::uint64_t> last_attempt_pass;
    std::vector<std::uint32_t> capped;
    std::vector<std::uint32_t> delivered;
    std::uint64_t pass = 0;
    std::optional<InventorySet> previous;
};

struct Wait {
    bool operator==(const Wait&) const = default;
};
struct Attempt {
    std::vector<std::uint32_t> due;
    bool operator==(const Attempt&) const = default;
};
struct Exhausted {
    std::vector<std::uint32_t> ids;  // ascending, once each
    bool operator==(const Exhausted&) const = default;
};
struct AllPresent {
    bool operator==(const AllPresent&) const = default;
};
using Plan = std::variant<Wait, Attempt, Exhausted, AllPresent>;

enum class Outcome : std::uint8_t { Placed, Capped, NotReady };

// Whether the bag holds the start item; the two flask goods families count as one item each.
bool is_present(std::uint32_t id, const InventorySet& inventory);

// Attempted ids now in the bag join the delivered list.
void note_delivered(State& state, const InventorySet& inventory);

// One evaluation; the inventory becomes the previous one whatever the result. An empty inventory
// counts as settled (when it reads empty twice running) only with `settle_empty`.
Plan plan(State& state, const std::vector<std::uint32_t>& start_items, InventorySet inventory,
          bool settle_empty = false);

// Counts an attempt at most once per pass; NotReady is free.
void record_attempt(State& state, std::uint32_t id, Outcome outcome);

}  // namespace ks_logic::start_item_backfill
