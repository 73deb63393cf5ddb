// Data packages from the server and the cache form of one game's tables.

#include "protocol_test_support.hpp"

#include "tessary_rs/cache.hpp"
#include "tessary_rs/protocol/data_package.hpp"
#include "tessary_rs/protocol/server_message.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace protocol_data_package_test {

using namespace tessary_rs::protocol;
using protocol_test::error_text;
using protocol_test::json;

// The records are read here from an already parsed JSON value, so the expected failures carry no
// line or column. The texts of the cache and frame readers further down are held to these same
// results.
TEST(ProtocolDataPackage, GameDataRecords) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Ids span exactly the signed 64-bit range: 9223372036854775807 and -9223372036854775808 read,
    // one more than the former is refused, and so is 1.0, although its value is whole. An unknown
    // member such as `version` is passed over, but a known one given twice fails. The array form
    // takes its fields by position and needs exactly three, with a different message for too few
    // than for too many.
    const Case cases[] = {
        {R"({"item_name_to_id":{},"location_name_to_id":{}})", "missing field `checksum`"},
        {R"({"item_name_to_id":{},"location_name_to_id":{},"checksum":"a","checksum":"b"})", "duplicate field `checksum`"},
        {R"({"item_name_to_id":{},"location_name_to_id":{},"checksum":"a","version":7})", "<ok>"},
        {R"({"item_name_to_id":{"a":9223372036854775807,"b":-9223372036854775808},"location_name_to_id":{},"checksum":"a"})", "<ok>"},
        {R"({"item_name_to_id":{"a":9223372036854775808},"location_name_to_id":{},"checksum":"a"})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"item_name_to_id":{"a":1.0},"location_name_to_id":{},"checksum":"a"})",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"item_name_to_id":{"a":"1"},"location_name_to_id":{},"checksum":"a"})", "invalid type: string \"1\", expected i64"},
        {R"({"item_name_to_id":[],"location_name_to_id":{},"checksum":"a"})", "invalid type: sequence, expected a map"},
        {R"({"item_name_to_id":{},"location_name_to_id":{},"checksum":1})", "invalid type: integer `1`, expected a string"},
        {R"([{},{}])", "invalid length 2, expected struct GameData with 3 elements"},
        {R"([{},{},"c"])", "<ok>"},
        {R"([{},{},"c",1])", "invalid length 4, expected 3 elements in sequence"},
        {"null", "invalid type: null, expected struct GameData"},
    };
    // A successful read yields `<ok>` from error_text, so good and bad inputs share one table and
    // one comparison.
    for (const auto& c : cases) EXPECT_EQ(error_text(read_game_data(json(c.text))), c.error) << c.text;

    // Inside a table a repeated name is not an error, unlike a repeated field of the record: the
    // later id replaces the earlier one, so "a":1 followed by "a":2 leaves 2.
    auto repeated = read_game_data(json(R"({"item_name_to_id":{"a":1,"a":2},"location_name_to_id":{"l":-5},"checksum":"c"})"));
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->item_name_to_id.at("a"), 2);
    EXPECT_EQ(repeated->location_name_to_id.at("l"), -5);
}

TEST(ProtocolDataPackage, DataPackageMessage) {
    // One game is written as an object and the other as an array, because both forms may stand
    // side by side in the same `games` map.
    auto frame = read_server_message_list(
        R"([{"cmd":"DataPackage","data":{"games":{"Kestrune":{"item_name_to_id":{"Sword":1},"location_name_to_id":{"Gate":-2},"checksum":"abc"},"Other":[{},{},"x"]}}}])");
    ASSERT_TRUE(frame) << frame.error().to_string();
    // std::get throws if the message was read as another kind, so this line also checks the
    // variant's alternative.
    const auto& games = std::get<DataPackage>((*frame)[0]).data.games;
    ASSERT_EQ(games.size(), 2u);
    EXPECT_EQ(games.at("Kestrune").item_name_to_id.at("Sword"), 1);
    EXPECT_EQ(games.at("Other").checksum, "x");
    EXPECT_EQ(error_text(read_data_package(json("[]"))), "invalid length 0, expected struct DataPackage with 1 element");
    EXPECT_EQ(error_text(read_data_package(json("5"))), "invalid type: integer `5`, expected struct DataPackage");
    EXPECT_EQ(error_text(read_data_package_object(json("[]"))),
              "invalid length 0, expected struct DataPackageObject with 1 element");
    // The empty game lacks all three fields; the failure names the first of them in field order,
    // and it comes out of the nested record unchanged.
    EXPECT_EQ(error_text(read_data_package_object(json(R"({"games":{"G":{}}})"))), "missing field `item_name_to_id`");
}

