#pragma once
// The bingo progress that the save-state file carries per save: the squares earned for good and
// the item acquisitions credited to the board, with their JSON values both ways. A stored value
// that does not read whole is refused whole, so the caller never sees half a ledger.

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>

namespace ks_logic::bingo {

// Item counts keyed by full host item id.
using CountMap = std::map<std::uint32_t, std::uint32_t>;

// The item acquisitions one save has credited to the board.
struct Acquisitions {
    CountMap initial;                 // baseline counts taken when tracking began
    CountMap native;                  // counts credited from pickups in the world
    CountMap remote;                  // counts credited from received items
    std::set<std::int64_t> receipts;  // receive indexes already credited (each counts once)
    bool initialized = false;         // the baseline has been taken

    bool operator==(const Acquisitions&) const = default;
};

// Keyed by the bingo save key ("{board}:{save slot}"); std::string orders by bytes.
using EarnedMap = std::map<std::string, std::set<std::int64_t>>;
using AcquiredMap = std::map<std::string, Acquisitions>;

// Why a stored value did not read; the text alone, as it would be shown.
struct ReadFailure {
    std::string text;

    bool operator==(const ReadFailure&) const = default;
};

std::string to_string(const ReadFailure& failure);

// The ledger rules. Every rule works on base ids, does nothing before the baseline is taken, and
// saturates its additions at the top of the 32-bit range.

// Takes `held` (base id -> count now held) as the baseline unless one was taken already.
void ensure_initialized(Acquisitions& ledger, const CountMap& held);
// A pickup: in count mode the gain over the baseline (never lowered later), else one for an item
// not held at the baseline.
void record_native_acquisition(Acquisitions& ledger, std::uint32_t item, std::uint32_t held_now, bool count_mode);
// A received item, credited once per receive index; a negative index widens the baseline instead.
void record_remote_acquisition(Acquisitions& ledger, std::int64_t index, std::uint32_t item, std::uint32_t before,
                               std::uint32_t after);
// A grant without a receive index counts as one acquisition at most.
void record_unindexed_grant(Acquisitions& ledger, std::uint32_t item, std::uint32_t before, std::uint32_t after);
// The larger of the native and the remote credit of the item's base id.
std::uint32_t acquired_count(const Acquisitions& ledger, std::uint32_t item);

boost::json::value earned_map_to_value(const EarnedMap& earned);
boost::json::value acquisitions_map_to_value(const AcquiredMap& acquired);

std::expected<EarnedMap, ReadFailure> earned_map_from_value(boost::json::value value);
std::expected<AcquiredMap, ReadFailure> acquisitions_map_from_value(boost::json::value value);

}  // namespace ks_logic::bingo

template <>
struct fmt::formatter<ks_logic::bingo::ReadFailure> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ks_logic::bingo::ReadFailure& failure, Ctx& ctx) const {
        const std::string text = ks_logic::bingo::to_string(failure);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
