// DeathLink and TrapLink both ways: a session connected over loopback to the test server
// fixture, the core's bounce steps, and the simulated game they act on.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/core/bounces.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/gameplay/deathlink.hpp"
#include "kestrune_tessary/gameplay/traps.hpp"
#include "platform/host/sim/screen.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace bounces_session_test {

namespace kc = kestrune_tessary::core;
namespace json = boost::json;
using session_test::Harness;

fixture::RoomSpec room(std::string_view options) {
    auto spec = session_test::sample_room();
    spec.players.at(0).slot_data.as_object()["options"] = json::parse(options);
    return spec;
}

class Bounces : public ks_test::HookSim {
protected:
    Bounces() : screen(host) {}
    void SetUp() override {
        HookSim::SetUp();
        kestrune_tessary::deathlink::test_support::reset_process_state();
        kestrune_tessary::traps::test_support::reset_process_state();
    }
    void TearDown() override {
        kestrune_tessary::deathlink::test_support::reset_process_state();
        kestrune_tessary::traps::test_support::reset_process_state();
        HookSim::TearDown();
    }
    void connect(std::string_view options, bool apply = true) {
        h.start_server(room(options));
        state = h.core(h.config());
        ASSERT_TRUE(state && Harness::connect(*state));
        if (!apply) return;
        kc::TickFrame frame;
        frame.room_seed = kc::connected_client(*state)->seed_name;
        session_test::apply_slot_data(*state, frame);
    }
    // The bounce steps of one tick after a frame of the game.
    void tick() {
        world.advance_frames(1);
        shared::core::pump_client_events(state->driver);
        kc::trap_link_broadcast_phase(kc::tick_context(*state), state->seed, state->receive);
        kc::inbound_events_phase(kc::tick_context(*state), state->seed);
        kc::death_link_phase(kc::tick_context(*state), state->seed, state->receive, state->save,
                             [&] { kc::write_save_state(*state); });
    }
    // Only the bounce itself counts: other messages of the connection can arrive in between.
    std::size_t bounces_taken() const {
        std::size_t n = 0;
        for (const auto& e : state->driver.events)
            n += std::holds_alternative<tessary_rs::client::event::Bounced>(e) ||
                 std::holds_alternative<tessary_rs::client::event::DeathLink>(e);
        return n;
    }
    // Another slot's bounce, and ticks until the client has taken it.
    void bounce_in(json::object message) {
        message["slots"] = json::array{1};
        const auto before = bounces_taken();
        h.server->with_room([&](fixture::Room& r) { return r.bounce(message); });
        ASSERT_TRUE(Harness::pump_until(*state, [&] { return bounces_taken() > before; }));
        tick();
    }
    std::vector<json::object> sent_bounces() {
        std::vector<json::object> out;
        h.server->inspect_room([&](const fixture::Room& r) { out = r.bounces(); });
        return out;
    }
    bool wait_for_bounces(std::size_t n) {
        return h.server->wait_until([&] { return sent_bounces().size() >= n; });
    }

    ks_test::sim::SimScreen screen;
    Harness h;
    session_test::SessionPtr state;
    ks_base::log::Capture log;
};

json::object death_link_from(std::string source, std::string cause) {
    return {{"tags", json::array{"DeathLink"}},
            {"data", {{"time", 1700000000.5}, {"source", source}, {"cause", cause}}}};
}

TEST_F(Bounces, AnotherSlotsDeathKillsWithAmnestyAndKeepsTheRunes) {
    connect(R"({"death_link": 1, "death_link_amnesty_inbound": 3})");
    world.set_runes(5000);
    bounce_in(death_link_from("Tarn", "Tarn fell."));  // own echo: silent
    EXPECT_FALSE(log.contains("DeathLink received from 'Tarn'"));
    bounce_in(death_link_from("Wren", "Wren drowned."));
    bounce_in(death_link_from("Wren", "Wren drowned."));
    EXPECT_EQ(log.count("but inbound amnesty pardoned it"), 2u);
    EXPECT_GT(world.hp(), 0);
    bounce_in(death_link_from("Wren", std::string(1 << 20, 'x')));
    EXPECT_EQ(world.hp(), 0);
    EXPECT_TRUE(flags->get(76996));
    const std::string notice = "DeathLink: " + std::string(72, 'x');
    ASSERT_FALSE(state->toasts.toasts.empty());
    EXPECT_EQ(state->toasts.toasts.back().text, notice);

    world.respawn();
    for (int i = 0; i < 12; ++i) tick();
    EXPECT_EQ(world.runes(), 5000u);
    EXPECT_TRUE(sent_bounces().empty()) << "the death the client caused is not sent back";
}

TEST_F(Bounces, ADeathLinkBeforeSlotDataIsRefusedAsDisabled) {
    connect(R"({"death_link": 1})", false);
    bounce_in(death_link_from("Wren", "Wren drowned."));
    EXPECT_TRUE(log.contains("DeathLink received from 'Wren' but disabled for this slot -- ignored"));
    EXPECT_GT(world.hp(), 0);
}

