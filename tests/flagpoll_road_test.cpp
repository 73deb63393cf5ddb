// Checks found by event flags, end to end: the whole client in the simulated host against the test
// server fixture over loopback. The flag poll works from copies made for speed (its entry list, the
// key-item guard, a spread pass's set of the client's own key-item flags, the pickup sync's record
// of what it handed the add-item hook); each case changes the source after the copy was taken and
// looks at what the running client then reads and does.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrune_tessary/core/flagpoll.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/lots.hpp"
#include "platform/host/sim/params.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace flagpoll_road_test {

namespace json = boost::json;
namespace sim = platform::host::sim;
using received_road::Road;
using FlagSet = std::unordered_set<std::uint32_t>;

// A player of the road's room as the seed has it: its own locations (each holding a herb for
// Tarn), guarded by these flags in "locationFlags", and more slot-data members.
struct Player {
    std::uint32_t slot = 1;
    std::string name = "Tarn";
    std::vector<std::pair<std::int64_t, std::uint32_t>> flags;
    json::object slot_data;
};

std::string room_text(const std::vector<Player>& players, json::object items = {}, std::string_view seed = "Road Seed") {
    json::value room = json::parse(received_road::kRoom);
    room.as_object()["seed_name"] = seed;
    auto& game = room.at("games").at("Kestrune").as_object();
    for (const auto& [name, id] : items) game["item_name_to_id"].as_object()[name] = id;
    // Every location of the slot is in the game's data package.
    auto& location_names = game["location_name_to_id"].as_object();
    for (const auto& p : players) {
        for (const auto& [location, flag] : p.flags) {
            const bool named = std::any_of(location_names.begin(), location_names.end(),
                                           [&](const auto& entry) { return entry.value() == location; });
            if (!named) location_names[fmt::format("Location {}", location)] = location;
        }
    }
    auto& list = room.at("players").as_array();
    const json::object tarn = list[0].as_object();
    list.erase(list.begin());
    for (const auto& p : players) {
        json::object player = tarn;
        player["slot"] = p.slot;
        player["name"] = p.name;
        json::object locations;
        json::object location_flags;
        for (const auto& [location, flag] : p.flags) {
            locations[std::to_string(location)] = json::object{{"item", 7001}, {"player", p.slot}, {"flags", 0}};
            location_flags[std::to_string(location)] = flag;
        }
        player["locations"] = std::move(locations);
        auto& slot = player["slot_data"].as_object();
        slot["locationFlags"] = std::move(location_flags);
        for (const auto& [key, value] : p.slot_data) slot[key] = value;
        list.push_back(std::move(player));
    }
    return json::serialize(room);
}

std::set<std::int64_t> checked(fixture::TestServer& server, std::uint32_t slot = 1) {
    std::set<std::int64_t> out;
    server.inspect_room([&](const fixture::Room& r) { out = r.checked_locations(slot); });
    return out;
}

// Frames until `n` more polls have read all they had to read and acted on it.
bool polls(Road& road, std::uint32_t n) {
    const std::uint32_t until = road.core().ticks.tick_counter + 15 * n + 1;
    return road.frames_until([&] { return road.core().ticks.tick_counter >= until && !road.core().checks.flag_poll.pass; });
}

// The Quiet Tide honeblade's pickup lot (`ItemLotParam_map` 1051360070, goods row 8971) marks its
// check with the honeblade's first affinity flag 65640, as the game's data has it; so does the Pale
// Orchard's (11001010, goods row 8972) with 65660. The split moves both checks one flag up.
constexpr std::uint32_t kQuietTideLot = 1051360070;
constexpr std::uint32_t kPaleOrchardLot = 11001010;

sim::ItemLotRow honeblade_lot(std::int32_t goods_row, std::int32_t flag) {
    sim::ItemLotRow row;
    row.item_ids[0] = goods_row;
    row.categories[0] = 1;
    row.get_item_flag_id = flag;
    return row;
}

