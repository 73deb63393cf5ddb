#pragma once
// The expansion blessing the seed drives ("/options/global_lothewood_blessing"): once a second
// the level the player is owed (from fragments received, the region's floor, or both) raises the
// host's own blessing byte, and in the fragment modes a spare SpEffect row (the clone row) tops
// the player up from the host's active rung to the owed one at once.
//
// Log target: "kestrune_tessary::lothe_blessing" (the host-byte line: "kestrune_tessary::upgrades").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune_tessary::lothe_blessing {

inline constexpr std::uint32_t kCloneRow = 20012081;
// Fields of the rows.
inline constexpr std::size_t kLadderBase = 860;       // GameSystemCommonParam row 0, i32
inline constexpr std::size_t kRungAttack = 672;       // SpEffectParam, f32
inline constexpr std::size_t kAttackFirst = 652;      // ten f32
inline constexpr std::size_t kCutFirst = 28;          // seven f32
inline constexpr std::size_t kCutLast = 464;          // one more f32
inline constexpr std::size_t kDuration = 8;           // f32

// The fragments received so far (at least 0), once per history pass.
void tick(std::uint32_t fragments);

struct FloorRow {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    std::int32_t level = 0;
};

// At every connect: the seed's cap setting ("lotheBlessingCap"); the last synced pair and the last
// announced level are forgotten.
void configure(std::int32_t cap);
// The region floors (the slot-data application through `upgrades::configure_global_blessing`).
void set_floor_rows(std::vector<FloorRow> rows);
// At every world entry: the clone row is synced again.
void reset_synced_pair();

// The once-a-second step; the toast of a change of the owed level.
std::optional<std::string> tick();
// Writes the clone row for `target` over the `active` host rung; false when it cannot.
bool sync_row(std::int32_t base, std::int32_t target, std::int32_t active);

// Every piece of module state back to a fresh process (test support).
void reset_for_test();

namespace test_support {
// The count the last pass handed over.
std::uint32_t last_fragments();
}  // namespace test_support

}  // namespace kestrune_tessary::lothe_blessing
