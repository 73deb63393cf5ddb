/*
 * Prepares the text of a boss sweep list: rows grouped by region, a status for each row, headings
 * and a summary. Finished rows are left out of the groups, and unreachable ones are either counted
 * as hidden or, with `reveal`, gathered under one locked heading. The summary works on all the
 * rows it is given, finished and locked ones too.
 */
#include "ks_logic/checks/sweep_view.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ks_logic::sweep_view {

namespace {

// Reaching the total is not enough: the row must also have fired.
bool done(const SweepBossRow& row) { return row.fired && row.granted >= row.total; }
// The subtraction is unsigned, so 5 granted of 3 would wrap to a huge number without this test.
std::uint64_t owed(const SweepBossRow& row) { return row.granted >= row.total ? 0 : row.total - row.granted; }

}  // namespace

std::pair<std::vector<SweepRegionBucket>, std::uint64_t> boss_rows(std::span<const SweepBossRow> rows, bool reveal) {
    std::vector<SweepRegionBucket> buckets;
    std::uint64_t hidden = 0;
    for (const auto& row : rows) {
        if (done(row)) continue;
        if (!row.reachable && !reveal) {
            ++hidden;
            continue;
        }
        std::optional<std::string> key = row.reachable ? row.region : std::optional<std::string>("Locked region");
        // Reachable rows without a region have an empty key and so share one bucket.
        auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.region_key == key; });
        if (it == buckets.end()) it = buckets.insert(buckets.end(), SweepRegionBucket{key, {}});
        const std::string_view boss = row.boss_name ? std::string_view(*row.boss_name) : "unidentified boss";
        std::string label = row.fired
                                ? fmt::format("{} -- {}/{} checks [flag {}]", boss, row.granted, row.total, row.trigger_flag)
                                : fmt::format("{} -- checks hidden until fired [flag {}]", boss, row.trigger_flag);
        it->lines.emplace_back(std::move(label), boss_row_status(row));
    }
    std::stable_sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) {
        // Buckets without a region go last; "Locked region" is sorted by its text like any other
        // name.
        if (!a.region_key || !b.region_key) return a.region_key.has_value() && !b.region_key.has_value();
        return *a.region_key < *b.region_key;
    });
    return {std::move(buckets), hidden};
}

std::string boss_row_status(const SweepBossRow& row) {
    if (done(row)) return "done";
    // Cannot wrap: a fired row that is not done has granted below total, as 3 of 5 leaves 2.
    if (row.fired && row.reachable) return fmt::format("fired -- {} still owed", row.total - row.granted);
    if (!row.fired && row.reachable) return "waiting on the boss";
    return "region still locked -- you cannot reach this boss yet";
}

std::string group_heading(const SweepRegionBucket& bucket) {
    return fmt::format("{} -- {} group(s)", bucket.region_key ? *bucket.region_key : std::string("Unplaced"),
                       bucket.lines.size());
}

std::string locked_groups_text(std::uint64_t hidden) {
    return fmt::format("{} locked group(s) -- hidden until you can reach them", hidden);
}

std::string summary_text(std::span<const SweepBossRow> rows) {
    std::uint64_t behind = 0;
    std::uint64_t total = 0;
    for (const auto& row : rows) {
        // Rows at 3 of 5 and 6 of 4 give 2 behind out of 9, as a surplus in one does not offset
        // another.
        behind += owed(row);
        total += row.total;
    }
    return fmt::format("Boss sweeps -- {} group(s), {} of {} check(s) still behind a boss", rows.size(), behind, total);
}

}  // namespace ks_logic::sweep_view
