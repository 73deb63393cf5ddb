/*
 * Decides which start items are absent from the inventory and whether to try them again. plan
 * compares two successive inventory snapshots and acts only when they match, record_attempt then
 * counts the tries, and note_delivered lists tried items that have turned up. They share the State
 * the caller holds, where the pass number raised by plan ties attempts to passes.
 */
#include "ks_logic/delivery/start_item_backfill.hpp"

#include <algorithm>

namespace ks_logic::start_item_backfill {

namespace {

constexpr std::uint32_t kGoodsCategory = 0x4;

bool is_goods(std::uint32_t id) { return (id >> 28) == kGoodsCategory; }

// The goods rows that stand for one item whatever their upgrade level.
std::optional<std::pair<std::uint32_t, std::uint32_t>> family_of(std::uint32_t id) {
    if (!is_goods(id)) return std::nullopt;
    const std::uint32_t row = id & 0x0FFFFFFF;
    if (row >= 1000 && row <= 1025) return std::pair{1000u, 1025u};
    if (row >= 1050 && row <= 1075) return std::pair{1050u, 1075u};
    return std::nullopt;
}

void push_once(std::vector<std::uint32_t>& list, std::uint32_t id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

// The exact id is looked up first. Goods rows 1000 to 1025, and likewise 1050 to 1075, stand in
// for each other, so a start item with row 1000 is met by a held row 1007.
bool is_present(std::uint32_t id, const InventorySet& inventory) {
    if (inventory.contains(id)) return true;
    const auto family = family_of(id);
    if (!family) return false;
    for (std::uint32_t row = family->first; row <= family->second; ++row) {
        if (inventory.contains((kGoodsCategory << 28) | row)) return true;
    }
    return false;
}

void note_delivered(State& state, const InventorySet& inventory) {
    for (const auto& [id, count] : state.attempts) {
        if (inventory.contains(id)) push_once(state.delivered, id);
    }
    // The attempts map has no order; the list reads the same on every run.
    std::sort(state.delivered.begin(), state.delivered.end());
}

Plan plan(State& state, const std::vector<std::uint32_t>& start_items, InventorySet inventory, bool settle_empty) {
    // With equal sizes, finding each previous id in the new set proves the two snapshots equal. An
    // empty inventory settles only when settle_empty allows it.
    bool stable = (settle_empty || !inventory.empty()) && state.previous && state.previous->size() == inventory.size();
    if (stable) {
        for (const auto id : *state.previous) {
            if (!inventory.contains(id)) {
                stable = false;
                break;
            }
        }
    }
    // Stored before the early return, so that a call that only waits still leaves the next call
    // something to compare with.
    state.previous = std::move(inventory);
    if (!stable) return Wait{};
    ++state.pass;
    std::vector<std::uint32_t> absent;
    for (const auto id : start_items) {
        if (!is_present(id, *state.previous)) absent.push_back(id);
    }
    if (absent.empty()) return AllPresent{};
    std::vector<std::uint32_t> due;
    for (const auto id : absent) {
        const auto it = state.attempts.find(id);
        if (it == state.attempts.end() || it->second < kMaxAttempts) due.push_back(id);
    }
    // Exhausted is reached only when each absent item has used up kMaxAttempts; one item with
    // tries left keeps the result an Attempt.
    if (!due.empty()) return Attempt{std::move(due)};
    std::sort(absent.begin(), absent.end());
    absent.erase(std::unique(absent.begin(), absent.end()), absent.end());
    return Exhausted{std::move(absent)};
}

void record_attempt(State& state, std::uint32_t id, Outcome outcome) {
    if (outcome == Outcome::NotReady) return;
    // Several outcomes for one id in the same pass cost a single attempt, and NotReady costs none.
    if (auto it = state.last_attempt_pass.find(id); it == state.last_attempt_pass.end() || it->second != state.pass) {
        state.last_attempt_pass[id] = state.pass;
        ++state.attempts[id];
    }
    if (outcome == Outcome::Capped) push_once(state.capped, id);
}

}  // namespace ks_logic::start_item_backfill