// Tarn's seed puts two locations on the Quiet Tide's flag and one on the Pale Orchard's. The Pale
// Orchard's lot was picked up before the client ran, with its flag already moved (a save played
// with an earlier session of the client): its split flag is set when the baseline is taken.
TEST(FlagPollRoad, ThePollItsBaselineGuardAndPickupSyncReadTheTableTheHonebladeSplitLeft) {
    ks_base::log::Capture log;
    Road road(room_text({{.flags = {{9001, 65640}, {9003, 65640}, {9002, 65660}}}}));
    road.flag_blocks = {{65}};
    road.launch();
    road.game->flags->set(65661, true);
    sim::ParamRepository params(road.game->host);
    params.load(sim::holder::ItemLotParam_map, sim::item_lot_table({honeblade_lot(8971, 65640).row(kQuietTideLot),
                                                                   honeblade_lot(8972, 65660).row(kPaleOrchardLot)}));
    ASSERT_TRUE(road.frames_until([&] {
        return road.core().checks.flag_poll_baseline_held && log.contains("honeblade-lots: repointed getItemFlagId");
    }));
    EXPECT_EQ(log.count("honeblade split: 2 check(s) repointed off their affinity flag"), 1u);
    EXPECT_TRUE(log.contains("honeblade-lots: repointed getItemFlagId on 2/2 honeblade check lot(s) (changed 2, "
                             "already-correct 0, missing rows 0)"));

    // The poll's entry list and its baseline hold the split flags. An affinity flag is a key
    // item's flag, a split flag is not: no location is left under the key-item guard.
    const auto& fp = road.core().checks.flag_poll;
    ASSERT_TRUE(fp.entries);
    EXPECT_EQ((std::map<std::int64_t, std::uint32_t>(fp.entries->begin(), fp.entries->end())),
              (std::map<std::int64_t, std::uint32_t>{{9001, 65641}, {9002, 65661}, {9003, 65641}}));
    EXPECT_EQ(road.core().checks.flag_poll_baseline, FlagSet{65661});
    EXPECT_TRUE(fp.key_item_guard.empty());
    EXPECT_FALSE(log.contains("key-item poll guard"));

    // The game unlocks the Quiet Tide's first affinity by itself (no grant of the client's): no
    // location was visited, none is reported.
    road.game->flags->set(65640, true);
    ASSERT_TRUE(polls(road, 2));
    EXPECT_TRUE(checked(*road.server).empty());
    EXPECT_FALSE(log.contains("new check(s)"));

    // The pickup sets the split flag: both its locations are reported, once; the Pale Orchard's,
    // set before the baseline, never is.
    const auto paid = sim::pick_up_lot(road.world(), params, *road.game->flags, sim::LotTable::Map, kQuietTideLot);
    ASSERT_TRUE(paid);
    EXPECT_EQ(paid->flag, 65641);
    ASSERT_TRUE(road.frames_until([&] { return checked(*road.server) == std::set<std::int64_t>{9001, 9003}; }));
    EXPECT_EQ(log.count("flag-poll: 2 new check(s)"), 1u);

    // Once the client lists them as checked, the pickup sync hands the add-item hook their flag.
    ASSERT_TRUE(road.frames_until([&] {
        return kestrune_tessary::detour::test_support::collected_flag_set() == std::optional<FlagSet>(FlagSet{65641});
    }));
    ASSERT_TRUE(polls(road, 2));
    EXPECT_EQ(checked(*road.server), (std::set<std::int64_t>{9001, 9003}));
    EXPECT_EQ(log.count("new check(s)"), 1u);
}

