// Armour bundles end to end: the whole client in the simulated host (core tick as start-up builds
// it) against the test server fixture over loopback, with the fixture's bundle room: a herb, then
// a bundle of two armour pieces, a shard, coins and a key.
//
// A game may keep no flags where the client's band lies (reads clear, writes taken and dropped).
// The bundle's receipt then rides in the character's record of reconcile.json, and neither the
// bundle nor what comes after it waits for good. A bag too full for a piece leaves the piece owed;
// it comes after the next load in every mode that delivers bundles, and never again once held.

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrune_tessary/core/save_persistence.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace bundle_delivery_road_test {

using received_road::Road;
namespace fs = std::filesystem;
namespace sim = platform::host::sim;
namespace json = boost::json;

constexpr std::uint32_t kHerb = 0x40000FA0, kShard = 0x40000FA1, kCoin = 0x40000FA2, kKey = 0x40000FA3;
constexpr std::uint32_t kHelm = 0x10000100, kMail = 0x10000200;
constexpr std::uint32_t kStartingKit = 0x40000BB8;
constexpr std::int64_t kBundleItem = 7006, kHerbItem = 7001;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture's bundle room; without its items when `with_items` is false (the test sends them).
std::string bundle_room(bool with_items = true) {
    auto room = json::parse(read_text(fs::path(KS_FIXTURE_ROOMS) / "bundle.json")).as_object();
    if (!with_items) room["players"].as_array()[0].as_object()["start_items"] = json::array();
    return json::serialize(room);
}

// The room with a bundle of sixteen pieces in place of the two.
std::string oversized_bundle_room() {
    auto room = json::parse(bundle_room()).as_object();
    json::array members;
    for (std::uint32_t i = 0; i < 16; ++i) members.push_back(0x10000000u + 0x100u * (i + 1));
    room["players"].as_array()[0].as_object()["slot_data"].as_object()["armorBundles"].as_object()["7006"] = members;
    return json::serialize(room);
}

// The game's flag blocks: with the band (75), or with no usable block for it in one of the two
// ways a game has none (the block missing, or held in a form the client cannot read).
const std::vector<sim::FlagBlock> kWithBand = {{0}, {75}, {76}, {1000}, {10019}};
const std::vector<sim::FlagBlock> kBandMissing = {{0}, {76}, {1000}, {10019}};
const std::vector<sim::FlagBlock> kBandUnusable = {{0}, {75, sim::BlockStorage::Unusable}, {76}, {1000}, {10019}};

struct Held {
    std::uint32_t herb, helm, mail, shard, coin, key;
    bool operator==(const Held&) const = default;
};
void PrintTo(const Held& h, std::ostream* out) {
    *out << fmt::format("herb {} helm {} mail {} shard {} coin {} key {}", h.herb, h.helm, h.mail, h.shard, h.coin, h.key);
}
Held held(Road& road) {
    auto bag = road.world().inventory();
    return {bag.held(kHerb), bag.held(kHelm), bag.held(kMail), bag.held(kShard), bag.held(kCoin), bag.held(kKey)};
}
constexpr Held kEverything{1, 1, 1, 1, 3, 1};

class BundleRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("RECONCILE_APPLY");
        ::unsetenv("RECONCILE_DRYRUN");
        ::unsetenv("RECONCILE_GRANT_BURST");
        ::setenv("RECONCILE_GRANT_INTERVAL_MS", "0", 1);
    }
    void TearDown() override {
        ::unsetenv("RECONCILE_APPLY");
        ::unsetenv("RECONCILE_DRYRUN");
        ::unsetenv("RECONCILE_GRANT_INTERVAL_MS");
        ::unsetenv("RECONCILE_GRANT_BURST");
    }
    // A character the game made, carrying its starting kit.
    static void new_character(Road& road) { road.save.normal = {{kStartingKit, 1}}; }
    // Frames until the bag holds what is wanted; a few more so that a double would show.
    static bool settle(Road& road, const Held& want) {
        const bool reached = road.frames_until([&] { return held(road) == want; });
        road.frames(240);
        return reached;
    }
    // One item at a time, far apart: a bundle is caught half-way.
    static void trickle() {
        ::setenv("RECONCILE_GRANT_BURST", "1", 1);
        ::setenv("RECONCILE_GRANT_INTERVAL_MS", "4000", 1);
    }
    static void untrickle() {
        ::unsetenv("RECONCILE_GRANT_BURST");
        ::setenv("RECONCILE_GRANT_INTERVAL_MS", "0", 1);
    }
    static std::string store_text(Road& road) {
        kestrune_tessary::runtime::flush_save_writes();
        return read_text(road.dir / "reconcile.json");
    }
    static void drop_from_save(Road& road, std::uint32_t id) {
        std::erase_if(road.save.normal, [&](const sim::InventoryEntry& e) { return e.id == id; });
    }
    ks_base::log::Capture log;
};

