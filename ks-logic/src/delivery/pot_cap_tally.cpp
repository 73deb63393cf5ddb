/*
 * Counts items held back by a cap, one row per goods id in a fixed number of rows, and turns them
 * into a single report. record adds to the tally, format renders it, and take_report renders it
 * and then clears it. The counters stop at their limits instead of wrapping.
 */
#include "ks_logic/delivery/pot_cap_tally.hpp"

#include <fmt/format.h>

#include <limits>

namespace ks_logic::pot_cap_tally {

namespace {

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) {
        // A sum can overflow only when both operands have the same sign, so the sign of b tells
        // which limit was passed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

std::uint32_t bump(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

}  // namespace

void record(PotCapTally& tally, std::uint32_t goods, std::int32_t requested, std::int32_t allowed) {
    if (allowed >= requested) return;
    // A negative allowance counts as zero: 5 requested with -2 allowed suppresses 5, with 3
    // allowed 2. The subtraction is done in 64 bits so that it cannot overflow.
    const std::int64_t suppressed = std::int64_t{requested} - std::max<std::int64_t>(allowed, 0);
    for (std::uint64_t i = 0; i < tally.row_count; ++i) {
        Row& row = tally.rows[i];
        if (row.goods != goods) continue;
        row.quantity = add_saturating(row.quantity, suppressed);
        row.caps = bump(row.caps);
        return;
    }
    if (tally.row_count < kMaxRows) {
        tally.rows[tally.row_count++] = Row{suppressed, goods, 1};
        return;
    }
    // Rows are not evicted. Once they are full, a new goods id adds only to this counter and its
    // quantity is not kept, which is why the report says so.
    tally.overflow_caps = bump(tally.overflow_caps);
}

std::string format(const PotCapTally& tally) {
    std::int64_t total = 0;
    std::string entries;
    for (std::uint64_t i = 0; i < tally.row_count; ++i) {
        const Row& row = tally.rows[i];
        total = add_saturating(total, row.quantity);
        if (!entries.empty()) entries += ", ";
        entries += fmt::format("goods {:#x} x{} ({} item(s))", row.goods, row.caps, row.quantity);
    }
    std::string tail;
    if (tally.overflow_caps > 0) {
        tail = fmt::format(" -- plus {} cap(s) on rows beyond the {} this tally holds, NOT counted above",
                           tally.overflow_caps, kMaxRows);
    }
    return fmt::format(
        "pot-cap tally (world edge): {} item(s) suppressed at the permanent safety cap, across {} row(s): {}{}. "
        "Their TY delivery watermark advanced so later items were not blocked (world#692)",
        total, tally.row_count, entries, tail);
}

std::optional<std::string> take_report(PotCapTally& tally) {
    if (tally.row_count == 0 && tally.overflow_caps == 0) return std::nullopt;
    std::string text = format(tally);
    // Cleared after formatting, so the next report covers only what is recorded from here on.
    tally = PotCapTally{};
    return text;
}

}  // namespace ks_logic::pot_cap_tally
