#pragma once
// The merchants whose bell bearing the Hollow Sisters take: one table row per shop span of a
// merchant (two merchants own two spans), the lookup of an opened shelf's merchant, the bells
// whose merchant carries no framework stock, and the notice texts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ks_logic::merchant_bells {

struct BellRow {
    std::int32_t first_row = 0;
    std::int32_t last_row = 0;  // inclusive
    std::uint32_t flag = 0;     // the hand-in event flag
    std::string_view name;
};

// Sorted by first row.
std::span<const BellRow> table();

std::optional<std::pair<std::uint32_t, std::string>> merchant_for_rows(std::int32_t start, std::int32_t end);

// Bells none of whose spans holds an active row, each flag once, in table order.
std::vector<std::pair<std::uint32_t, std::string>> collect_unstocked(const std::unordered_set<std::uint32_t>& active_rows);

std::string delivered_text(std::string_view name);
std::string vanilla_stock_text(std::string_view name);

}  // namespace ks_logic::merchant_bells
