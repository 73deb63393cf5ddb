// Game indexes, the built-in game, name lookups with placeholders, and the naming of received
// and scouted items.

#include "client_test_support.hpp"

#include "tessary_rs/data/game.hpp"

#include "ks_base/log.hpp"

#include <gtest/gtest.h>

namespace game_data_test {

using namespace client_test;
namespace game = tessary_rs::data::game;

// Checks how ids become names at two levels. The GameIndex tests query a single index directly:
// kestrune() builds one from a package, where a missing id can be refused, while unknown() has no
// tables, so its ids get placeholders. The Resolve tests then combine indexes with players, mostly
// through the Connected room, where the slot in an item decides whose game names it. Log captures
// separate lookups that warn from those that stay quiet.
game::GameIndex kestrune() { return game::index_game_data(intern("Kestrune"), kestrune_data()); }
game::GameIndex unknown() { return game::GameIndex{intern("Elsewhere"), std::nullopt}; }

TEST(GameIndex, IndexesEveryEntryUnderItsIdAndName) {
    auto g = kestrune();
    ASSERT_TRUE(g.known());
    // The tables are optional, so the ASSERT above must end the test before this dereference when
    // the game is unknown.
    const auto& t = *g.tables;
    EXPECT_EQ(t.item_count(), 2u);
    EXPECT_EQ(t.location_count(), 4u);
    const auto data = kestrune_data();
    for (const auto& [name, id] : data.item_name_to_id) {
        EXPECT_EQ(t.item_name(id), name);
        EXPECT_EQ(t.item_id(name), id);
    }
    for (const auto& [name, id] : data.location_name_to_id) {
        EXPECT_EQ(t.location_name(id), name);
        EXPECT_EQ(t.location_id(name), id);
        EXPECT_TRUE(t.has_location(id));
    }
    EXPECT_EQ(game::item_name(g, 7001).name, "Lantern");
    EXPECT_EQ(game::item_name(g, 7001).game, "Kestrune");
    EXPECT_EQ(game::location_by_name(g, intern("Cellar"))->id, 9003);
    EXPECT_EQ(game::item_by_name(g, intern("Key"))->id, 7002);
    EXPECT_FALSE(game::item_by_name(g, intern("Nothing")).has_value());
}

// A package may give one id to several names: each name finds it, and the id is named by the
// name given last. Ids are found in any order, and around the extremes of the id range.
TEST(GameIndex, NamesThatShareAnIdAndIdsInAnyOrder) {
    tessary_rs::protocol::GameData data;
    // Torch and Old Torch share id 5. The two extreme ids would break an ordering that subtracts
    // one id from another, since the difference overflows.
    data.item_name_to_id = {{"Torch", 5}, {"Max", INT64_MAX}, {"Old Torch", 5}, {"Min", INT64_MIN}, {"Zero", 0}};
    data.location_name_to_id = {{"Gate", 3}, {"Well", -7}};
    auto g = game::index_game_data(intern("Kestrune"), std::move(data));
    EXPECT_EQ(game::item_name(g, 5).name, "Old Torch");
    EXPECT_EQ(game::item_by_name(g, intern("Torch"))->id, 5);
    EXPECT_EQ(game::item_by_name(g, intern("Old Torch"))->id, 5);
    EXPECT_EQ(game::item_name(g, INT64_MAX).name, "Max");
    EXPECT_EQ(game::item_name(g, INT64_MIN).name, "Min");
    EXPECT_EQ(game::item_name(g, 0).name, "Zero");
    // 4 and 6 are the direct neighbours of the stored 5, so a search that settles for the nearest
    // entry would be caught here. The location check on -6, next to -7, does the same for negative
    // ids.
    EXPECT_FALSE(game::item_name_or_placeholder(g, 4).has_value());
    EXPECT_FALSE(game::item_name_or_placeholder(g, 6).has_value());
    EXPECT_EQ(game::location_name(g, -7).name, "Well");
    EXPECT_FALSE(game::require_location(g, -6).has_value());
}

TEST(GameIndex, IndexingAPackageReplacesAGameOfTheSameName) {
    game::GameMap games;
    // The map already holds Kestrune without tables. A plain emplace of the new index would keep
    // this entry and leave known() false; the final size of 2 is the replaced Kestrune plus
    // Lanternfall.
    games.emplace(intern("Kestrune"), unknown());
    game::index_data_package(both_packages(), games);
    EXPECT_EQ(games.size(), 2u);
    EXPECT_TRUE(games.at(intern("Kestrune")).known());
    EXPECT_EQ(games.at(intern("Kestrune")).name, "Kestrune");
}

TEST(GameIndex, MissingIdInAKnownGame) {
    auto g = kestrune();
    ks_base::log::Capture capture;

    // In a known game these lookups report a missing id to the caller through an empty result or
    // an error, so they must not log as well. The capture is checked for emptiness before the
    // warning lookups below run.
    EXPECT_FALSE(game::item_name_or_placeholder(g, 42).has_value());
    EXPECT_FALSE(game::location_name_or_placeholder(g, 42).has_value());
    EXPECT_EQ(error::to_string(game::item_name_in(g, 42).error()), "item 42 is missing Kestrune's data package");
    EXPECT_EQ(error::to_string(game::location_name_in(g, -5).error()),
              "location -5 is missing Kestrune's data package");
    EXPECT_FALSE(game::require_location(g, 42).has_value());
    EXPECT_TRUE(game::require_location(g, 9001).has_value());
    EXPECT_TRUE(capture.lines().empty());

    // item_name and location_name return a name even for a missing id: the placeholder keeps the
    // id, and each of the two calls logs one warning.
    auto item = game::item_name(g, 42);
    EXPECT_EQ(item.name, "<item #42>");
    EXPECT_EQ(item.game, "Kestrune");
    EXPECT_EQ(item.id, 42);
    EXPECT_EQ(game::location_name(g, -5).name, "<location #-5>");

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, ks_base::log::Level::Warn);
    EXPECT_EQ(lines[0].target, "tessary_rs::data::game");
    EXPECT_EQ(lines[0].message,
              "item 42 is missing Kestrune's data package; using a placeholder name. The id is preserved, so "
              "delivery is unaffected.");
    EXPECT_EQ(lines[1].message,
              "location -5 is missing Kestrune's data package; using a placeholder name. The id is preserved, "
              "so delivery is unaffected.");
}

