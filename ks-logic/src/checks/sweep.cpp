/*
 * Words the tally of sweep members that needed no flag asserted, or gives nothing when all three
 * counts are zero.
 */
#include "ks_logic/checks/sweep.hpp"

#include <fmt/format.h>

namespace ks_logic::sweep {

std::optional<std::string> FlushSummary::fmt() const {
    // Widening the first term makes the whole sum 64-bit.
    const std::uint64_t sum = std::uint64_t{no_flag} + sibling + already_set;
    if (sum == 0) return std::nullopt;
    return fmt::format("{} member(s) needed no flag asserted: {} already set, {} sharing a flag with a sibling, {} "
                       "carrying no detection flag",
                       sum, already_set, sibling, no_flag);
}

}  // namespace ks_logic::sweep
