// The static shop lineup flag table ("shoplineup_flags.json"): ShopLineupParam row -> stock flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <fstream>
#include <utility>
#include <string>

#include "kestrune_tessary/core/slot_data.hpp"
#include "ks_test/temp_dir.hpp"

namespace shoplineup_flags_test {

using Table = kestrune_tessary::slot_data::ShoplineupFlags;

// Round-trips the text through a real file, since the reader takes a path. Binary mode keeps
// newlines and NULs as given, and the unnamed stream is closed at the end of its statement, before
// the file is read.
std::expected<Table, std::string> read_text(const std::string& text) {
    ks_test::TempDir dir("ks-shoplineup");
    const auto path = dir.path() / "shoplineup_flags.json";
    std::ofstream(path, std::ios::binary) << text;
    return kestrune_tessary::slot_data::read_shoplineup_flags(path);
}

TEST(ShoplineupFlags, ValidMembersAreKeptAndEveryOtherOneSkipped) {
    // Keys and values are treated differently beyond 32 bits: the key 4294967296 is skipped, while
    // the value 4294967297 is cut to its low 32 bits and kept as 1.
    const std::string text = R"({"100500": 150080, "+100501": 150090, "100502": 4294967297,
        "": 1, "+": 2, "-100503": 3, "100504x": 4, "4294967296": 5, "4294967295": 6,
        "100505": 0, "100506": -7, "100507": 1.5, "100508": "150100", "100509": null})";
    EXPECT_EQ(read_text(text), (Table{{100500, 150080}, {100501, 150090}, {100502, 1}, {4294967295u, 6}}));
}

TEST(ShoplineupFlags, TrailingNulsAndBlanksAreIgnored) {
    // The explicit length of 18 carries the three NULs into the string; without it the text would
    // end at the first one.
    EXPECT_EQ(read_text(std::string("{\"100500\": 7}\n \0\0\0", 18)), (Table{{100500, 7}}));
}

// Anything else cannot be the table, and says why.
TEST(ShoplineupFlags, AnythingElseIsRefusedWithItsFault) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "not JSON: "},           {"{", "not JSON: "},
        {"[1, 2]", "not a JSON object"}, {"17", "not a JSON object"},
        {"{\"100500\": 7} {}", "not JSON: "}, {"\xff\xfe{}", "not UTF-8 text"},
    };
    // Only the start of the message is compared, because the text after "not JSON: " is the
    // parser's own detail.
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        const auto read = read_text(text);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(why)) << read.error();
    }
    const auto missing = kestrune_tessary::slot_data::read_shoplineup_flags("/nonexistent/shoplineup_flags.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "it could not be opened");
}

}  // namespace shoplineup_flags_test
