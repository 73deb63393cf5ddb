// Region sync both ways: a session connected over loopback to the test server fixture, peers'
// RegionSync bounces scripted through the fixture, the core's region steps and the simulated
// game's event flags they open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/core/bounces.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/region_phases.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/core/world_edge.hpp"
#include "kestrune_tessary/progression/region_sync.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace region_sync_session_test {

namespace kc = kestrune_tessary::core;
namespace rsync = kestrune_tessary::region_sync;
namespace json = boost::json;
using session_test::Harness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint32_t kA = 76101, kB = 76102, kC = 76103, kSolwood = 76104, kOdd = 76105;

fixture::RoomSpec room(bool sync_on) {
    auto spec = session_test::sample_room();
    auto& slot = spec.players.at(0).slot_data.as_object();
    slot["options"] = json::object{{"region_sync", sync_on ? 1 : 0}};
    // No goal: with goal locations and no goal items the goal gate opens every region flag of
    // the seed on its own, which would hide what the sync did or did not open.
    slot.erase("goalLocations");
    slot["regionOpenFlags"] = json::object{{"a Lock", kA}, {"b Lock", kB}, {"c Lock", kC}, {"Solwood Lock", kSolwood},
                                           {"Odd", kOdd}};
    return spec;
}

class RegionSyncSession : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        rsync::test_support::reset_process_state();
    }
    void TearDown() override {
        rsync::test_support::reset_process_state();
        HookSim::TearDown();
    }
    void connect(bool sync_on = true) {
        h.start_server(room(sync_on));
        state = h.core(h.config());
        ASSERT_TRUE(state && Harness::connect(*state));
        kc::TickFrame frame;
        frame.room_seed = kc::connected_client(*state)->seed_name;
        session_test::apply_slot_data(*state, frame);
        ASSERT_TRUE(state->seed.slot_data_applied);
    }
    // The region steps of one tick with items allowed to land: inbound events, progression, lines.
    void tick() {
        shared::core::pump_client_events(state->driver);
        kc::TickFrame frame;
        frame.grant_gate = true;
        kc::region_progression_phase(kc::tick_context(*state), state->seed, state->receive, state->progression,
                                     state->world, frame);
        kc::region_lines_phase(kc::tick_context(*state), state->seed, frame);
        kc::inbound_events_phase(kc::tick_context(*state), state->seed);
    }
    // Only the bounce itself counts: other messages of the connection can arrive in between.
    std::size_t bounces_taken() const {
        std::size_t n = 0;
        for (const auto& e : state->driver.events)
            n += std::holds_alternative<tessary_rs::client::event::Bounced>(e) ||
                 std::holds_alternative<tessary_rs::client::event::DeathLink>(e);
        return n;
    }
    void bounce_in(json::value data) {
        json::object message{{"tags", json::array{"RegionSync"}}, {"slots", json::array{1}}, {"data", std::move(data)}};
        const auto before = bounces_taken();
        h.server->with_room([&](fixture::Room& r) { return r.bounce(message); });
        ASSERT_TRUE(Harness::pump_until(*state, [&] { return bounces_taken() > before; }));
        kc::inbound_events_phase(kc::tick_context(*state), state->seed);
    }
    static json::object from(std::string source, std::string region) {
        return {{"region", std::move(region)}, {"source", std::move(source)}, {"time", 1.5}};
    }
    std::vector<std::string> sent_regions() {
        std::vector<std::string> out;
        h.server->inspect_room([&](const fixture::Room& r) {
            for (const auto& b : r.bounces()) out.emplace_back(b.at("data").at("region").as_string());
        });
        return out;
    }
    bool wait_for_sent(std::size_t n) {
        return h.server->wait_until([&] { return sent_regions().size() >= n; });
    }
    std::vector<std::string> connection_log() const {
        std::vector<std::string> out;
        for (const auto& e : state->driver.log) out.push_back(tessary_rs::client::to_string(e.text));
        return out;
    }

    Harness h;
    session_test::SessionPtr state;
    ks_base::log::Capture log;
};

