#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/runtime/save_files.hpp"
#include "kestrune_tessary/delivery/live_backend.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/reconcile_tick.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/delivery/session_start.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/host/item_grant.hpp"
#include "ks_logic/delivery/save_identity.hpp"
#include "ks_test/temp_dir.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/saves.hpp"
#include "platform/host/sim/talk.hpp"
#include "ks_base/log.hpp"

namespace reconciler_session_test {

namespace rio = kestrune_tessary::reconcile_io;
namespace rc = ks_logic::reconcile;
namespace si = ks_logic::save_identity;
namespace sim = platform::host::sim;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kHerb = ks_test::kHerb;
constexpr std::uint32_t kStone = 0x40000FA1;  // a goods row the sim has no table row for; it still stacks

rc::ReceivedEntry ledgered(std::int64_t index, std::uint32_t id, std::uint32_t qty = 1) {
    return {"Item " + std::to_string(index), rc::ReceivedKind::Ledgered{id, qty, false}, index};
}

class ReconcilerSession : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        world.leave_world();
        flags.emplace(host, std::vector<sim::FlagBlock>{{0}, {75}, {76}, {1000}, {10019}});
        game_man.emplace(host);
        saves.emplace(world, *game_man, &*flags);
        reset();
        rio::test_support::set_env_reader([this](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
        env["RECONCILE_GRANT_INTERVAL_MS"] = "0";
    }
    void TearDown() override {
        reset();
        rio::test_support::set_env_reader({});
        HookSim::TearDown();
    }
    static void reset() {
        rio::reset_process_state();
        rio::reset_session_notices();
        rio::reset_tick_watch();
        rio::reset_resume_verdict();
    }

    // The character of `slot` in the world with the hook in place, settled past the goods gate.
    void enter(std::uint32_t slot) {
        saves->enter(slot);
        hook_and_prime();
        world.pick_up(kStone, 1);  // the host's own add-item has run
    }
    rc::ReconcileConfig config(std::string seed, std::vector<rc::ReceivedEntry> received) const {
        rc::ReconcileConfig c;
        c.room_seed = std::move(seed);
        c.identity = "Tarn";
        c.received = std::move(received);
        return c;
    }
    // Seed "S1": `herbs` herbs received, and a start item.
    static constexpr std::uint32_t kStartGoods = 0x40000FB0;
    rc::ReconcileConfig herbs_and_start_item(int herbs) const {
        std::vector<rc::ReceivedEntry> received;
        for (int i = 0; i < herbs; ++i) received.push_back(ledgered(i, kHerb));
        auto c = config("S1", std::move(received));
        c.start_items = {{kStartGoods, 1}};
        return c;
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            rio::reconcile_tick();
            world.advance_frames(1);
        }
    }
    std::string store_text() const {
        kestrune_tessary::runtime::flush_save_writes();
        std::ifstream in(store_path());
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::filesystem::path store_path() const { return dir.path() / "reconcile.json"; }
    std::optional<si::SaveMarker> marker() const { return si::read_save_marker(rio::live_flags(), si::kBandBase); }

    std::optional<sim::SimGameMan> game_man;
    std::optional<sim::SimSaves> saves;
    std::optional<sim::SimTalk> talk;  // the host's talk scripts, for the tests that shop
    std::map<std::string, std::string> env;
    ks_test::TempDir dir;
    ks_base::log::Capture capture;
};

TEST_F(ReconcilerSession, FirstPlayArmsFreshThenARestartResumesFromTheMarker) {
    enter(0);
    rio::arm_or_refuse(config("S1", {ledgered(0, kHerb), ledgered(1, kHerb, 2)}), store_path(), 0);
    EXPECT_TRUE(rio::is_armed());
    EXPECT_EQ(rio::resume_verdict(), 2);
    EXPECT_EQ(capture.count("marker=Fresh slot=Tarn save_slot=Some(0)"), 1u);
    EXPECT_THAT(store_text(), HasSubstr("\"watermark\":0"));

    ticks(20);
    EXPECT_EQ(world.inventory().held(kHerb), 3u);
    EXPECT_EQ(capture.count("[reconcile] applied"), 1u) << ::testing::PrintToString(capture.messages());
    ASSERT_TRUE(marker().has_value());
    EXPECT_EQ(marker()->identity, si::session_identity("S1", "Tarn"));
    EXPECT_EQ(marker()->watermark, 2);

    // The game restarts: the save keeps its flags and items, the process keeps nothing.
    saves->leave();
    reset();
    enter(0);
    capture.clear();
    rio::arm_or_refuse(config("S1", {ledgered(0, kHerb), ledgered(1, kHerb, 2), ledgered(2, kHerb)}), store_path(), 0);
    EXPECT_EQ(capture.count("marker=Resume { watermark: 2 }"), 1u);
    EXPECT_EQ(rio::resume_verdict(), 1);
    ticks(20);
    EXPECT_EQ(world.inventory().held(kHerb), 4u);  // only the new item
}

// The game saves now and then; a crash brings the save back to its last save point while the
// client's files keep what the client last wrote. A save from before the first stamp carries no
// marker, and neither the store's record nor the older path's cursor (both ran on) says where it
// stands: the watermark the reconciler first armed at on it does.
TEST_F(ReconcilerSession, ASaveRolledBackToBeforeItsFirstMarkerIsDeliveredAgainFromWhereItStood) {
    const auto items = [this](int n) {
        std::vector<rc::ReceivedEntry> received;
        for (int i = 0; i < n; ++i) received.push_back(ledgered(i, kHerb));
        return config("S1", std::move(received));
    };
    enter(0);
    saves->leave();
    sim::SimSaves::SavedCharacter before_stamp = *saves->saved(0);  // the game's last save point
    before_stamp.play_time_ms = 600'000;
    saves->put(0, before_stamp);
    auto crash = [&] {
        saves->leave();
        saves->put(0, before_stamp);
        reset();
        enter(0);
        capture.clear();
    };

    reset();
    enter(0);
    rio::arm_or_refuse(items(2), store_path(), 0);
    // Recorded only once a marker is stamped: a game whose band cannot be written never had one.
    EXPECT_THAT(store_text(), Not(HasSubstr("unmarked_watermark")));
    ticks(20);
    ASSERT_EQ(world.inventory().held(kHerb), 2u);
    ASSERT_TRUE(marker().has_value());
    EXPECT_THAT(store_text(), HasSubstr("\"unmarked_watermark\":0"));

    // Twice: the second start finds the record the first one wrote after the rollback.
    for (int round = 0; round < 2; ++round) {
        crash();
        ASSERT_FALSE(marker().has_value());
        rio::arm_or_refuse(items(3), store_path(), 2);
        EXPECT_EQ(capture.count("marker=Unmarked { watermark: 0 }"), 1u) << "round " << round;
        ticks(20);
        EXPECT_EQ(world.inventory().held(kHerb), 3u) << "round " << round;
        EXPECT_THAT(store_text(), HasSubstr("\"unmarked_watermark\":0"));
    }

    // A save that carries the marker is the truth as before: nothing is granted twice.
    saves->leave();
    reset();
    enter(0);
    capture.clear();
    rio::arm_or_refuse(items(3), store_path(), 3);
    EXPECT_EQ(capture.count("marker=Resume { watermark: 3 }"), 1u);
    ticks(20);
    EXPECT_EQ(world.inventory().held(kHerb), 3u);

    // A session of the older path delivers the ledger into saves without a marker: the record
    // stops speaking for them, and the older path's cursor does again.
    saves->leave();
    saves->put(0, before_stamp);
    reset();
    env["RECONCILE_APPLY"] = "flags,goods";
    enter(0);
    rio::arm_or_refuse(items(3), store_path(), 3);
    ticks(5);
    rio::with_armed([](rio::ArmedReconciler& armed) { rio::flush_store(armed.store); });
    EXPECT_THAT(store_text(), Not(HasSubstr("unmarked_watermark")));
}

// A switch through the title menu faster than the release: the reconciler armed for one slot
// must not stamp its watermark into, nor grant into, the character of another slot.
TEST_F(ReconcilerSession, AReconcilerArmedForOneSlotLeavesAnotherSlotsCharacterAlone) {
    enter(0);
    rio::arm_or_refuse(config("S1", {ledgered(0, kHerb), ledgered(1, kHerb)}), store_path(), 0);
    ticks(20);
    ASSERT_EQ(world.inventory().held(kHerb), 2u);
    saves->leave();
    enter(1);  // still armed for slot 0
    ticks(20);
    EXPECT_EQ(world.inventory().held(kHerb), 0u);
    EXPECT_FALSE(marker().has_value());
}

// A game that keeps no flags where the band lies takes the marker's writes and keeps nothing:
// the stamp is not taken for one, so the next start does not hand the save everything again from
// where the reconciler first armed on it.
TEST_F(ReconcilerSession, AMarkerThatDoesNotReadBackIsNotTakenForOneAndTheNextStartResumesFromTheRecord) {
    flags.emplace(host, std::vector<sim::FlagBlock>{{0}, {76}, {1000}, {10019}});
    const auto items = [this](int n) {
        std::vector<rc::ReceivedEntry> received;
        for (int i = 0; i < n; ++i) received.push_back(ledgered(i, kHerb));
        return config("S1", std::move(received));
    };
    enter(0);
    rio::arm_or_refuse(items(2), store_path(), 0);
    ticks(20);
    ASSERT_EQ(world.inventory().held(kHerb), 2u);
    EXPECT_FALSE(marker().has_value());
    EXPECT_EQ(capture.count("[reconcile] save marker at band 75000 did not read back after the write"), 1u);
    EXPECT_THAT(store_text(), Not(HasSubstr("unmarked_watermark")));

    for (int round = 0; round < 2; ++round) {
        saves->leave();
        reset();
        enter(0);
        capture.clear();
        rio::arm_or_refuse(items(3 + round), store_path(), 2 + round);
        EXPECT_EQ(capture.count("marker=Unmarked"), 0u) << "round " << round;
        ticks(20);
        EXPECT_EQ(world.inventory().held(kHerb), 3u + round) << "round " << round;
    }
}

// A bag too full for a bundle's piece: the piece is parked after its tries (one warning), the
// receipt moves on so later items still arrive, and the piece stays owed: the next load with room
// in the bag hands it out.
TEST_F(ReconcilerSession, ABundlePieceAFullBagRefusedStaysOwedAndIsHandedOutAfterTheNextLoad) {
    constexpr std::uint32_t kHelm = 0x10000100, kMail = 0x10000200;
    const auto bundle_config = [this] {
        return config("S1", {{"Warden Set", rc::ReceivedKind::Bundle{{kHelm, kMail}}, 0}, ledgered(1, kHerb)});
    };
    enter(0);
    world.place_item(kHerb, 1);
    world.set_inventory_capacity(static_cast<std::uint32_t>(world.inventory().normal().size()));
    rio::arm_or_refuse(bundle_config(), store_path(), 0);
    ticks(60);
    EXPECT_EQ(world.inventory().held(kHerb), 2u) << "a later item is not held up by the pieces";
    EXPECT_EQ(world.inventory().held(kHelm), 0u);
    EXPECT_EQ(capture.count("[reconcile] INERT: goods 0x10000100 accepted 3 grant(s)"), 1u);
    EXPECT_EQ(capture.count("[reconcile] INERT: goods 0x10000200 accepted 3 grant(s)"), 1u);
    EXPECT_THAT(store_text(), HasSubstr("\"unique_protector_debt\":{\"Tarn"));
    EXPECT_THAT(store_text(), HasSubstr("268435712"));

    saves->leave();
    reset();
    enter(0);
    world.set_inventory_capacity(256);
    capture.clear();
    rio::arm_or_refuse(bundle_config(), store_path(), 2);
    ticks(20);
    EXPECT_EQ(world.inventory().held(kHelm), 1u);
    EXPECT_EQ(world.inventory().held(kMail), 1u);
    EXPECT_EQ(world.inventory().held(kHerb), 2u);
    EXPECT_THAT(store_text(), HasSubstr("\"unique_protector_debt\":{}"));
}

// A bag too full for a counted item: the host turns the add away, so the watermark holds the item
// (and the one after it, in receive order) instead of passing it as delivered. The game is asked
// a bounded number of times in one load, with one warning; room and the next load hand both out
// once.
TEST_F(ReconcilerSession, ALedgeredItemAFullBagTurnedAwayIsHeldAndHandedOutAfterTheNextLoad) {
    const auto items = [this] { return config("S1", {ledgered(0, kHerb), ledgered(1, kStone, 2)}); };
    enter(0);
    world.set_inventory_capacity(static_cast<std::uint32_t>(world.inventory().normal().size()));
    rio::arm_or_refuse(items(), store_path(), 0);
    ticks(60);
    EXPECT_EQ(world.inventory().held(kHerb), 0u);
    EXPECT_EQ(world.inventory().held(kStone), 1u) << "the item after it waits in receive order";
    ASSERT_TRUE(marker().has_value());
    EXPECT_EQ(marker()->watermark, 0);
    EXPECT_EQ(capture.count("the bag is full (InventoryFull, nothing added)"), 1u)
        << ::testing::PrintToString(capture.messages());
    EXPECT_THAT(kestrune_tessary::detour::add_item_probe_report(kHerb), HasSubstr("(seq 3)"))
        << "three adds in this load, then no more";

    // Room in the bag: nothing before the next load, then both items once.
    world.set_inventory_capacity(256);
    ticks(20);
    EXPECT_EQ(world.inventory().held(kHerb), 0u);
    kestrune_tessary::detour::retire_inventory_ptr_at_world_edge();
    hook_and_prime();
    ticks(40);
    EXPECT_EQ(world.inventory().held(kHerb), 1u);
    EXPECT_EQ(world.inventory().held(kStone), 3u);
    EXPECT_EQ(marker()->watermark, 2);
    EXPECT_EQ(capture.count("the bag is full (InventoryFull, nothing added)"), 1u);
}

// Sessions of different modes on one save: where the older path delivers the ledger, the save's
// marker moves with its grants and says where the save stands, so a later session in which the
// reconciler owns the ledger does not hand the same items out again.
TEST_F(ReconcilerSession, ASessionOfTheOlderPathMovesTheMarkerTheSaveCarries) {
    const auto items = [this](int n) {
        std::vector<rc::ReceivedEntry> received;
        for (int i = 0; i < n; ++i) received.push_back(ledgered(i, kHerb));
        return config("S1", std::move(received));
    };
    enter(0);
    rio::arm_or_refuse(items(2), store_path(), 0);
    ticks(20);
    ASSERT_EQ(world.inventory().held(kHerb), 2u);
    EXPECT_FALSE(rio::older_path_marker().has_value()) << "the reconciler owns the ledger";

    for (const char* mode : {"RECONCILE_DRYRUN", "RECONCILE_APPLY"}) {
        SCOPED_TRACE(mode);
        const int before = static_cast<int>(world.inventory().held(kHerb));
        saves->leave();
        reset();
        env[mode] = std::string(mode) == "RECONCILE_DRYRUN" ? "1" : "flags,goods";
        enter(0);
        rio::arm_or_refuse(items(before + 2), store_path(), before);
        ticks(5);
        EXPECT_EQ(rio::older_path_marker(), std::optional<std::int64_t>(before));
        world.place_item(kHerb, 2);  // the older path's grants
        rio::older_path_delivered(before + 2);
        rio::older_path_delivered(before);  // never back
        ASSERT_TRUE(marker().has_value());
        EXPECT_EQ(marker()->watermark, before + 2);
        env.erase(mode);

        saves->leave();
        reset();
        enter(0);
        capture.clear();
        rio::arm_or_refuse(items(before + 2), store_path(), before + 2);
        EXPECT_EQ(capture.count(fmt::format("marker=Resume {{ watermark: {} }}", before + 2)), 1u);
        ticks(20);
        EXPECT_EQ(world.inventory().held(kHerb), static_cast<std::uint32_t>(before + 2));
    }

    // A save the reconciler never stamped is the older path's cursor's: nothing is written into it.
    saves->leave();
    reset();
    env["RECONCILE_DRYRUN"] = "1";
    enter(1);
    rio::arm_or_refuse(items(6), store_path(), 0);
    rio::older_path_delivered(6);
    EXPECT_FALSE(rio::older_path_marker().has_value());
    EXPECT_FALSE(marker().has_value());
}

// A save stamped before its start item was handed out: the older path's cursor says nothing about
// the start items, so a session of the older path moves the marker past them only once the bag
// holds them, and a later session of the reconciler still hands out what it owes.
TEST_F(ReconcilerSession, ASessionOfTheOlderPathLeavesTheStartItemsTheMarkerOwesUntilTheBagHoldsThem) {
    const auto seed = [this](int herbs) { return herbs_and_start_item(herbs); };
    enter(0);
    ASSERT_TRUE(si::write_save_marker(rio::live_flags(), si::kBandBase, si::session_identity("S1", "Tarn"),
                                      rc::kStartItemIndexBase));

    struct Step {
        const char* mode;
        const char* value;
    };
    for (const Step older : {Step{"RECONCILE_APPLY", "flags,goods"}, Step{"RECONCILE_DRYRUN", "1"}}) {
        SCOPED_TRACE(older.mode);
        saves->leave();
        reset();
        env[older.mode] = older.value;
        enter(0);
        rio::arm_or_refuse(seed(0), store_path(), 0);
        ticks(5);
        EXPECT_TRUE(rio::older_path_owes_start_items()) << "the older path's grants wait for the backfill";
        rio::older_path_delivered(0);  // the older path's cursor at the start of the stream
        ASSERT_TRUE(marker().has_value());
        EXPECT_EQ(marker()->watermark, rc::kStartItemIndexBase) << "nothing delivered the start item";
        env.erase(older.mode);
    }

    // The reconciler's session hands out the start item the marker still owes, once.
    saves->leave();
    reset();
    enter(0);
    capture.clear();
    rio::arm_or_refuse(seed(0), store_path(), 0);
    EXPECT_EQ(capture.count(fmt::format("marker=Resume {{ watermark: {} }}", rc::kStartItemIndexBase)), 1u);
    ticks(20);
    EXPECT_EQ(world.inventory().held(kStartGoods), 1u);

    // With the start item in the bag, the marker follows the older path's grants past it.
    si::write_save_marker(rio::live_flags(), si::kBandBase, si::session_identity("S1", "Tarn"),
                          rc::kStartItemIndexBase);
    saves->leave();
    reset();
    env["RECONCILE_APPLY"] = "flags,goods";
    enter(0);
    rio::arm_or_refuse(seed(1), store_path(), 0);
    ticks(5);
    EXPECT_FALSE(rio::older_path_owes_start_items());
    world.place_item(kHerb, 1);  // the older path's grant
    rio::older_path_delivered(1);
    ASSERT_TRUE(marker().has_value());
    EXPECT_EQ(marker()->watermark, 1);
    env.erase("RECONCILE_APPLY");

    saves->leave();
    reset();
    enter(0);
    rio::arm_or_refuse(seed(1), store_path(), 1);
    ticks(20);
    EXPECT_EQ(world.inventory().held(kStartGoods), 1u);
    EXPECT_EQ(world.inventory().held(kHerb), 1u);
}

// A save without a marker (a mode that never stamps one, or a game without the band's block): the
// reconciler's record of the character stands in for it. A session of the older path makes one
// once the start items are held and moves it with its grants, and a later session of the
// reconciler resumes from it instead of handing the start item and those grants out again.
TEST_F(ReconcilerSession, OnASaveWithoutTheMarkerTheRecordFollowsTheOlderPath) {
    const auto seed = [this](int herbs) { return herbs_and_start_item(herbs); };
    env["RECONCILE_APPLY"] = "goods";
    enter(3);
    rio::arm_or_refuse(seed(2), store_path(), 0);
    ticks(5);
    EXPECT_FALSE(rio::older_path_marker().has_value()) << "neither marker nor record yet";
    rio::older_path_delivered(0);
    EXPECT_FALSE(rio::older_path_marker().has_value()) << "the start item is not held";
    world.place_item(kStartGoods, 1);  // the backfill's
    world.place_item(kHerb, 2);        // the older path's grants
    rio::older_path_delivered(2);
    EXPECT_EQ(rio::older_path_marker(), std::optional<std::int64_t>(2));
    EXPECT_FALSE(marker().has_value()) << "nothing is stamped into the save";
    env.erase("RECONCILE_APPLY");

    saves->leave();
    reset();
    enter(3);
    capture.clear();
    rio::arm_or_refuse(seed(2), store_path(), 2);
    ticks(20);
    EXPECT_EQ(world.inventory().held(kStartGoods), 1u);
    EXPECT_EQ(world.inventory().held(kHerb), 2u);
    ASSERT_TRUE(marker().has_value());
    EXPECT_EQ(marker()->watermark, 2);
}

TEST_F(ReconcilerSession, AnotherRoomsSaveIsRefusedByNameUntilReleasedAndRefusedAgain) {
    enter(0);
    rio::arm_or_refuse(config("S1", {}), store_path(), 0);
    ticks(3);
    saves->leave();
    reset();
    std::ofstream(dir.path() / "ty_save_S1_Tarn.json") << "{}";
    const std::string before = store_text();

    enter(0);
    rio::arm_or_refuse(config("S2", {ledgered(0, kHerb)}), store_path(), 0);
    EXPECT_FALSE(rio::is_armed());
    EXPECT_TRUE(rio::refusal_latched());
    EXPECT_EQ(rio::resume_verdict(), 0);
    EXPECT_EQ(capture.count("It was last played on seed S1 (save file ty_save_S1_Tarn.json): connect to THAT room"), 1u);
    EXPECT_TRUE(rio::refusal_banner().has_value());
    EXPECT_EQ(store_text(), before);
    ticks(5);
    EXPECT_EQ(world.inventory().held(kHerb), 0u);

    saves->leave();
    EXPECT_TRUE(rio::clear_refusal_if_rearmable());
    EXPECT_FALSE(rio::refusal_latched());
    enter(0);
    rio::arm_or_refuse(config("S2", {ledgered(0, kHerb)}), store_path(), 0);
    EXPECT_TRUE(rio::refusal_latched());
}

TEST_F(ReconcilerSession, CursorWithoutAStoreGivesNothingTwice) {
    enter(1);
    rio::arm_or_refuse(config("S1", {ledgered(0, kHerb), ledgered(1, kHerb), ledgered(2, kHerb)}), store_path(), 2);
    EXPECT_EQ(rio::resume_verdict(), 1);
    ticks(20);
    EXPECT_EQ(world.inventory().held(kHerb), 1u);
}

// A record the character's play time cannot belong to (written when the slot's character had
// played more than twice as long) is an older character's in the same save slot: with no marker
// its owed items are dropped, also when the older path's cursor resumes the new character, and
// the record takes the new character's play time.
TEST_F(ReconcilerSession, AnOlderCharactersOwedItemsAreDroppedWhenTheCursorResumes) {
    constexpr std::uint32_t kOwedGoods = 0x40001F40;
    constexpr std::uint32_t kOwedArmour = 0x10000000 | 1000;
    enter(0);
    saves->leave();
    sim::SimSaves::SavedCharacter younger = *saves->saved(0);
    younger.play_time_ms = 40'000;
    saves->put(0, younger);
    reset();
    enter(0);
    std::ofstream(store_path()) << fmt::format(
        R"({{"entries":{{"Tarn\u001f0":{{"play_time_ms":100000,"watermark":1}}}},"legacy":{{}},)"
        R"("unique_goods_debt":{{"Tarn\u001f0":[{}]}},"unique_protector_debt":{{"Tarn\u001f0":[{}]}}}})",
        kOwedGoods, kOwedArmour);
    rio::arm_or_refuse(config("S1", {ledgered(0, kHerb), ledgered(1, kHerb), ledgered(2, kHerb)}), store_path(), 2);
    EXPECT_EQ(capture.count("marker=Fresh slot=Tarn save_slot=Some(0)"), 1u);
    EXPECT_EQ(rio::resume_verdict(), 1);
    ticks(40);
    EXPECT_EQ(world.inventory().held(kHerb), 1u);  // resumed from the cursor
    EXPECT_EQ(world.inventory().held(kOwedGoods), 0u);
    EXPECT_EQ(world.inventory().held(kOwedArmour), 0u);
    const std::string stored = store_text();
    EXPECT_THAT(stored, HasSubstr("\"unique_goods_debt\":{}"));
    EXPECT_THAT(stored, HasSubstr("\"unique_protector_debt\":{}"));
    EXPECT_THAT(stored, HasSubstr("\"play_time_ms\":40"));
}

// A bundle the save's receipt cannot count: its pieces are owed (told once, with a toast) and
// handed out by what the bag holds, and the items after it arrive.
TEST_F(ReconcilerSession, OversizedBundleIsOwedAndToldOnceAndLaterItemsArrive) {
    enter(0);
    rc::ReceivedKind::Bundle bundle;
    for (std::uint32_t i = 0; i < 16; ++i) bundle.members.push_back(0x10000000u + 1000 * (i + 1));
    rio::arm_or_refuse(config("S1", {{"Big Set", bundle, 0}, ledgered(1, kHerb)}), store_path(), 0);
    ticks(60);
    EXPECT_EQ(world.inventory().held(kHerb), 1u);
    for (const std::uint32_t member : bundle.members) EXPECT_EQ(world.inventory().held(member), 1u) << member;
    EXPECT_EQ(capture.count("[reconcile] armour bundle at TY index 0 with 16 members cannot carry a receipt"), 1u);
    EXPECT_THAT(rio::take_pending_notice().value_or(""), HasSubstr("16 armour pieces"));
    EXPECT_THAT(store_text(), HasSubstr("\"unique_protector_debt\":{}"));
}

TEST_F(ReconcilerSession, NeverShowingUniqueGoodIsParkedOnceWithItsReportAndOwed) {
    enter(0);
    world.set_inventory_capacity(static_cast<std::uint32_t>(world.inventory().normal().size()));
    const std::uint32_t unique = 0x40001F40;
    rio::arm_or_refuse(config("S1", {{"Lift Medallion", rc::ReceivedKind::UniqueGoods{unique, {}}, 0}}), store_path(), 0);
    ticks(40);
    EXPECT_EQ(capture.count("[reconcile] INERT: goods 0x40001f40 accepted 3 grant(s)"), 1u);
    EXPECT_EQ(capture.count("want[full_id=0x40001f40 category_nibble=0x4 row=8000]"), 1u);
    EXPECT_THAT(store_text(), HasSubstr("\"unique_goods_debt\":{\"Tarn"));

    // Held at last (as after a load): the debt is cleared on the next write.
    world.set_inventory_capacity(256);
    world.place_item(unique, 1);
    saves->leave();
    reset();
    enter(0);
    rio::arm_or_refuse(config("S1", {{"Lift Medallion", rc::ReceivedKind::UniqueGoods{unique, {}}, 0}}), store_path(), 0);
    ticks(5);
    EXPECT_THAT(store_text(), HasSubstr("\"unique_goods_debt\":{}"));
}

TEST_F(ReconcilerSession, DryRunReportsAndLeavesStoreAndBandAlone) {
    env["RECONCILE_DRYRUN"] = "1";
    enter(0);
    rio::arm_or_refuse(config("S1", {ledgered(0, kHerb)}), store_path(), 0);
    ticks(3);
    EXPECT_GE(capture.count("[reconcile dryrun] stable=true desired(flags=0 unique_goods=0 ledger=1) would-apply 1 "
                            "action(s): [GrantLedgered { index: 0, full_id: 1073745824, qty: 1 }]"),
              1u);
    kestrune_tessary::runtime::flush_save_writes();
    EXPECT_FALSE(std::filesystem::exists(store_path()));
    EXPECT_FALSE(marker().has_value());
    EXPECT_EQ(world.inventory().held(kHerb), 0u);
}

TEST_F(ReconcilerSession, DeliveryWarningOnlyAMinuteIntoAStayInTheWorldWithoutArming) {
    rio::note_in_world(1000);
    rio::note_in_world(5000);  // the first moment of the stay counts
    EXPECT_FALSE(rio::warn_delivery_not_started(60999).has_value());
    EXPECT_EQ(rio::warn_delivery_not_started(61000), std::optional<std::string>(std::string(rio::kDeliveryNotStartedToast)));
    EXPECT_TRUE(rio::warn_delivery_not_started(70000).has_value());
    EXPECT_EQ(capture.count("[reattach] delivery SUSPENDED (NeverArmed) after 60000ms in-world"), 1u);
    env["RECONCILE_DRYRUN"] = "1";
    EXPECT_FALSE(rio::warn_delivery_not_started(70000).has_value());
    env.erase("RECONCILE_DRYRUN");
    env["RECONCILE_APPLY"] = "none";
    EXPECT_FALSE(rio::warn_delivery_not_started(70000).has_value());
    env.erase("RECONCILE_APPLY");

    // At the title menu nothing is to be delivered, however long the player sits there; the next
    // stay counts from its own entry.
    rio::note_world_exit();
    EXPECT_FALSE(rio::warn_delivery_not_started(200000).has_value());
    rio::note_in_world(300000);
    EXPECT_FALSE(rio::warn_delivery_not_started(359999).has_value());
    EXPECT_TRUE(rio::warn_delivery_not_started(360000).has_value());
}

// A consumed tier owes two goods at one receive index and the burst lets one out per pass. The
// game saves between them (a save and quit) or before the first (then crashes back to that save):
// the next start resumes where the save stands, neither doubling nor losing a goods.
TEST_F(ReconcilerSession, AnIndexHalfDeliveredResumesWhereTheSaveStandsAfterAQuitOrACrash) {
    constexpr std::uint32_t kLampA = 0x40000FAA;
    constexpr std::uint32_t kLampB = 0x40000FAB;
    const rc::ReceivedKind::Progressive lamp{0x40000B67, {rc::ProgressiveTier{{kLampA, kLampB}, {}, true}}};
    const auto items = [&] { return config("S1", {ledgered(0, kHerb), {"Progressive Lamp", lamp, 1}}); };
    env["RECONCILE_GRANT_BURST"] = "1";
    const auto tick_until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done(); ++i) ticks(1);
        return done();
    };
    struct Case {
        const char* name;
        std::uint32_t slot;
        bool crash;
    };
    for (const Case c : {Case{"save and quit after the first goods", 0, false},
                         Case{"crash back to a save made before the first goods", 1, true}}) {
        SCOPED_TRACE(c.name);
        reset();
        enter(c.slot);
        rio::arm_or_refuse(items(), store_path(), 0);
        ASSERT_TRUE(tick_until([&] { return world.inventory().held(kHerb) == 1; }));
        saves->save();  // the marker stands at the lamp's index; nothing of the tier yet
        const sim::SimSaves::SavedCharacter before_tier = *saves->saved(c.slot);
        ASSERT_TRUE(tick_until([&] { return world.inventory().held(kLampA) == 1; }));
        ASSERT_EQ(world.inventory().held(kLampB), 0u);

        saves->leave();  // the game saves as it quits
        if (c.crash) saves->put(c.slot, before_tier);
        reset();
        enter(c.slot);
        capture.clear();
        rio::arm_or_refuse(items(), store_path(), 0);
        EXPECT_EQ(capture.count("marker=Resume { watermark: 1 }"), 1u);
        ticks(40);
        EXPECT_EQ(world.inventory().held(kHerb), 1u);
        EXPECT_EQ(world.inventory().held(kLampA), 1u);
        EXPECT_EQ(world.inventory().held(kLampB), 1u);
        saves->leave();
    }
}