TEST_F(Bounces, ALocalDeathIsSentEverySecondTimeWithTheSlotName) {
    connect(R"({"death_link": 1, "death_link_amnesty_outbound": 2})");
    tick();
    for (int death = 0; death < 2; ++death) {
        world.kill_player();
        tick();
        tick();
        world.respawn();
        for (int i = 0; i < 6; ++i) tick();
    }
    ASSERT_TRUE(wait_for_bounces(1));
    const auto sent = sent_bounces();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("tags"), json::array{"DeathLink"});
    EXPECT_EQ(sent[0].at("data").at("cause"), "Tarn died in the Hallowreach.");
    EXPECT_EQ(sent[0].at("data").at("source"), "Tarn");
    EXPECT_TRUE(log.contains("DeathLink: local death detected -> broadcasting"));
}

TEST_F(Bounces, TrapLinkInboundPathsAndTheBlackout) {
    connect(R"({"trap_link": 1})");
    const auto trap = [](json::value data) {
        json::object m{{"tags", json::array{"TrapLink"}}};
        if (!data.is_null()) m["data"] = std::move(data);
        return m;
    };
    bounce_in(trap(json::parse(R"({"source": 7, "trap_name": "Trap: Blackout"})")));
    EXPECT_TRUE(log.contains("TrapLink: inbound bounce has no string source -- ignored"));
    bounce_in(trap(json::parse(R"({"source": "Wren\u001b"})")));
    EXPECT_TRUE(log.contains("TrapLink: inbound bounce from Wren? has no trap_name -- ignored"));
    bounce_in(trap(json::parse(R"("not an object")")));
    EXPECT_EQ(log.count("TrapLink: inbound bounce has no string source -- ignored"), 2u);
    bounce_in(trap(json::parse(R"({"source": "Tarn", "trap_name": "Trap: Blackout"})")));
    bounce_in(trap(json::parse(R"({"source": "Wren", "trap_name": "Trap: Frost"})")));
    EXPECT_TRUE(log.contains("TrapLink: unknown foreign trap Trap: Frost from Wren -- ignored"));
    EXPECT_EQ(kestrune_tessary::traps::test_support::queued(), 0u);

    json::object both = trap(json::parse(R"({"source": "Wren", "trap_name": "Trap: Blackout"})"));
    both["tags"] = json::array{"TrapLink", "RegionSync"};
    bounce_in(both);
    EXPECT_EQ(kestrune_tessary::traps::test_support::queued(), 1u);
    EXPECT_TRUE(kestrune_tessary::traps::tick(1000));
    EXPECT_TRUE(screen.dark());
    kestrune_tessary::traps::tick(3500);
    EXPECT_FALSE(screen.dark());
    EXPECT_TRUE(sent_bounces().empty()) << "a trap that came by TrapLink is not sent again";
}

TEST_F(Bounces, OutboundTrapLinkCarriesTheExactData) {
    connect(R"({"trap_link": 1})");
    state->receive.trap_link_names = {"Trap: Blackout", "Trap: Rune Thief"};
    tick();
    ASSERT_TRUE(wait_for_bounces(2));
    const auto sent = sent_bounces();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("tags"), json::array{"TrapLink"});
    EXPECT_EQ(sent[0].at("data").at("source"), "Tarn");
    EXPECT_EQ(sent[0].at("data").at("trap_name"), "Trap: Blackout");
    EXPECT_DOUBLE_EQ(sent[0].at("data").at("time").to_number<double>(), 1'700'000'000.0);
    EXPECT_EQ(sent[1].at("data").at("trap_name"), "Trap: Rune Thief");
}

// ---- a bounce behind a flood of prints, and a connection replaced meanwhile ----------------------

// One message of the server: `prints` prints ("#0", "#1", ...), then Wren's DeathLink. A frame's
// pump handles a log's share of the prints; the rest of the batch, the bounce with it, waits in the
// driver for the next frames.
std::string prints_then_death_link(int prints) {
    json::array frame;
    for (int n = 0; n < prints; ++n) {
        frame.push_back(json::object{{"cmd", "PrintJSON"}, {"data", json::array{json::object{{"text", fmt::format("#{}", n)}}}}});
    }
    auto bounce = death_link_from("Wren", "Wren drowned.");
    bounce["cmd"] = "Bounced";
    frame.push_back(std::move(bounce));
    return json::serialize(frame);
}

class BounceBehindPrints : public Bounces {
protected:
    static constexpr int kPrints = 40;