TEST(GameIndex, UnknownGameNamesEveryIdByAPlaceholderWithoutWarning) {
    auto g = unknown();
    ks_base::log::Capture capture;
    EXPECT_EQ(game::item_name_or_placeholder(g, 3)->name, "<item #3>");
    EXPECT_EQ(game::location_name_or_placeholder(g, 4)->name, "<location #4>");
    EXPECT_EQ(game::item_name_in(g, 5)->name, "<item #5>");
    EXPECT_EQ(game::location_name_in(g, 6)->game, "Elsewhere");
    // Without tables there is nothing to show that a location is absent, so an arbitrary id is
    // accepted, whereas the known Kestrune refuses 42.
    EXPECT_TRUE(game::require_location(g, 123456).has_value());
    EXPECT_EQ(game::item_name(g, 7).name, "<item #7>");
    EXPECT_EQ(game::location_name(g, 8).name, "<location #8>");
    EXPECT_TRUE(capture.lines().empty());
}

TEST(GameIndex, BuiltInGameHasTheFrameworksTwoLocations) {
    const auto& b = game::builtin_game_data();
    EXPECT_EQ(b.name, "Tessary");
    ASSERT_TRUE(b.known());
    EXPECT_TRUE(b.tables->item_count() == 0);
    EXPECT_EQ(game::location_name(b, -1).name, "Cheat Console");
    EXPECT_EQ(game::location_name(b, -2).name, "Server");
    EXPECT_EQ(game::location_name(b, -2).game, "Tessary");
    EXPECT_EQ(game::init_server_name(), game::location_name(b, -2));
    // Both calls must yield the same object, not equal copies.
    EXPECT_EQ(&game::builtin_game_data(), &b);
}