TEST_F(RegionSyncSession, APeersRegionOpensOnceWithItsLineAndIsNeverEchoed) {
    connect();
    bounce_in(from("Wren", "Solwood"));
    bounce_in(from("Brisk", "Solwood"));  // same region, another source: not queued twice
    bounce_in(from("Tarn", "a"));         // own echo
    EXPECT_EQ(rsync::test_support::pending_count(), 1u);
    EXPECT_EQ(log.count("RegionSync: inbound bounce not applicable (own echo or malformed)"), 1u);

    tick();
    EXPECT_TRUE(flags->get(kSolwood));
    EXPECT_THAT(connection_log(), ::testing::Contains("Region Sync: Solwood opened by Wren"));
    EXPECT_EQ(rsync::test_support::pending_count(), 0u);
    EXPECT_TRUE(rsync::announced_names_snapshot().contains("Solwood"));

    // This world's own open region goes out; the one a peer opened never does.
    flags->set(kA, true);
    h.clock.advance(std::chrono::seconds(121));
    tick();
    ASSERT_TRUE(wait_for_sent(1));
    EXPECT_THAT(sent_regions(), ElementsAre("a"));

    // A peer's region that is already open here is not recorded: this world keeps announcing it.
    bounce_in(from("Wren", "a"));
    tick();
    EXPECT_FALSE(rsync::announced_names_snapshot().contains("a"));
}

TEST_F(RegionSyncSession, OpenRegionsGoOutSortedThenNotForTwoMinutesAndAtOnceAfterASeedChange) {
    connect();
    flags->set(kB, true);
    flags->set(kA, true);
    flags->set(kC, true);
    flags->set(kOdd, true);  // no " Lock": never announced
    tick();
    ASSERT_TRUE(wait_for_sent(3));
    std::vector<json::object> bounces;
    h.server->inspect_room([&](const fixture::Room& r) { bounces = r.bounces(); });
    ASSERT_EQ(bounces.size(), 3u);
    EXPECT_EQ(bounces[0].at("tags"), json::parse(R"(["RegionSync"])"));
    EXPECT_EQ(bounces[0].at("data").at("source"), "Tarn");
    EXPECT_TRUE(bounces[0].at("data").at("time").is_double());
    EXPECT_THAT(sent_regions(), ElementsAre("a", "b", "c"));

    h.clock.advance(std::chrono::seconds(119));
    tick();
    h.clock.advance(std::chrono::milliseconds(900));
    tick();
    // A marker sent after the two steps: everything they sent has arrived once it has.
    std::vector<std::string> marker{"marker"};
    kc::broadcast_region_sync(kc::tick_context(*state), state->seed, marker);
    ASSERT_TRUE(wait_for_sent(4));
    EXPECT_THAT(sent_regions(), ElementsAre("a", "b", "c", "marker")) << "nothing within the 120-second window";

    // The seed changes: the state is reset and the next step announces at once.
    state->reset_per_seed_state();
    rsync::set_enabled(true);
    state->seed.seed_config.emplace();
    state->seed.seed_config->region_locks.region_open_flags = {{"a Lock", kA}};
    tick();
    ASSERT_TRUE(wait_for_sent(5));
    EXPECT_EQ(sent_regions().back(), "a");
}

