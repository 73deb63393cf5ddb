/*
 * Sorts the shelf rows of one shop range into outcome counters and a list of locations to hint.
 * Each row inside the inclusive range ends in exactly one place, the first test that matches, so
 * the order of the tests decides what a row counts as. A row that is both unreleased and bought,
 * for example, counts as unreleased.
 */
#include "ks_logic/shops/shop_hints.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ks_logic::shop_hints {

ShelfClassification collect_row_map(std::uint32_t start, std::uint32_t end, const std::vector<ShelfRow>& rows,
                                    const FlagMap& flags, const FlagReader& flag_set,
                                    const ScoutClassifier& classify,
                                    const std::unordered_set<std::int64_t>& hinted) {
    ShelfClassification out;
    std::unordered_set<std::int64_t> taken;
    for (const auto& r : rows) {
        if (r.row < start || r.row > end) continue;
        if (r.stock_flag == 0) {
            ++out.vanilla;
            continue;
        }
        if (r.release_flag != 0 && !flag_set(r.release_flag)) {
            ++out.unreleased;
            continue;
        }
        if (flag_set(r.stock_flag)) {
            ++out.bought;
            continue;
        }
        const auto it = flags.find(r.stock_flag);
        if (it == flags.end()) {
            ++out.unknown_flag;
            continue;
        }
        const std::int64_t location = it->second;
        const auto kind = classify(location);
        if (kind == 0) {
            ++out.own_world;
            continue;
        }
        if (kind == 2) {
            ++out.unclassified;
            continue;
        }
        // A location already taken in this call counts as already hinted too, so two rows sharing
        // one location yield one hint and one count.
        if (hinted.contains(location) || !taken.insert(location).second) {
            ++out.already_hinted;
            continue;
        }
        out.hints.push_back(location);
    }
    // Makes the hint list independent of the order of the rows.
    std::sort(out.hints.begin(), out.hints.end());
    return out;
}

std::string bracketed(const std::vector<std::int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

}  // namespace ks_logic::shop_hints