// A shop opened through the host's talk scripts (the detour the core tick installs stamps each
// command): the goods gate closes at once and holds every grant until two quiet seconds have
// passed since the last command.
TEST_F(ReconcilerSession, AShopOpenClosesTheGoodsGateUntilTwoQuietSecondsHavePassed) {
    talk.emplace(world);
    kestrune_tessary::esd_probe::test_support::set_receivers({});
    kestrune_tessary::esd_probe::install();
    ASSERT_FALSE(kestrune_tessary::esd_probe::hook_failed());
    enter(0);
    rio::arm_or_refuse(config("S1", {ledgered(0, kHerb)}), store_path(), 0);
    talk->open_shop(100500, 100524);
    ticks(60);  // a second in the shop
    EXPECT_EQ(world.inventory().held(kHerb), 0u);
    EXPECT_EQ(capture.count("[reconcile] goods gate CLOSED (ESD talk 1000 cmd 22 args [100500, 100524, 0, 0])"), 1u);
    EXPECT_EQ(capture.count("[reconcile] goods gate OPEN"), 0u);
    ticks(90);
    EXPECT_EQ(world.inventory().held(kHerb), 1u);
    EXPECT_EQ(capture.count("[reconcile] goods gate OPEN after "), 1u);
}

// A debt the armed session carries while its planner owes nothing itself (a parked good whose
// park a world edge lifted): a pass that owns no class still settles it once the bag holds the
// good, and keeps it while the bag does not.
TEST_F(ReconcilerSession, ADebtOfTheSessionAloneIsSettledByAPassOwningNoClass) {
    env["RECONCILE_APPLY"] = "none";
    const std::uint32_t unique = 0x40001F40;
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held);
        reset();
        enter(0);
        if (held) world.place_item(unique, 1);
        rio::ArmedReconciler armed{rc::Reconciler(config("S1", {{"Lift Medallion", rc::ReceivedKind::UniqueGoods{unique, {}}, 0}}), 0),
                                   rio::ReconcileStore{store_path(), {}, true},
                                   "Tarn",
                                   {unique},
                                   {},
                                   -1,
                                   si::session_identity("S1", "Tarn"),
                                   std::make_unique<rio::LiveBackend>()};
        ASSERT_TRUE(rio::arm(std::move(armed)));
        ticks(3);
        rio::with_armed([&](rio::ArmedReconciler& a) {
            EXPECT_EQ(a.owed_goods, held ? std::set<std::uint32_t>{} : std::set<std::uint32_t>{unique});
        });
        saves->leave();
    }
}

}  // namespace reconciler_session_test