TEST_F(RegionSyncSession, HostileBouncesStayBoundedAndClear) {
    connect();
    bounce_in(json::value("not an object"));
    bounce_in(json::array{1, 2});
    bounce_in(json::object{{"source", "Wren"}, {"region", 7}});
    EXPECT_EQ(log.count("RegionSync: inbound bounce not applicable (own echo or malformed)"), 3u);

    // A 1 MB region is answered at once, its text cut for the line; nothing is queued.
    bounce_in(from("Wren\x1b[2J", std::string(1 << 20, 'r')));
    EXPECT_EQ(rsync::test_support::pending_count(), 0u);
    EXPECT_EQ(log.count("RegionSync: '" + std::string(64, 'r') + "' from Wren?[2J names no region in this seed -- ignored"),
              1u);

    // 10,000 distinct regions while the player is away: the queue stops at its bound, one line.
    for (int i = 0; i < 10000; ++i) rsync::queue_inbound({"Wren", "Region " + std::to_string(i)});
    EXPECT_EQ(rsync::test_support::pending_count(), rsync::kQueueLimit);
    EXPECT_EQ(log.count("RegionSync: inbound queue full"), 1u);
    tick();  // the unknown names drain with their warnings
    EXPECT_EQ(rsync::test_support::pending_count(), 0u);
    EXPECT_EQ(log.count("names no region in this seed -- ignored"), 1u + rsync::kQueueLimit);
    rsync::queue_inbound({"Wren", "Solwood"});
    EXPECT_EQ(rsync::test_support::pending_count(), 1u);
}

TEST_F(RegionSyncSession, OffSwitchIgnoresBouncesAndAnnouncesNothing) {
    connect(false);
    bounce_in(from("Wren", "Solwood"));
    flags->set(kA, true);
    tick();
    EXPECT_EQ(rsync::test_support::pending_count(), 0u);
    EXPECT_FALSE(flags->get(kSolwood));
    EXPECT_THAT(sent_regions(), IsEmpty());
}

TEST_F(RegionSyncSession, PoisonedLocksMakeTheirStepsDoNothing) {
    connect();
    rsync::queue_inbound({"Wren", "Solwood"});
    rsync::test_support::poison(rsync::test_support::Lock::announced);
    tick();
    EXPECT_TRUE(flags->get(kSolwood));
    EXPECT_THAT(connection_log(), ::testing::Contains("Region Sync: Solwood opened by Wren"))
        << "the line is produced though the region is not recorded";
    EXPECT_TRUE(rsync::announced_names_snapshot().empty());

    rsync::test_support::poison(rsync::test_support::Lock::queue);
    rsync::queue_inbound({"Wren", "b"});
    rsync::test_support::poison(rsync::test_support::Lock::timer);
    flags->set(kA, true);
    tick();
    EXPECT_FALSE(flags->get(kB));
    EXPECT_EQ(rsync::test_support::pending_count(), 0u);
}

TEST_F(RegionSyncSession, TheSlotDataApplicationArmsTheTrackerAndKeepsTheFogWalls) {
    auto spec = room(true);
    auto& slot = spec.players.at(0).slot_data.as_object();
    slot["locationRegions"] = json::parse(R"({"A": [9001, 9002], "B": [9003]})");
    slot["regionCoarseKeys"] = json::parse(R"({"B": "A"})");
    slot["fogWalls"] = json::parse(R"([{"openFlag": 76104, "blockId": 7, "x": 1, "y": 2, "z": 3}])");
    h.start_server(std::move(spec));
    state = h.core(h.config());
    ASSERT_TRUE(state && Harness::connect(*state));
    kc::TickFrame frame;
    frame.room_seed = kc::connected_client(*state)->seed_name;
    session_test::apply_slot_data(*state, frame);
    ASSERT_TRUE(state->seed.seed_config && state->seed.seed_config->fog_walls);
    EXPECT_EQ(state->seed.seed_config->fog_walls->walls.size(), 1u);
    EXPECT_TRUE(log.contains("fogwall: 1 wall(s) configured (1 placed, 0 awaiting transform), debug_capture=false"));
    EXPECT_EQ(state->view.tracker_regions.location_keys.at(9003), "A");
    EXPECT_TRUE(log.contains("tracker regions ARMED from slot_data: 3 location(s) across 2 region(s) -- "
                             "unobtainableLocations ABSENT"));
    EXPECT_TRUE(rsync::enabled());
}

}  // namespace region_sync_session_test
