// The static shop lineup flag table ("shoplineup_flags.json"): ShopLineupParam row -> stock flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kestrune_tessary/core/slot_data.hpp"
#include "ks_test/temp_dir.hpp"

namespace shoplineup_flags_test {

using Table = kestrune_tessary::slot_data::ShoplineupFlags;

Table read_text(const std::string& text) {
    ks_test::TempDir dir("ks-shoplineup");
    const auto path = dir.path() / "shoplineup_flags.json";
    std::ofstream(path, std::ios::binary) << text;
    return kestrune_tessary::slot_data::read_shoplineup_flags(path);
}

TEST(ShoplineupFlags, ValidMembersAreKeptAndEveryOtherOneSkipped) {
    const std::string text = R"({"100500": 150080, "+100501": 150090, "100502": 4294967297,
        "": 1, "+": 2, "-100503": 3, "100504x": 4, "4294967296": 5, "4294967295": 6,
        "100505": 0, "100506": -7, "100507": 1.5, "100508": "150100", "100509": null})";
    EXPECT_EQ(read_text(text), (Table{{100500, 150080}, {100501, 150090}, {100502, 1}, {4294967295u, 6}}));
}

TEST(ShoplineupFlags, TrailingNulsAndBlanksAreIgnored) {
    EXPECT_EQ(read_text(std::string("{\"100500\": 7}\n \0\0\0", 18)), (Table{{100500, 7}}));
}

TEST(ShoplineupFlags, AnythingElseIsAnEmptyTable) {
    for (const std::string text : {"", "{", "[1, 2]", "17", "{\"100500\": 7} {}", "\xff\xfe{}"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(read_text(text).empty());
    }
    EXPECT_TRUE(kestrune_tessary::slot_data::read_shoplineup_flags("/nonexistent/shoplineup_flags.json").empty());
}

}  // namespace shoplineup_flags_test
