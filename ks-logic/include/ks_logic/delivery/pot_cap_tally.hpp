#pragma once
// The tally of grants suppressed at the permanent safety cap of a few special goods: one row per
// goods (at most eight, in the order they first appeared) and a count of suppressions that found
// no free row. The item grant fills it; the world edge takes one summary line out of it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ks_logic::pot_cap_tally {

inline constexpr std::size_t kMaxRows = 8;

struct Row {
    std::int64_t quantity = 0;  // suppressed items, saturating
    std::uint32_t goods = 0;    // full item id
    std::uint32_t caps = 0;     // suppressed grants, saturating
    friend bool operator==(const Row&, const Row&) = default;
};

struct PotCapTally {
    std::array<Row, kMaxRows> rows{};
    std::uint64_t row_count = 0;
    std::uint32_t overflow_caps = 0;
    friend bool operator==(const PotCapTally&, const PotCapTally&) = default;
};

// Records a grant of `requested` items of `goods` of which only `allowed` went through.
void record(PotCapTally& tally, std::uint32_t goods, std::int32_t requested, std::int32_t allowed);

// The summary text of the tally.
std::string format(const PotCapTally& tally);

// The summary, after which the tally is empty again; nothing when it holds nothing.
std::optional<std::string> take_report(PotCapTally& tally);

}  // namespace ks_logic::pot_cap_tally
