#pragma once
// Fog walls make a locked region visibly closed: at places the seed lists on a locked region's
// border, a wall asset is spawned into the host's world geometry while the region's open flag is
// off. A debug capture logs the player's map block and position at every block change, which is
// how wall positions are collected.
//
// Log target: "kestrune_tessary::fogwall".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace kestrune_tessary::fogwall {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::fogwall";
inline constexpr std::string_view kDefaultAsset = "AEG099_052";
inline constexpr std::string_view kDefaultLabel = "fogwall";
// The first in-world tick of a capture always logs: no block has this id.
inline constexpr std::uint32_t kNoCapturedBlock = 0x80000000u;

struct FogWall {
    std::string label{kDefaultLabel};
    std::string asset{kDefaultAsset};
    std::optional<std::uint32_t> block;
    std::optional<std::array<float, 3>> position;
    std::uint32_t open_flag = 0;
    std::array<float, 3> rotation{0, 0, 0};
    std::array<float, 3> scale{1, 1, 1};
    bool drawn = false;

    // A wall with both a block and a position can be drawn; the others await a transform.
    bool placed() const { return block && position; }
};

struct FogWallConfig {
    std::vector<FogWall> walls;
    bool debug_capture = false;
    std::uint32_t last_captured_block = kNoCapturedBlock;
};

// Reads "fogWalls" and "fogWallDebug" of the slot data and logs the count line.
FogWallConfig configure(const boost::json::value& slot);
// One wall element; nothing without a valid "openFlag".
std::optional<FogWall> read_wall(const boost::json::value& element);

// One step while the configuration is held: the capture line, and each placed wall spawned once
// per load of its block while its region stays locked.
void tick(FogWallConfig& config);

}  // namespace kestrune_tessary::fogwall
