// The merchant hints in a session connected over loopback to the test server fixture: a shop
// open queues one CreateHints of its foreign slots, the scouts-and-hints phase sends it, and a
// request the client refuses un-claims its locations for the next open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace merchant_hints_session_test {

namespace kc = kestrune_tessary::core;
namespace scout = kestrune_tessary::scout_proof;
namespace hints = kestrune_tessary::shop_hints;
namespace sim = platform::host::sim;
namespace json = boost::json;
using session_test::Harness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Contains;

// Changes the sample room to two named locations whose items belong to player 2. Location 9999 has
// a flag in the slot data but no name in the game's data, which is the gap the refused request
// depends on. The changed name table gets its own checksum, so data cached for the sample room is
// not taken for it.
fixture::RoomSpec hint_room() {
    auto room = session_test::sample_room();
    auto& game = room.games.at("Kestrune").as_object();
    game["location_name_to_id"] = json::parse(R"({"Old Chapel - Chest": 9001, "Old Chapel - Altar": 9002})");
    game["checksum"] = "kestrune-hint-room";
    room.players.at(0).slot_data = json::parse(R"({"locationFlags": {"9001": 1040001, "9002": 1040002,
                                                                     "9999": 1040009}})");
    room.players.at(0).locations = {{9001, {5001, 2, 0}}, {9002, {5001, 2, 0}}};
    return room;
}

// Supplies a throwaway tick frame, since these tests apply the slot data outside the normal tick.
void apply_slot_data(session_test::Session& state) {
    kc::TickFrame frame;
    session_test::apply_slot_data(state, frame);
}

// Runs the phases with this number by themselves, so a test decides exactly when queued hints may
// go out. A number that matches no phase does nothing.
void run_phase(session_test::Session& state, std::uint8_t number) {
    kc::TickFrame frame;
    for (const auto& phase : kc::phases()) {
        if (phase.number == number) phase.run(state, frame);
    }
}

// Unpacks the JSON array in every frame the server has received and keeps the location lists of
// its CreateHints commands in order. The frames are not consumed, so later calls include earlier
// requests.
std::vector<std::vector<std::int64_t>> hints_sent(const fixture::TestServer& server) {
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& frame : server.frames()) {
        const auto doc = json::parse(frame.text);
        for (const auto& m : doc.as_array()) {
            const auto& o = m.as_object();
            if (o.at("cmd").as_string() != "CreateHints") continue;
            std::vector<std::int64_t> ids;
            for (const auto& id : o.at("locations").as_array()) ids.push_back(id.to_number<std::int64_t>());
            out.push_back(std::move(ids));
        }
    }
    return out;
}

// Provides a three-row shop and leaves server, session and scout data to the tests. The hint and
// scout state lives in the modules, not in the session, so it is cleared on both sides of a test.
class MerchantHintsSession : public ::testing::Test {
protected:
    void SetUp() override {
        scout::test_support::reset();
        hints::test_support::reset();
        host.install();
        std::vector<sim::ParamRow> rows;
        for (std::uint32_t i = 0; i < 3; ++i) {
            sim::ShopLineupRow r;
            r.equip_id = 150;
            r.equip_type = 3;
            // Gives the rows the flags 1040001, 1040002 and 1040009. They map to locations 9001,
            // 9002 and 9999, so a test picks a good or a refused batch by how far its shop span
            // reaches.
            r.event_flag_for_stock = 1040000 + (i == 2 ? 9 : i + 1);
            rows.push_back(r.row(100500 + i));
        }
        params.load(sim::holder::ShopLineupParam, sim::shop_lineup_table(std::move(rows)));
    }
    void TearDown() override {
        scout::test_support::reset();
        hints::test_support::reset();
    }

    // Declared first because the flags and the parameter tables are built on this host.
    sim::SimHost host;
    sim::EventFlagMan flags{host, {{1040}}};
    sim::ParamRepository params{host};
    Harness h;
};

// The lock-hint ledger is asked for before the shop's hints go out, in the phase's order.
TEST_F(MerchantHintsSession, TheLockHintLedgerComesBeforeTheShopHints) {
    h.start_server(hint_room());
    auto state = h.core(h.config());
    ASSERT_TRUE(state && Harness::connect(*state));
    apply_slot_data(*state);
    scout::test_support::publish({{9001, {std::nullopt, "Lantern Oil", "Wren", "Lanternfall", 2, true, 1}},
                                  {9002, {std::nullopt, "Rope", "Wren", "Lanternfall", 2, true, 2}}});
    // Queues the batch; nothing is sent until the phase runs.
    hints::on_shop_open(100500, 100501);
    run_phase(*state, 40);
    // Waiting for the hints is enough for both commands: a ledger request that comes first has
    // already arrived by then.
    ASSERT_TRUE(h.server->wait_until([&] { return !hints_sent(*h.server).empty(); }));
    std::vector<std::string> order;
    for (const auto& frame : h.server->frames()) {
        const auto doc = json::parse(frame.text);
        for (const auto& m : doc.as_array()) {
            const auto& o = m.as_object();
            const std::string cmd(o.at("cmd").as_string());
            // Both kinds go into one list, so the final comparison checks their relative order as
            // well as that there is one of each.
            if (cmd == "CreateHints") order.push_back(cmd);
            if (cmd == "Get" && json::serialize(o.at("keys")).find("ks_lockhints_") != std::string::npos) {
                order.push_back("lock-hint ledger");
            }
        }
    }
    EXPECT_THAT(order, ElementsAre("lock-hint ledger", "CreateHints"));
}