// Key items of the seed and the flags the game sets when each is obtained.
struct KeyItem {
    const char* name;
    std::int64_t item;
    std::uint32_t flag;
    std::int64_t location;  // the location its flag guards
};
constexpr KeyItem kKeyItems[] = {
    {"Wraithcall Bell", 7101, 60110, 100700},      {"Honing Shiv", 7102, 60130, 101400},
    {"Tinker's Crafting Kit", 7103, 60120, 102100}, {"Spire Lift Medallion", 7104, 400001, 102800},
    {"Rookery Room Key", 7105, 400072, 103500},
};
bool is_key_location(std::int64_t location) {
    return std::any_of(std::begin(kKeyItems), std::end(kKeyItems), [&](const KeyItem& key) { return key.location == location; });
}

// Sets an environment variable of the client for the life of a test case.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// A seed of 4,000 locations takes the poll eight ticks to read. Wren finds Tarn's five key items
// while a pass is under way: the client grants each and sets its flag, which also guards the
// location where the game hands out that key item. The locations the pass reads after the grant
// are no finds of the player's. The flags are the item reconciler's to write (the default), or,
// with its flag class off, the grant rider's and the mirror pass's.
TEST(FlagPollRoad, KeyItemsGrantedWhileAPassIsUnderWayAreNotReportedAsFinds) {
    for (const char* apply : {static_cast<const char*>(nullptr), "none"}) {
        SCOPED_TRACE(apply == nullptr ? "RECONCILE_APPLY unset" : "RECONCILE_APPLY=none");
        const ScopedEnv env("RECONCILE_APPLY", apply);
        ks_base::log::Capture log;
        Player tarn;
        json::object items;
        json::object item_map = json::parse(R"({"7001": 1073745824})").as_object();
        for (const auto& key : kKeyItems) {
            items[key.name] = key.item;
            item_map[std::to_string(key.item)] = 0x40001000 + key.item;
        }
        for (std::int64_t location = 100000; location < 104000; ++location) {
            const auto* key = std::find_if(std::begin(kKeyItems), std::end(kKeyItems),
                                           [&](const KeyItem& k) { return k.location == location; });
            tarn.flags.emplace_back(location, key != std::end(kKeyItems)
                                                  ? key->flag
                                                  : static_cast<std::uint32_t>(location + 1900000));
        }
        tarn.slot_data["tyIdsToItemIds"] = item_map;
        Road road(room_text({tarn}, items));
        road.flag_blocks = {{60}, {400}};
        road.lockstep = true;
        road.launch();
        // The grants flow before the pass begins (cursor bound, nothing held back).
        road.send({7001});
        ASSERT_TRUE(road.frames_until([&] { return road.delivered() && road.core().checks.flag_poll_baseline_held; }));

        const auto& fp = road.core().checks.flag_poll;
        EXPECT_EQ(fp.key_item_guard.size(), std::size(kKeyItems));
        ASSERT_TRUE(fp.entries);
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < fp.entries->size(); ++i) {
            if (is_key_location((*fp.entries)[i].first)) positions.push_back(i);
        }
        ASSERT_EQ(positions.size(), std::size(kKeyItems));

        // A pass begins; its first tick read the first share.
        ASSERT_TRUE(road.frames_until([&] { return fp.pass != nullptr; }));
        const auto pass = fp.pass;
        const std::uint32_t began = road.core().ticks.tick_counter;
        std::vector<std::int64_t> sent;
        for (const auto& key : kKeyItems) sent.push_back(key.item);
        road.send(sent);
        ASSERT_TRUE(road.frames_until([&] {
            return std::all_of(std::begin(kKeyItems), std::end(kKeyItems),
                               [&](const KeyItem& key) { return road.game->flags->get(key.flag); });
        }));
        // Granted before the pass reached some of the key items' locations (a share a tick).
        ASSERT_EQ(fp.pass, pass) << "the grants landed after the pass";
        const std::size_t read =
            (road.core().ticks.tick_counter - began + 1) * kestrune_tessary::core::kFlagPollSlice;
        ASSERT_TRUE(std::any_of(positions.begin(), positions.end(), [&](std::size_t at) { return at >= read; }))
            << "every key item's location was read before the grants: " << read << " read, they stand at "
            << ::testing::PrintToString(positions);

        ASSERT_TRUE(road.frames_until([&] { return fp.pass != pass; }));
        ASSERT_TRUE(polls(road, 2));
        EXPECT_EQ(checked(*road.server), std::set<std::int64_t>{});
        EXPECT_FALSE(log.contains("new check(s)"));
    }
}