    // A frame of the game with the per-frame task's driver update (the core tick included).
    void frame() {
        world.advance_frames(1);
        shared::core::update(*state, true);
    }
    bool frames_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool waiting_in_driver() const {
        const auto& waiting = state->driver.unhandled;
        return std::any_of(waiting.begin(), waiting.end(), [](const tessary_rs::client::ClientEvent& e) {
            return std::holds_alternative<tessary_rs::client::event::DeathLink>(e);
        });
    }
    // Connected with DeathLink on, the server's message sent, and frames until the driver has
    // handled some of its prints and holds the rest of the batch with the bounce.
    void flood_then_death_link() {
        connect(R"({"death_link": 1})");
        ASSERT_TRUE(frames_until([&] { return state->driver.waiting_lines.empty(); }));
        from = state->driver.log_appended;
        h.server->send_text(prints_then_death_link(kPrints));
        ASSERT_TRUE(frames_until([&] { return waiting_in_driver(); }));
        ASSERT_FALSE(log.contains("DeathLink received from 'Wren'"));
    }
    // The log lines appended since the message, as text.
    std::vector<std::string> lines_since() const {
        const auto& d = state->driver;
        std::vector<std::string> out;
        const std::uint64_t n = d.log_appended - from;
        for (std::size_t i = d.log.size() - std::min<std::size_t>(n, d.log.size()); i < d.log.size(); ++i) {
            out.push_back(tessary_rs::client::to_string(d.log[i].text));
        }
        return out;
    }
    // The prints' lines in their order, the DeathLink's notice after them.
    void expect_the_old_connections_lines() {
        const auto lines = lines_since();
        std::vector<std::string> prints;
        for (const auto& line : lines) {
            if (line.starts_with('#')) prints.push_back(line);
        }
        ASSERT_EQ(prints.size(), static_cast<std::size_t>(kPrints)) << ::testing::PrintToString(lines);
        for (int n = 0; n < kPrints; ++n) EXPECT_EQ(prints[static_cast<std::size_t>(n)], fmt::format("#{}", n));
        const auto notice = std::find(lines.begin(), lines.end(), "DeathLink: Wren drowned.");
        const auto last_print = std::find(lines.begin(), lines.end(), fmt::format("#{}", kPrints - 1));
        ASSERT_NE(notice, lines.end()) << ::testing::PrintToString(lines);
        EXPECT_GT(notice, last_print);
    }

    std::uint64_t from = 0;
};

// A reconnect to the same room while the batch drains: the bounce reaches the core before the old
// client goes, and the kill it brings lands once the connection is back.
TEST_F(BounceBehindPrints, AReconnectHandlesTheBounceFirst) {
    flood_then_death_link();
    const auto connections = state->driver.connections;
    tessary_rs::client::reconnect(state->driver);
    EXPECT_EQ(log.count("DeathLink received from 'Wren'"), 1u);
    EXPECT_TRUE(state->driver.events.empty());
    EXPECT_TRUE(state->driver.unhandled.empty());

    ASSERT_TRUE(frames_until([&] { return state->driver.connections > connections && world.hp() == 0; }))
        << "the kill the bounce brought never landed";
    ASSERT_TRUE(frames_until([&] { return state->driver.waiting_lines.empty(); }));
    expect_the_old_connections_lines();
    EXPECT_EQ(log.count("DeathLink received from 'Wren'"), 1u);
}

// A connect to another room (without DeathLink) while the batch drains: the bounce is handled under
// the room that sent it, and nothing of it reaches the new room's session: no tick of the new
// connection sees it, and its kill does not land in a seed that has DeathLink off.
TEST_F(BounceBehindPrints, AConnectToAnotherRoomHandlesTheBounceFirstAndCarriesNothingOver) {
    flood_then_death_link();
    auto other = room(R"({"death_link": 0})");
    other.seed_name = "another-seed";
    auto started = fixture::TestServer::start({.room = std::move(other)});
    ASSERT_TRUE(started.has_value()) << (started ? "" : started.error());
    auto server_b = std::move(*started);

    const auto connections = state->driver.connections;
    shared::core::connect(state->driver, server_b->url("ws"), "Tarn", std::nullopt);
    EXPECT_EQ(log.count("DeathLink received from 'Wren'"), 1u);
    EXPECT_TRUE(state->driver.events.empty());
    EXPECT_TRUE(state->driver.unhandled.empty());

    ASSERT_TRUE(frames_until([&] {
        return state->driver.connections > connections && state->seed.slot_data_applied &&
               kc::connected_client(*state)->seed_name == "another-seed" && state->driver.waiting_lines.empty();
    }));
    // A few ticks of the new room's session, each of which takes the events waiting for it.
    const auto ticks = state->ticks.tick_counter;
    ASSERT_TRUE(frames_until([&] { return state->ticks.tick_counter >= ticks + 3; }));
    expect_the_old_connections_lines();
    EXPECT_EQ(log.count("DeathLink received from 'Wren'"), 1u);
    EXPECT_FALSE(log.contains("DeathLink received from 'Wren' but disabled for this slot"));
    EXPECT_GT(world.hp(), 0);
    std::vector<json::object> sent_to_b;
    server_b->inspect_room([&](const fixture::Room& r) { sent_to_b = r.bounces(); });
    EXPECT_TRUE(sent_to_b.empty());
}

}  // namespace bounces_session_test