TEST_F(MerchantHintsSession, AnOpenSendsOneCreateHintsAndARefusedRequestUnClaims) {
    h.start_server(hint_room());
    auto state = h.core(h.config());
    ASSERT_TRUE(state && Harness::connect(*state));
    apply_slot_data(*state);  // the slot-data application configures the hints
    scout::test_support::publish({{9001, {std::nullopt, "Lantern Oil", "Wren", "Lanternfall", 2, true, 1}},
                                  {9002, {std::nullopt, "Rope", "Wren", "Lanternfall", 2, true, 2}}});
    ks_base::log::Capture log;
    hints::on_shop_open(100500, 100501);
    run_phase(*state, 40);
    // The request crosses a real loopback connection, so the server may see it a little after the
    // phase returns.
    ASSERT_TRUE(h.server->wait_until([&] { return !hints_sent(*h.server).empty(); }));
    EXPECT_THAT(hints_sent(*h.server), ElementsAre(ElementsAre(9001, 9002)));
    EXPECT_TRUE(log.contains("shop-hints: announced 2 foreign shop location(s) to the multiworld: [9001, 9002]"));
    // The locations are still claimed from the first open, so opening the same shop again queues
    // nothing.
    hints::on_shop_open(100500, 100501);
    EXPECT_THAT(hints::test_support::pending(), IsEmpty());

    // A location the game's data does not know makes the client refuse the request: the batch's
    // locations are claimed no more.
    scout::test_support::publish({{9001, {std::nullopt, "Lantern Oil", "Wren", "Lanternfall", 2, true, 1}},
                                  {9999, {std::nullopt, "Rope", "Wren", "Lanternfall", 2, true, 2}}});
    // Drops the claims, so 9001 counts as new again for the batch that will be refused.
    hints::reset_on_world_entry();
    hints::on_shop_open(100500, 100502);
    // The span covers three rows, but 9002 is no longer in the published scout data and is left
    // out.
    EXPECT_THAT(hints::test_support::pending(), ElementsAre(ElementsAre(9001, 9999)));
    log.clear();
    run_phase(*state, 40);
    EXPECT_TRUE(log.contains("un-claiming 2 location(s) so the next shop open re-sends them"));
    // The refusal releases the whole batch, including 9001, which the game's data does know.
    EXPECT_THAT(hints::test_support::hinted(), IsEmpty());
    // Opening the shop again rebuilds the same batch, which is what the released claims are for.
    hints::on_shop_open(100500, 100502);
    EXPECT_THAT(hints::test_support::pending(), ElementsAre(ElementsAre(9001, 9999)));
}

// Frames without a shop open send nothing; each batch queued between two frames goes out on the
// next one, in the order of the opens, and a batch dropped by a world entry never goes out.
TEST_F(MerchantHintsSession, EachFrameSendsTheBatchesQueuedSinceTheLastOne) {
    h.start_server(hint_room());
    auto state = h.core(h.config());
    ASSERT_TRUE(state && Harness::connect(*state));
    apply_slot_data(*state);
    scout::test_support::publish({{9001, {std::nullopt, "Lantern Oil", "Wren", "Lanternfall", 2, true, 1}},
                                  {9002, {std::nullopt, "Rope", "Wren", "Lanternfall", 2, true, 2}}});
    ks_base::log::Capture log;
    // Two runs of the phase with nothing queued cover both the first and a repeated idle frame.
    run_phase(*state, 40);
    run_phase(*state, 40);
    EXPECT_FALSE(log.contains("shop-hints: announced"));

    hints::on_shop_open(100500, 100500);
    hints::reset_on_world_entry();  // the batch goes with the world it was queued in
    run_phase(*state, 40);
    EXPECT_FALSE(log.contains("shop-hints: announced"));

    // Two opens of one row each stay two batches; they are not merged into a single request.
    hints::on_shop_open(100500, 100500);
    hints::on_shop_open(100501, 100501);
    run_phase(*state, 40);
    // The server keeps what it received, so waiting for exactly two also shows that the batch
    // dropped above did not arrive.
    ASSERT_TRUE(h.server->wait_until([&] { return hints_sent(*h.server).size() == 2; }));
    EXPECT_THAT(hints_sent(*h.server), ElementsAre(ElementsAre(9001), ElementsAre(9002)));
    EXPECT_THAT(log.messages(), Contains("shop-hints: announced 1 foreign shop location(s) to the multiworld: [9001]"));
    EXPECT_THAT(hints::test_support::pending(), IsEmpty());

    log.clear();
    run_phase(*state, 40);
    EXPECT_FALSE(log.contains("shop-hints: announced"));
    // After a world entry both locations can be hinted again, and one open over both rows now
    // gives one batch of two.
    hints::reset_on_world_entry();
    hints::on_shop_open(100500, 100501);
    run_phase(*state, 40);
    EXPECT_TRUE(log.contains("shop-hints: announced 2 foreign shop location(s) to the multiworld: [9001, 9002]"));
}

}  // namespace merchant_hints_session_test