// Both ways a game has no usable block for the band: everything after the bundle arrives, and a
// restart gives nothing twice.
TEST_F(BundleRoad, InAGameWithoutTheBandEveryItemAfterTheBundleArrivesOnceAcrossARestart) {
    const struct {
        const char* what;
        const std::vector<sim::FlagBlock>* blocks;
    } cases[] = {{"band block missing", &kBandMissing}, {"band block unusable", &kBandUnusable}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Road road(bundle_room());
        road.lockstep = true;
        road.flag_blocks = *c.blocks;
        new_character(road);
        road.launch();
        EXPECT_TRUE(settle(road, kEverything)) << ::testing::PrintToString(held(road));
        EXPECT_EQ(held(road), kEverything);
        EXPECT_EQ(log.count("did not read back after the write"), 1u);

        road.restart();
        ASSERT_TRUE(road.frames_until([&] { return road.core().session_start.reconcile_armed; }));
        road.frames(600);
        EXPECT_EQ(held(road), kEverything) << "after the restart";
        log.clear();
    }
}

// The receipt kept in the record counts the pieces handed out: a piece sold between two runs is
// not handed out again, and the bundle goes on where it stood.
TEST_F(BundleRoad, WithoutTheBandAPieceSoldAfterAQuitHalfWayThroughTheBundleIsNotGivenAgain) {
    Road road(bundle_room());
    road.lockstep = true;
    road.flag_blocks = kBandMissing;
    new_character(road);
    trickle();
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return road.world().inventory().held(kHelm) == 1; }, 20000));
    ASSERT_EQ(road.world().inventory().held(kMail), 0u) << "the bundle was not caught half-way";
    EXPECT_NE(store_text(road).find("\"bundle_receipt\""), std::string::npos) << store_text(road);

    road.shut_down();
    drop_from_save(road, kHelm);  // sold, and the game saved
    untrickle();
    road.launch();
    EXPECT_TRUE(settle(road, Held{1, 0, 1, 1, 3, 1})) << ::testing::PrintToString(held(road));
    EXPECT_EQ(held(road), (Held{1, 0, 1, 1, 3, 1}));
}

// An older client rewrites the record without the receipt: the bundle starts over, and the piece
// the bag holds is not handed out again.
TEST_F(BundleRoad, WithoutTheBandARecordRewrittenWithoutTheReceiptStartsTheBundleOverGivingNothingTwice) {
    Road road(bundle_room());
    road.lockstep = true;
    road.flag_blocks = kBandMissing;
    new_character(road);
    trickle();
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return road.world().inventory().held(kHelm) == 1; }, 20000));
    ASSERT_EQ(road.world().inventory().held(kMail), 0u) << "the bundle was not caught half-way";

    road.shut_down();
    // What an older client writes back: its own members only.
    auto file = json::parse(store_text(road)).as_object();
    for (auto& [key, record] : file["entries"].as_object()) record.as_object().erase("bundle_receipt");
    std::ofstream(road.dir / "reconcile.json", std::ios::binary | std::ios::trunc) << json::serialize(file);
    untrickle();
    road.launch();
    EXPECT_TRUE(settle(road, kEverything)) << ::testing::PrintToString(held(road));
    EXPECT_EQ(held(road), kEverything);
}

// A crash rolls the save back to before a piece the record counts: the record is trusted only as
// far as the save's play time reaches, so the piece is looked for again and handed out.
TEST_F(BundleRoad, WithoutTheBandARollbackHasThePiecesTheRecordCountsCheckedAgainstTheBag) {
    Road road(bundle_room());
    road.lockstep = true;
    road.flag_blocks = kBandMissing;
    new_character(road);
    trickle();
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return road.world().inventory().held(kHerb) == 1; }, 20000));
    road.save_point();
    // The player plays on past the save point (the game's clock of play time moves on).
    sim::set_play_time(road.world(), road.save.play_time_ms + 30'000);
    ASSERT_TRUE(road.frames_until([&] { return road.world().inventory().held(kHelm) == 1; }, 20000));
    ASSERT_EQ(road.world().inventory().held(kMail), 0u) << "the bundle was not caught half-way";
    road.frames(120);  // the record with the receipt is written

    // The game comes back exactly where its save point stood (no play time since).
    road.end_process();
    road.save.play_time_ms -= 60'000;
    untrickle();
    road.launch();
    EXPECT_TRUE(settle(road, kEverything)) << ::testing::PrintToString(held(road));
    EXPECT_EQ(held(road), kEverything);
}