TEST(ProtocolDataPackage, CacheTextRoundTrips) {
    GameData data;
    // The quote forces the writer to escape the checksum. The tables below add raw UTF-8, a space
    // inside a name and both ends of the id range.
    data.checksum = "c\"1";
    data.item_name_to_id = {{"Sword", 1}, {"Shield \xC3\xA9", std::numeric_limits<std::int64_t>::max()}};
    data.location_name_to_id = {{"Gate", -2}, {"Low", std::numeric_limits<std::int64_t>::min()}};
    std::string text = tessary_rs::cache::write_game_data(data);
    // Both searches must land on the space inside the Shield name. Whitespace written earlier
    // would move the first one, and an é written as an escape would make the second find nothing.
    EXPECT_EQ(text.find_first_of(" \n"), text.find(" \xC3\xA9"));  // no whitespace but inside names
    // Only the two ends of the text are pinned, which fixes the order of the fields without
    // depending on the order in which a table lists its names.
    EXPECT_TRUE(text.ends_with(R"(,"checksum":"c\"1"})")) << text;
    EXPECT_EQ(text.find(R"({"item_name_to_id":{)"), 0u);
    auto back = tessary_rs::cache::read_game_data(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, data);

    // Names written with escapes: the reader decodes them into a buffer of its own that is gone by
    // the time the id arrives, so the name must have been copied before.
    auto escaped = tessary_rs::cache::read_game_data(
        R"({"checksum":"","location_name_to_id":{"\"L\u00e9\"":-7},"item_name_to_id":{"\u00e9":-1,"caf\u00e9 table \n":2}})");
    ASSERT_TRUE(escaped) << escaped.error().to_string();
    // The members also come in the reverse of the order the writer uses, so these lookups show
    // that a table is chosen by its key and not by its place.
    EXPECT_EQ(escaped->item_name_to_id.at("\xC3\xA9"), -1);
    EXPECT_EQ(escaped->item_name_to_id.at("caf\xC3\xA9 table \n"), 2);
    EXPECT_EQ(escaped->location_name_to_id.at("\"L\xC3\xA9\""), -7);

    // Empty members are written out too. They have to be, as the reader refuses a text without
    // `checksum` even when nothing else is wrong.
    EXPECT_EQ(tessary_rs::cache::write_game_data(GameData{}),
              R"({"item_name_to_id":{},"location_name_to_id":{},"checksum":""})");
    EXPECT_TRUE(tessary_rs::cache::read_game_data(text + "\n"));
    EXPECT_TRUE(tessary_rs::cache::read_game_data(" \t\r\n" + text + " \r\n"));
    auto second = tessary_rs::cache::read_game_data(text + "\n" + text);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "trailing characters");
    EXPECT_EQ(second.error().line, 2u);
    EXPECT_EQ(error_text(tessary_rs::cache::read_game_data("")), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(error_text(tessary_rs::cache::read_game_data("  \n")), "EOF while parsing a value at line 2 column 0");
    EXPECT_EQ(error_text(tessary_rs::cache::read_game_data(R"({"item_name_to_id":{},"location_name_to_id":{}})")),
              "missing field `checksum`");
}

// Frames and cache files of the usual shape are read straight into the tables; every other
// shape must come out exactly as the record readers give it from buffered values.
TEST(ProtocolDataPackage, TheDirectReadingAgreesWithTheRecordReaders) {
    const char* game_texts[] = {
        R"({"item_name_to_id":{"a":1,"b":-2},"location_name_to_id":{},"checksum":"c"})",
        R"({"checksum":"c","location_name_to_id":{"x":3},"item_name_to_id":{"a":1,"a":2}})",
        R"({"item_name_to_id":{"a\"q":1},"location_name_to_id":{},"checksum":"c","extra":[1]})",
        R"({"item_name_to_id":{},"location_name_to_id":{},"checksum":"c","checksum":"d"})",
        R"({"item_name_to_id":{"a":1},"location_name_to_id":{}})",
        R"({"item_name_to_id":{"a":"1"},"location_name_to_id":{},"checksum":"c"})",
        R"({"item_name_to_id":{"a":1.5},"location_name_to_id":{},"checksum":"c"})",
        R"({"item_name_to_id":{"a":18446744073709551615},"location_name_to_id":{},"checksum":"c"})",
        R"({"item_name_to_id":[],"location_name_to_id":{},"checksum":"c"})",
        R"([{"a":1},{},"c"])",
        R"({"item_name_to_id":{},"location_name_to_id":{},"checksum":null})",
    };
    for (const char* game : game_texts) {
        auto direct = tessary_rs::cache::read_game_data(game);
        auto buffered = read_game_data(json(game));
        // Both sides must agree on success before either is dereferenced, since only one of value
        // and error exists.
        ASSERT_EQ(direct.has_value(), buffered.has_value()) << game;
        if (direct) EXPECT_EQ(*direct, *buffered) << game;
        else EXPECT_EQ(direct.error().to_string(), buffered.error().to_string()) << game;

        // Four settings for each game: alone, twice under different names with `cmd` last,
        // followed by a second `data`, and twice under the same name. The last two make the reader
        // meet a repetition after it has already filled tables.
        for (std::string body : {std::string(R"({"cmd":"DataPackage","data":{"games":{"G":)") + game + "}}}",
                                 std::string(R"({"data":{"games":{"G":)") + game + R"(,"H":)" + game + R"(}},"cmd":"DataPackage"})",
                                 std::string(R"({"cmd":"DataPackage","data":{"games":{"G":)") + game + R"(}},"data":{"games":{}}})",
                                 std::string(R"({"cmd":"DataPackage","data":{"games":{"G":)") + game + R"(,"G":)" + game + "}}}"}) {
            auto framed = read_server_message_list("[" + body + "]");
            // The body still contains `cmd` here, which the record reader has to pass over like
            // any other unknown member.
            auto whole = read_data_package(json(body));
            ASSERT_EQ(framed.has_value(), whole.has_value()) << body;
            if (!framed) {
                // Only the messages are compared, because the frame reader adds a line and column
                // that a reading from a parsed value does not have.
                EXPECT_EQ(framed.error().message, whole.error().message) << body;
                continue;
            }
            ASSERT_EQ(framed->size(), 1u);
            EXPECT_EQ(std::get<DataPackage>((*framed)[0]).data.games, whole->data.games) << body;
        }
    }
}

}  // namespace protocol_data_package_test
