#pragma once
// The opt-in tincture probe: finds where the host keeps the flask's two tear slots and which other
// words of the player's data move with them, by comparing snapshots of the player game data every
// 500 ms and searching three memory windows for the values of the tears the player holds.
// Read-only.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "ks_base/clock.hpp"

namespace kestrune_tessary::tincture_probe {

inline constexpr std::uint64_t kSlotA = 1684;
inline constexpr std::uint64_t kSlotB = 1688;
inline constexpr std::uint64_t kEquipGameData = 688;
inline constexpr std::size_t kSnapshotWords = 698;
inline constexpr std::uint32_t kCalibrationPoint = 20;
inline constexpr std::size_t kMaxReported = 64;

enum class TearKind : std::uint8_t { FullId = 0, Row = 1, Handle = 2 };

struct TearEntry {
    std::uint32_t row = 0;
    TearKind kind = TearKind::FullId;
};

// A value found in memory -> the tear it stands for.
using TearCatalog = std::map<std::uint32_t, TearEntry>;

// Once per core tick, on the session's clock; does nothing unless KS_TINCTURE_PROBE is "1", "on"
// or "true".
void scan(const ks_base::Clock& clock);

// The text of a place and the value found there.
std::string describe_slot(const TearCatalog& catalog, std::string_view window, std::uint64_t offset, std::uint32_t value);

namespace test_support {
// Back to the state of a new process.
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::tincture_probe
