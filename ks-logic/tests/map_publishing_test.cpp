#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ks_logic/overlay/map_checks.hpp"
#include "ks_logic/overlay/map_colors.hpp"

namespace map_publishing_test {

using ks_logic::map_colors::LocationNameRow;
using ks_logic::map_colors::LotRow;
using ks_logic::map_colors::MapEntry;

const std::vector<LocationNameRow> kNames = {{10, "A"}, {11, "B"}, {12, "C"}, {13, "D"}, {14, "E"}};

TEST(LotStyles, Table) {
    const std::unordered_map<std::int64_t, std::string> own = {{10, "A"}, {11, "B"}, {12, "C"}, {13, "Other"}, {14, "E"}};
    const std::vector<LotRow> lots = {
        {1, 100, 0, 0, 10},  // hinted -> yellow
        {1, 200, 0, 0, 10},  // mixed: hinted and target
        {1, 200, 0, 0, 11},
        {1, 300, 0, 0, 13},  // name mismatch: never coloured
        {2, 100, 0, 0, 12},  // checked and hinted: nothing
        {2, 150, 0, 0, 11},  // target -> orange, repeated location counted once
        {2, 150, 0, 0, 11},
        {2, 160, 0, 0, 99},  // no own location
        {3, 1, 0, 0, 11},    // not an item-lot table
        {1, 0, 0, 0, 11},    // row 0
    };
    const ks_logic::map_colors::IdSet checked = {12}, hinted = {10, 12}, targets = {11};
    const auto colourable = ks_logic::map_colors::colourable_lots(lots, kNames, own);
    EXPECT_EQ(ks_logic::map_colors::lot_styles(colourable, checked, hinted, targets),
              (std::vector<MapEntry>{{1, 100, 2}, {2, 150, 1}}));
    EXPECT_TRUE(ks_logic::map_colors::lot_styles(colourable, checked, {}, {}).empty());
    EXPECT_TRUE(ks_logic::map_colors::colourable_lots({}, kNames, own).empty());
}

TEST(FlagGroupStates, BitsPerMemberKind) {
    const ks_logic::map_checks::FlagGroups groups = {
        {500, {1}},      // target in logic
        {400, {2}},      // target only
        {300, {3}},      // in logic only
        {200, {4, 99}},  // neither; 99 is not a member
        {100, {99}},     // no member: no entry
        {0, {1}},        // flag 0: no entry
    };
    const ks_logic::map_checks::IdSet members = {1, 2, 3, 4}, targets = {1, 2}, logic = {1, 3};
    EXPECT_EQ(ks_logic::map_checks::flag_group_states(groups, members, targets, logic),
              (std::vector<MapEntry>{{3, 200, 1}, {3, 300, 5}, {3, 400, 3}, {3, 500, 15}}));
    const std::unordered_set<std::uint32_t> skip = {500, 200};
    EXPECT_EQ(ks_logic::map_checks::flag_group_states(groups, members, targets, logic, &skip),
              (std::vector<MapEntry>{{3, 300, 5}, {3, 400, 3}}));
}

TEST(LotStates, OrPerFlagAndPerLot) {
    const std::unordered_map<std::int64_t, std::uint32_t> location_flags = {{1, 70}, {2, 70}, {3, 80}, {4, 90}, {5, 0}};
    const std::vector<LotRow> lots = {{1, 10, 70, 0, 1}, {1, 10, 80, 0, 3}, {1, 20, 90, 0, 4}, {2, 5, 80, 0, 3}};
    // 1: target in logic (15); 2: plain (1); 3: in logic (5); 4 checked.
    const ks_logic::map_checks::IdSet unchecked = {1, 2, 3, 5}, targets = {1}, logic = {1, 3};
    EXPECT_EQ(ks_logic::map_checks::lot_states(location_flags, lots, unchecked, targets, logic),
              (std::vector<MapEntry>{{1, 10, 15}, {2, 5, 5}}));
}

}  // namespace map_publishing_test
