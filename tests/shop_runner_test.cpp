// Merchants in the headless runner, connected to the test server fixture: the talk-command
// detour sees the buy menu open before the game, the seed's shop row carries its check's flag,
// and buying the ware reports the check once.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace shop_runner_test {

// Tarn's location 9001 is sold by the merchant's row 100500; its check flag is 1040.
constexpr std::string_view kRoom = R"({
  "seed_name": "Shop Seed",
  "games": {"Kestrune": {"item_name_to_id": {"Herb": 7001}, "location_name_to_id": {"Shelf": 9001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune",
     "locations": {"9001": {"item": 7001, "player": 1, "flags": 0}},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "tyIdsToItemIds": {"7001": 1073742824},
                   "locationFlags": {"9001": 1040}, "shopRowFlags": {"100500": 1040},
                   "shopRunePrices": {"100501": 77}}}]
})";

TEST(ShopRunner, ABuyMenuIsSeenAndABoughtCheckWareIsReportedOnce) {
    auto room = fixture::parse_room(boost::json::parse(kRoom));
    ASSERT_TRUE(room.has_value()) << room.error();
    auto server = fixture::TestServer::start({.room = std::move(*room)});
    ASSERT_TRUE(server.has_value()) << server.error();
    ks_test::ClientDir dir("shop");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false,"esd":true}}}})",
                                           (*server)->url("ws")));
    // The client has written the seed's shop row (and its price and ware) and taken its baseline of
    // the flags set on connect before the player shops (a flag set before the baseline counts as
    // found before the client ran); the server's own line on the found item says the check has
    // reached it. The frames after it give a second report the time to show.
    dir.write("scenario.json", R"([
      {"do": "wait_for", "log": "Game system initialized."},
      {"do": "enter_world", "slot": 0},
      {"do": "wait_for", "log": "eventFlag_forStock 0 -> 1040"},
      {"do": "wait_for", "log": "shop-prices: read-back OK"},
      {"do": "wait_for", "log": "shop-sell: read-back OK"},
      {"do": "wait_for", "log": "flag-poll baseline: "},
      {"do": "set_runes", "runes": 10000},
      {"do": "open_shop", "first": 100500, "last": 100502, "talk": 3100},
      {"do": "talk", "talk": 3100, "command": 7, "args": [1, 2.5, "bye"]},
      {"do": "buy_ware", "row": 100500},
      {"do": "buy_ware", "row": 100500},
      {"do": "wait_for", "log": "esd: talk 3100 cmd 7 args"},
      {"do": "wait_for", "log": "Tarn found an item"},
      {"do": "wait_checked", "locations": [9001]},
      {"do": "wait", "frames": 300}
    ])");
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.count("ESD talk hook ACTIVE -- shop auto-hints armed on command 22"), 1u) << r.out;
    EXPECT_EQ(r.count("ESD command enumeration ACTIVE (via tyconfig probes.esd)"), 1u);
    EXPECT_EQ(r.count("esd: SHOP talk 3100 cmd 22 args [Int32(100500), Int32(100502)]"), 1u);
    EXPECT_EQ(r.count("esd: talk 3100 cmd 7 args [Int32(1), Float32(2.5), String(\"bye\")] (first sighting)"), 1u);
    EXPECT_EQ(r.count("runner: talk 3100 opened the buy menu over rows 100500..=100502 (host handled: true)"), 1u);
    EXPECT_EQ(r.count("shop-flags WRITE: row 100500 eventFlag_forStock 0 -> 1040"), 1u) << r.log;
    EXPECT_EQ(r.count("shop-prices: read-back OK -- 1 row(s) hold the rolled price"), 1u);
    EXPECT_EQ(r.count("runner: buy x1 from shop row 100500: bought;"), 1u) << r.out;
    EXPECT_EQ(r.count("runner: buy x1 from shop row 100500: sold out;"), 1u);
    std::size_t checks = 0;
    (*server)->inspect_room([&](const fixture::Room& room_state) { checks = room_state.checked_locations(1).size(); });
    EXPECT_EQ(checks, 1u);
    std::size_t reports = 0;
    for (const auto& cmd : (*server)->commands()) reports += cmd == "LocationChecks";
    EXPECT_EQ(reports, 1u);
}

// Room A rerolls the infinite-stock row 100650 to goods 2919 at 400 runes; room B has no reroll.
std::string reroll_room(std::string_view seed, bool reroll) {
    std::string stock = reroll ? R"(, "shopInfiniteStock": {"100650": [2919, 3, 400]})" : "";
    return fmt::format(R"({{
  "seed_name": "{}",
  "games": {{"Kestrune": {{"item_name_to_id": {{"Herb": 7001}}, "location_name_to_id": {{"Shelf": 9001}}}}}},
  "players": [
    {{"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune",
     "locations": {{"9001": {{"item": 7001, "player": 1, "flags": 0}}}},
     "slot_data": {{"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {{}},
                   "tyIdsToItemIds": {{"7001": 1073742824}}, "locationFlags": {{"9001": 1040}}{}}}}}]
}})",
                       seed, stock);
}

TEST(ShopRunner, AnotherRoomSellsTheGamesOwnWareAndNotThePreviousRoomsRoll) {
    auto start = [](std::string text) {
        auto room = fixture::parse_room(boost::json::parse(text));
        EXPECT_TRUE(room.has_value()) << room.error();
        auto server = fixture::TestServer::start({.room = std::move(*room)});
        EXPECT_TRUE(server.has_value()) << server.error();
        return std::move(*server);
    };
    auto room_a = start(reroll_room("Reroll Seed", true));
    auto room_b = start(reroll_room("Plain Seed", false));
    ks_test::ClientDir dir("shop-reroll");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           room_a->url("ws")));
    // Room A's roll is in the shop before the first purchase. The player switches to room B while
    // in the world; once B's slot data is applied the same ware is bought again. The game reads no
    // table again meanwhile (no load screen, no reload).
    dir.write("scenario.json", fmt::format(R"([
      {{"do": "wait_for", "log": "Game system initialized."}},
      {{"do": "shop_rows", "rows": [{{"row": 100650, "equip": 2900, "price": 100, "quantity": -1, "type": 3}}]}},
      {{"do": "enter_world", "slot": 0}},
      {{"do": "wait_for", "log": "shop-stock: rerolled 1 infinite-stock slot"}},
      {{"do": "set_runes", "runes": 10000}},
      {{"do": "buy_ware", "row": 100650}},
      {{"do": "edit_config", "url": "{}"}},
      {{"do": "wait_for", "log": "(previous Reroll Seed"}},
      {{"do": "wait_for", "log": "flag-poll table: ", "count": 2}},
      {{"do": "set_runes", "runes": 10000}},
      {{"do": "buy_ware", "row": 100650}}
    ])",
                                           room_b->url("ws")));
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    ASSERT_EQ(r.count("SEED CHANGED"), 1u) << r.out;
    // Room A's roll: once, at its price; room B's shop sells the game's own ware at its own price.
    EXPECT_EQ(r.count("shop-stock: row 100650 -> goods 2919 @400"), 1u) << r.out;
    EXPECT_EQ(r.count("shop rows: 1 row(s) of the previous seed put back as the game had them (0 absent)"), 1u);
    EXPECT_EQ(r.count("runner: buy x1 from shop row 100650: bought; 9600 runes left"), 1u) << r.out;
    EXPECT_EQ(r.count("runner: buy x1 from shop row 100650: bought; 9900 runes left"), 1u) << r.out;
}

}  // namespace shop_runner_test