// A bundle no receipt can count (more than fifteen pieces) holds nothing back: its pieces are
// owed and handed out by what the bag holds, the items after it arrive, the player is told once,
// and a restart gives nothing twice.
TEST_F(BundleRoad, ABundleOfMoreThanFifteenPiecesIsOwedWhileTheItemsAfterItArrive) {
    Road road(oversized_bundle_room());
    road.lockstep = true;
    road.flag_blocks = kWithBand;
    new_character(road);
    road.launch();
    const auto all_held = [&] {
        for (std::uint32_t i = 0; i < 16; ++i) {
            if (road.world().inventory().held(0x10000000u + 0x100u * (i + 1)) != 1) return false;
        }
        return held(road) == Held{1, 1, 1, 1, 3, 1};
    };
    EXPECT_TRUE(road.frames_until(all_held)) << ::testing::PrintToString(held(road));
    road.frames(240);
    EXPECT_TRUE(all_held());
    const std::string told = "armour bundle at TY index 1 with 16 members cannot carry a receipt";
    EXPECT_EQ(log.count(told), 1u);
    const auto& toasts = road.core().toasts.toasts;
    EXPECT_EQ(std::count_if(toasts.begin(), toasts.end(),
                            [](const auto& t) { return t.text.find("16 armour pieces") != std::string::npos; }),
              1);

    road.restart();
    ASSERT_TRUE(road.frames_until([&] { return road.core().session_start.reconcile_armed; }));
    road.frames(600);
    EXPECT_TRUE(all_held()) << "after the restart";
    EXPECT_EQ(log.count(told), 1u) << "told once";
}

// A bundle that arrives while the bag is full: its pieces are owed, the items after it are not
// held up, the pieces come after the next load, and a piece once held is never handed out again
// (not after a sale either), in both modes in which the reconciler delivers bundles (elsewhere the
// older grant path holds its cursor at a bundle the bag has no room for).
TEST_F(BundleRoad, ABundleIntoAFullBagComesAfterTheNextLoadAndNeverAgainWhereTheReconcilerDeliversIt) {
    const char* modes[] = {nullptr, "ledger"};
    for (const char* mode : modes) {
        SCOPED_TRACE(mode == nullptr ? "default mode" : mode);
        if (mode == nullptr) {
            ::unsetenv("RECONCILE_APPLY");
        } else {
            ::setenv("RECONCILE_APPLY", mode, 1);
        }
        Road road(bundle_room(false));
        road.lockstep = true;
        road.flag_blocks = kWithBand;
        new_character(road);
        road.launch();
        ASSERT_TRUE(road.frames_until([&] { return road.core().session_start.reconcile_armed && road.core().receive.bound_character; }));
        road.frames(600);  // past the goods gate
        road.world().set_inventory_capacity(static_cast<std::uint32_t>(road.world().inventory().normal().size()));
        road.send({kBundleItem});
        road.frames(900);
        EXPECT_EQ(road.world().inventory().held(kHelm), 0u);

        // Room, but no load yet; an item sent after the bundle arrives.
        road.world().set_inventory_capacity(256);
        road.send({kHerbItem});
        EXPECT_TRUE(road.frames_until([&] { return road.world().inventory().held(kHerb) == 1; }))
            << "the item after the bundle was held up";

        road.world().warp(11101950);  // a load
        EXPECT_TRUE(road.frames_until([&] {
            return road.world().inventory().held(kHelm) == 1 && road.world().inventory().held(kMail) == 1;
        })) << "the pieces never came";
        road.frames(240);
        EXPECT_EQ(road.world().inventory().held(kHelm), 1u);
        EXPECT_EQ(road.world().inventory().held(kMail), 1u);

        road.shut_down();
        drop_from_save(road, kHelm);  // sold, and the game saved
        road.launch();
        ASSERT_TRUE(road.frames_until([&] { return road.core().session_start.reconcile_armed; }));
        road.frames(900);
        EXPECT_EQ(road.world().inventory().held(kHelm), 0u) << "a sold piece was handed out again";
        EXPECT_EQ(road.world().inventory().held(kMail), 1u);
        EXPECT_EQ(road.world().inventory().held(kHerb), 1u);
    }
}

}  // namespace bundle_delivery_road_test