TEST(ResolveItemNames, SpecialLocationsIgnoreTheFindersGame) {
    auto g = kestrune();
    auto p = std::make_shared<client::PlayerRecord>();
    ks_base::log::Capture capture;
    // The first element spells out its pair type so that the loop's list type can be deduced; the
    // second can then be a bare brace. Kestrune has neither -1 nor -2, so looking them up there
    // would give a placeholder and a warning, which the empty log rules out.
    for (auto [id, name] : {std::pair<std::int64_t, std::string_view>{-1, "Cheat Console"}, {-2, "Server"}}) {
        auto item = game::resolve_item_names(protocol::NetworkItem{7001, id, 1, 3}, p, p, g, g);
        EXPECT_EQ(item.location.name, name);
        EXPECT_EQ(item.location.game, "Tessary");
        EXPECT_EQ(item.item.name, "Lantern");
        EXPECT_EQ(item.flags, 3);
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ResolveReceivedItems, NamesFinderLocationsInTheFindersGame) {
    Connected c;
    // Fields are item, location, player and flags, and for received items the player is the
    // finder. The second entry thus reads 6001 in Wren's Lanternfall (Crate), but 7002 in the
    // receiver Tarn's Kestrune (Key). Indexes count up from the 10 passed in, giving 10, 11 and
    // 12.
    std::vector<protocol::NetworkItem> items{{7001, 9001, 1, 0}, {7002, 6001, 2, 1}, {7001, -2, 0, 0}};
    auto r = client::resolve_received_items(c.client, items, 10);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].index, 10u);
    EXPECT_EQ((*r)[2].index, 12u);
    EXPECT_EQ((*r)[1].item.location.name, "Crate");
    EXPECT_EQ((*r)[1].item.sender->alias, "Wren");
    EXPECT_EQ((*r)[1].item.receiver->alias, "Tarn");
    EXPECT_EQ((*r)[1].item.item.name, "Key");
    // Slot 0 is the server player, whose game is the built-in one.
    EXPECT_EQ((*r)[2].item.location.name, "Server");
}

TEST(ResolveReceivedItems, AnUnknownFinderFailsTheWholeMessage) {
    Connected c;
    // The first item would resolve by itself, but slot 7 has no player, so the call returns an
    // error and no partial list.
    std::vector<protocol::NetworkItem> items{{7001, 9001, 1, 0}, {7001, 9001, 7, 0}};
    auto r = client::resolve_received_items(c.client, items, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error::to_string(r.error()),
              "Tessary server violated the expected protocol: missing player on slot 7, team 0");
}

TEST(ResolveScoutedItems, NamesTheItemInTheReceiversGame) {
    Connected c;
    // For scouted items the player field is the receiver, the reverse of received items: slot 2
    // makes 5001 an item of Wren's Lanternfall, while location 9002 belongs to Tarn's own
    // Kestrune.
    auto r = client::resolve_scouted_items(c.client, {{5001, 9002, 2, 1}});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].item.name, "Oil");
    EXPECT_EQ((*r)[0].location.name, "Altar");
    EXPECT_EQ((*r)[0].sender->alias, "Tarn");
    EXPECT_EQ((*r)[0].receiver->alias, "Wren");
    EXPECT_EQ(client::fmt_located_item((*r)[0]), "item 5001 (Oil) at location 9002 (Altar) from Tarn for Wren");
}

TEST(ResolveScoutedItems, AReceiverWhoseGameHasNoIndexFails) {
    // Wren plays a game the room does not list, so nobody made an index for it.
    std::string connected(kConnected);
    // The 20 is the length of the searched text, quotes included, and must change with it. If the
    // text were not found, replace would throw on the npos position.
    connected.replace(connected.find("\"game\":\"Lanternfall\""), 20, "\"game\":\"Mystery\"");
    // Building the client still succeeds with the unindexed game; the error appears only once a
    // scouted item has to be named in it.
    Connected c(connected);
    auto r = client::resolve_scouted_items(c.client, {{5001, 9002, 2, 1}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error::to_string(r.error()),
              "Tessary server violated the expected protocol: no data package provided for Mystery");
}

}  // namespace game_data_test