// A vanilla goods that the seed's check at 9001 (guarded by 1040) pays in the game: held back by
// the add-item hook until that check is collected.
constexpr std::uint32_t kVanillaGoods = 0x40000FA6;

json::object suppressed_goods() {
    return json::object{{"checkItemFlags", json::object{{std::to_string(kVanillaGoods), json::array{1040}}}}};
}

// Tarn collects the check at 9001 in one seed; then the client plays another seed (another room)
// or another slot of the same room, with a new character, where 9001 is not checked. The pickup
// sync's record of what it handed the hook belongs to the first: the hook holds the new seed's or
// slot's own collected flags (none) and holds the vanilla goods back again.
TEST(FlagPollRoad, AnotherSeedOrSlotHandsTheAddItemHookItsOwnCollectedFlags) {
    enum class Change { room, slot };
    for (const Change change : {Change::room, Change::slot}) {
        SCOPED_TRACE(change == Change::room ? "another room" : "another slot");
        ks_base::log::Capture log;
        const Player tarn{.flags = {{9001, 1040}}, .slot_data = suppressed_goods()};
        const Player moss{.slot = 3, .name = "Moss", .flags = {{9001, 1040}}, .slot_data = suppressed_goods()};
        Road road(room_text({tarn, moss}));
        road.flag_blocks = {{1}};
        road.launch();
        ASSERT_TRUE(road.frames_until([&] { return road.core().checks.flag_poll_baseline_held; }));

        // The check found and collected: a pickup of its goods is a re-pickup.
        road.game->flags->set(1040, true);
        ASSERT_TRUE(road.frames_until([&] {
            return kestrune_tessary::detour::test_support::collected_flag_set() == std::optional<FlagSet>(FlagSet{1040});
        }));
        EXPECT_EQ(checked(*road.server), std::set<std::int64_t>{9001});
        road.world().pick_up(kVanillaGoods);
        EXPECT_EQ(road.world().inventory().held(kVanillaGoods), 1u);
        EXPECT_TRUE(log.contains("vanilla-suppress: pickup 0x40000fa6 passed (check already collected"));

        std::unique_ptr<fixture::TestServer> other;
        if (change == Change::room) {
            auto room = fixture::parse_room(json::parse(room_text({tarn}, {}, "Other Seed")));
            ASSERT_TRUE(room.has_value());
            auto started = fixture::TestServer::start({.room = std::move(*room)});
            ASSERT_TRUE(started.has_value());
            other = std::move(*started);
            road.go_offline();
            road.connecting_elsewhere();
            shared::core::connect(road.core().driver, other->url("ws"), "Tarn", std::nullopt);
        } else {
            shared::core::connect(road.core().driver, road.server->url("ws"), "Moss", std::nullopt);
        }
        road.switch_slot(3);
        const std::string player = change == Change::room ? "Tarn" : "Moss";
        const std::string seed = change == Change::room ? "Other Seed" : "Road Seed";
        ASSERT_TRUE(road.frames_until([&] {
            const auto& core = road.core();
            return core.seed.parsed_seed == seed && core.seed.player_name == player && core.checks.flag_poll_baseline_held;
        }));
        ASSERT_TRUE(polls(road, 2));
        EXPECT_EQ(kestrune_tessary::detour::test_support::collected_flag_set(), std::optional<FlagSet>(FlagSet{}));
        road.world().pick_up(kVanillaGoods);
        EXPECT_EQ(road.world().inventory().held(kVanillaGoods), 0u);
        EXPECT_EQ(log.count("vanilla-suppress: pickup 0x40000fa6 suppressed (check not yet collected"), 1u);
    }
}

}  // namespace flagpoll_road_test
