#pragma once
// Which slots of an opened merchant shelf are hinted to the multiworld: the pure classification
// of the shelf's live rows.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ks_logic::shop_hints {

// One live row of an opened span.
struct ShelfRow {
    std::uint32_t row = 0;
    std::uint32_t stock_flag = 0;    // eventFlag_forStock
    std::uint32_t release_flag = 0;  // eventFlag_forRelease; 0: no release needed
};

struct ShelfClassification {
    std::vector<std::int64_t> hints;  // ascending, no duplicates
    std::uint32_t vanilla = 0;
    std::uint32_t unreleased = 0;
    std::uint32_t bought = 0;
    std::uint32_t unknown_flag = 0;
    std::uint32_t own_world = 0;
    std::uint32_t unclassified = 0;
    std::uint32_t already_hinted = 0;
    friend bool operator==(const ShelfClassification&, const ShelfClassification&) = default;
};

using FlagMap = std::unordered_map<std::uint32_t, std::int64_t>;  // check flag -> location
using FlagReader = std::function<bool(std::uint32_t)>;
// 0 own world, 1 foreign, 2 not scouted.
using ScoutClassifier = std::function<std::uint8_t(std::int64_t)>;

ShelfClassification collect_row_map(std::uint32_t start, std::uint32_t end, const std::vector<ShelfRow>& rows,
                                    const FlagMap& flags, const FlagReader& flag_set,
                                    const ScoutClassifier& classify,
                                    const std::unordered_set<std::int64_t>& hinted);

// "[1, 2, 3]".
std::string bracketed(const std::vector<std::int64_t>& ids);

}  // namespace ks_logic::shop_hints
