#pragma once
// Rows, headings and status texts of the tracker's "Boss sweeps" panel.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ks_logic::sweep_view {

// One flag-keyed group as the tracker sees it.
struct SweepBossRow {
    std::optional<std::string> region;
    std::optional<std::string> boss_name;
    std::uint64_t total = 0;
    std::uint64_t granted = 0;
    std::uint32_t trigger_flag = 0;
    bool reachable = false;
    bool fired = false;
};

struct SweepRegionBucket {
    std::optional<std::string> region_key;
    std::vector<std::pair<std::string, std::string>> lines;  // label, status
    friend bool operator==(const SweepRegionBucket&, const SweepRegionBucket&) = default;
};

// Buckets sorted by key (the absent key last) and the count of hidden locked groups.
std::pair<std::vector<SweepRegionBucket>, std::uint64_t> boss_rows(std::span<const SweepBossRow> rows, bool reveal);
std::string boss_row_status(const SweepBossRow& row);
std::string group_heading(const SweepRegionBucket& bucket);
std::string locked_groups_text(std::uint64_t hidden);
std::string summary_text(std::span<const SweepBossRow> rows);

}  // namespace ks_logic::sweep_view
