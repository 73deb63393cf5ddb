// The first main road, end to end: the whole client in the simulated host (session state,
// connection driver and core tick, run by the host's task system once per simulated frame) against
// the test server fixture over loopback. A pickup of synthetic check goods becomes a location
// check on the server; the goods never reach the inventory.

#include "ks_test/temp_dir.hpp"
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "received_road.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/host/install.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/lib.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "shared/core.hpp"
#include "shared/core_driver.hpp"
#include "shared/frame_trace.hpp"
#include "tessary_rs/client.hpp"

namespace pickup_test {

namespace fs = std::filesystem;
namespace sim = platform::host::sim;
namespace tc = tessary_rs::client;
using Ids = std::vector<std::int64_t>;

// Tarn (slot 1) plays Kestrune; its locations 9001, 9003 and 9004 hold items for itself.
constexpr std::string_view kRoom = R"({
  "seed_name": "PickupSeed",
  "games": {"Kestrune": {
    "item_name_to_id": {"Smithing Stone": 7002, "Stonesword Key": 7004},
    "location_name_to_id": {"Chest": 9001, "Cellar": 9003, "Wagon": 9004}}},
  "players": [{"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "slot_data": {},
               "locations": {"9001": {"item": 7002, "player": 1, "flags": 0},
                             "9003": {"item": 7004, "player": 1, "flags": 1},
                             "9004": {"item": 7002, "player": 1, "flags": 0}}}]
})";

// Synthetic check goods: goods rows from 3780001 up carry their location.
constexpr std::uint32_t goods(std::uint32_t row) { return 0x40000000u | row; }
constexpr std::uint32_t kChestGoods = goods(3780001);   // location 9001
constexpr std::uint32_t kCellarGoods = goods(3780002);  // location 9003
constexpr std::uint32_t kWagonGoods = goods(3780003);   // location 9004

std::vector<Ids> location_checks(const fixture::TestServer& server) {
    std::vector<Ids> out;
    for (const auto& frame : server.frames()) {
        auto doc = boost::json::parse(frame.text);
        for (const auto& m : doc.as_array()) {
            if (m.at("cmd").as_string() != "LocationChecks") continue;
            Ids ids;
            for (const auto& id : m.at("locations").as_array()) ids.push_back(id.to_number<std::int64_t>());
            out.push_back(std::move(ids));
        }
    }
    return out;
}

// The WebSocket link with one fault on demand: the next LocationChecks frame is taken as sent and
// never leaves, as when the connection dies with the frame still in the socket's buffer.
class SwallowingLink final : public tc::Link {
public:
    SwallowingLink(std::unique_ptr<tc::Link> inner, std::atomic<int>& swallow)
        : inner_(std::move(inner)), swallow_(swallow) {}
    std::optional<tc::ReceiveResult> next_message() override { return inner_->next_message(); }
    void receive_all() override { inner_->receive_all(); }
    std::deque<tc::ReceiveResult> take_inbound() override { return inner_->take_inbound(); }
    std::expected<void, tessary_rs::error::Error> send(const tessary_rs::protocol::ClientMessage& message) override {
        if (std::holds_alternative<tessary_rs::protocol::LocationChecks>(message) && swallow_.load() > 0) {
            swallow_.fetch_sub(1);
            return {};
        }
        return inner_->send(message);
    }

private:
    std::unique_ptr<tc::Link> inner_;
    std::atomic<int>& swallow_;
};

class SwallowingAttempt final : public tc::LinkAttempt {
public:
    SwallowingAttempt(std::unique_ptr<tc::LinkAttempt> inner, std::atomic<int>& swallow)
        : inner_(std::move(inner)), swallow_(swallow) {}
    std::optional<std::expected<std::unique_ptr<tc::Link>, tessary_rs::error::Error>> poll() override {
        auto polled = inner_->poll();
        if (polled && polled->has_value()) {
            return std::expected<std::unique_ptr<tc::Link>, tessary_rs::error::Error>(
                std::make_unique<SwallowingLink>(std::move(**polled), swallow_));
        }
        return polled;
    }

private:
    std::unique_ptr<tc::LinkAttempt> inner_;
    std::atomic<int>& swallow_;
};

class PickupRoad : public ::testing::Test {
protected:
    // The room the server plays; a fixture of its own may serve another seed.
    virtual std::string_view room_text() const { return kRoom; }

    void SetUp() override {
        kestrune_tessary::detour::test_support::reset_process_state();
        auto room = fixture::parse_room(boost::json::parse(room_text()));
        ASSERT_TRUE(room.has_value()) << (room ? "" : room.error());
        auto started = fixture::TestServer::start({.room = std::move(*room)});
        ASSERT_TRUE(started.has_value()) << (started ? "" : started.error());
        server = std::move(*started);

        // The game: its executable, task system, goods table and a character in the world.
        host.install();
        host.set_singleton("CSTask", host.arena().allocate(0x100));
        std::vector<sim::ParamRow> rows;
        std::uint32_t row = 3780001;
        for (std::uint64_t location : {9001, 9003, 9004}) {
            sim::GoodsRow g;
            g.location_id = location;
            rows.push_back(g.row(row++));
        }
        params.load(sim::holder::EquipParamGoods, sim::goods_table(std::move(rows)));
        world.load_character();

        // The client, as the start-up worker builds it, on the host's clock.
        kestrune_tessary::install_game_services();
        shared::config::RawConfig config;
        config.url = server->url("ws");
        config.slot = "Tarn";
        // Sessions in tests never look for a published build on the internet.
        config.probes["update_check"] = false;
        auto built = received_road::Session::create(host.fake_clock(), services(config));
        ASSERT_TRUE(built.has_value());
        core = built->get();
        handle = shared::CoreHandle(std::move(*built));
        auto registered = kestrune_tessary::game::register_frame_task(handle);
        ASSERT_TRUE(registered.has_value()) << registered.error();
    }

    void TearDown() override { kestrune_tessary::detour::test_support::reset_process_state(); }

    shared::core::DriverServices services(shared::config::RawConfig file) {
        shared::core::DriverServices s;
        s.load_config = [file]() -> std::expected<shared::config::RawConfig, ks_base::Error> { return file; };
        s.save_config = [](const shared::config::RawConfig&) -> std::expected<void, ks_base::Error> { return {}; };
        s.start_connection = [this](std::optional<tessary_rs::InternedText> game,
                                    const tc::ConnectionSettings& settings) -> std::optional<tc::ClientState> {
            tc::ConnectionInputs in;
            in.url = settings.url;
            in.cache_dir = cache_dir;
            in.name = tessary_rs::intern(settings.slot);
            in.game = game;
            tc::Connector connector = [this](std::string url, const auto& tls, bool plain_fallback) {
                return std::unique_ptr<tc::LinkAttempt>(std::make_unique<SwallowingAttempt>(
                    tc::socket_connector()(std::move(url), tls, plain_fallback), swallow_location_checks));
            };
            return tc::connect_with(std::move(in), std::move(connector), host.clock());
        };
        return s;
    }

    // One simulated frame, with a moment of real time for the sockets.
    void frame() {
        world.advance_frames(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Frames until `done` holds; false after 3000 frames (50 s of game time).
    bool frames_until(const std::function<bool()>& done) {
        for (int i = 0; i < 3000; ++i) {
            if (done()) return true;
            frame();
        }
        return done();
    }
    // Connected and past the hold: the tick has installed the add-item hook.
    void play_until_hooked() {
        ASSERT_TRUE(frames_until([&] { return core->driver.connected(); }));
        const auto connected_at = host.fake_clock().now();
        ASSERT_TRUE(frames_until([] { return kestrune_tessary::detour::add_item_hook_installed(); }));
        // The driver holds the tick for 10 s of game time once the character is in the world.
        EXPECT_GE(host.fake_clock().now() - connected_at, std::chrono::seconds(10));
    }

    // Another copy of this save reports `location` while this client is away.
    void checked_elsewhere(std::int64_t location) {
        server->with_room([&](fixture::Room& room) {
            const fixture::SessionId other = 990001;
            room.on_open(other);
            room.on_frame(other, R"([{"cmd":"Connect","password":null,"name":"Tarn","game":"Kestrune","uuid":"x",)"
                                 R"("version":{"major":0,"minor":6,"build":6,"class":"Version"},"tags":[],)"
                                 R"("items_handling":7,"slot_data":false}])");
            room.on_frame(other, fmt::format(R"([{{"cmd":"LocationChecks","locations":[{}]}}])", location));
            room.on_close(other);
            return std::vector<fixture::Outgoing>{};
        });
    }

    // LocationChecks frames the link still has to swallow.
    std::atomic<int> swallow_location_checks{0};
    ks_test::TempDir cache_root{"ks-pickup-cache"};
    fs::path cache_dir = cache_root.path();
    std::unique_ptr<fixture::TestServer> server;
    sim::SimHost host;
    sim::SimWorld world{host};
    sim::ParamRepository params{host};
    shared::CoreHandle handle;
    received_road::Session* core = nullptr;  // owned by the handle; read between frames
};

TEST_F(PickupRoad, APickupBecomesExactlyOneLocationCheck) {
    play_until_hooked();
    EXPECT_EQ(world.pick_up(kChestGoods), 0u);  // swallowed by the hook
    ASSERT_TRUE(frames_until([&] { return !location_checks(*server).empty(); }));
    for (int i = 0; i < 60; ++i) frame();

    EXPECT_EQ(location_checks(*server), (std::vector<Ids>{{9001}}));
    std::set<std::int64_t> checked;
    server->inspect_room([&](const fixture::Room& r) { checked = r.checked_locations(1); });
    EXPECT_EQ(checked, (std::set<std::int64_t>{9001}));
    EXPECT_EQ(world.inventory().held(kChestGoods), 0u);
    EXPECT_TRUE(world.inventory().normal().empty());
}

TEST_F(PickupRoad, PickupsWhileTheServerIsDownGoOutInTheFirstTickAfterTheReconnect) {
    play_until_hooked();
    server->set_accepting(false);
    server->drop();
    ASSERT_TRUE(frames_until([&] { return !core->driver.connected(); }));

    world.pick_up(kCellarGoods);
    world.pick_up(kWagonGoods);
    checked_elsewhere(9004);
    for (int i = 0; i < 30; ++i) frame();
    EXPECT_TRUE(location_checks(*server).empty());
    EXPECT_EQ(world.inventory().held(kCellarGoods) + world.inventory().held(kWagonGoods), 0u);

    // The player reconnects from the overlay (between two frames, as the overlay's own frame does).
    server->set_accepting(true);
    tc::reconnect(core->driver);
    ASSERT_TRUE(frames_until([&] { return core->driver.connected(); }));
    // The frame that saw the connection come back also ran the tick, which sent the report.
    EXPECT_TRUE(core->checks.pending_checks.empty());
    ASSERT_TRUE(server->wait_until([&] { return !location_checks(*server).empty(); }));
    for (int i = 0; i < 60; ++i) frame();

    EXPECT_EQ(location_checks(*server), (std::vector<Ids>{{9003}}));
    std::set<std::int64_t> checked;
    server->inspect_room([&](const fixture::Room& r) { checked = r.checked_locations(1); });
    EXPECT_EQ(checked, (std::set<std::int64_t>{9003, 9004}));
}

TEST_F(PickupRoad, ACheckWhoseFrameNeverReachedTheServerIsSentAgainOnTheNextConnection) {
    play_until_hooked();
    swallow_location_checks.store(1);
    world.pick_up(kChestGoods);
    ASSERT_TRUE(frames_until([&] { return swallow_location_checks.load() == 0; }));
    for (int i = 0; i < 30; ++i) frame();
    EXPECT_TRUE(core->checks.pending_checks.empty());  // the client took it as sent
    EXPECT_TRUE(location_checks(*server).empty());

    // The connection dies with the frame lost; the player reconnects.
    server->drop();
    ASSERT_TRUE(frames_until([&] { return !core->driver.connected(); }));
    tc::reconnect(core->driver);
    ASSERT_TRUE(frames_until([&] { return core->driver.connected(); }));
    ASSERT_TRUE(server->wait_until([&] { return !location_checks(*server).empty(); }));
    for (int i = 0; i < 60; ++i) frame();

    EXPECT_EQ(location_checks(*server), (std::vector<Ids>{{9001}}));
    std::set<std::int64_t> checked;
    server->inspect_room([&](const fixture::Room& r) { checked = r.checked_locations(1); });
    EXPECT_EQ(checked, (std::set<std::int64_t>{9001}));

    // Once the server lists it as checked, a further reconnect sends nothing.
    server->drop();
    ASSERT_TRUE(frames_until([&] { return !core->driver.connected(); }));
    tc::reconnect(core->driver);
    ASSERT_TRUE(frames_until([&] { return core->driver.connected(); }));
    for (int i = 0; i < 60; ++i) frame();
    EXPECT_EQ(location_checks(*server), (std::vector<Ids>{{9001}}));
}

// A measuring program that installs a frame trace learns where a slow frame spent its time: every
// step of a frame in the world stamps it as it ends, the driver's steps first, then each core-tick
// phase that ran, in the tick's own order.
TEST_F(PickupRoad, EveryStepOfAFrameInTheWorldStampsAnInstalledTraceInOrder) {
    play_until_hooked();
    shared::frame_trace::Recorder trace;
    shared::frame_trace::install(&trace);
    trace.begin();
    world.advance_frames(1);
    shared::frame_trace::install(nullptr);

    std::vector<std::string_view> steps;
    auto last = trace.began();
    for (std::size_t i = 0; i < trace.marks(); ++i) {
        steps.push_back(trace.mark_at(i).step);
        EXPECT_GE(trace.mark_at(i).ended, last) << trace.mark_at(i).step;
        last = trace.mark_at(i).ended;
    }
    const std::vector<std::string_view> driver = {"task entry and respec step",
                                                  "session lock and static-table read-ahead",
                                                  "client poll",
                                                  "events sorted, prints logged",
                                                  "poll's batch let go",
                                                  "waiting lines appended",
                                                  "connection poll",
                                                  "configuration watch",
                                                  "tags, commands and the world-entry hold"};
    ASSERT_GT(steps.size(), driver.size());
    EXPECT_EQ(std::vector<std::string_view>(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(driver.size())),
              driver);
    std::vector<std::string_view> tick(steps.begin() + static_cast<std::ptrdiff_t>(driver.size()), steps.end());
    std::vector<std::string_view> table;
    for (const auto& phase : kestrune_tessary::core::phases()) table.push_back(phase.name);
    // The whole tick ran, from its first phase to its last; a phase skipped over stamps nothing.
    ASSERT_FALSE(tick.empty());
    EXPECT_EQ(tick.front(), table.front());
    EXPECT_EQ(tick.back(), table.back());
    auto at = table.begin();
    for (const auto step : tick) {
        at = std::find(at, table.end(), step);
        ASSERT_NE(at, table.end()) << step << " is not a phase, or out of the tick's order";
        ++at;
    }
    ASSERT_GE(trace.counts(), 1u);
    EXPECT_EQ(trace.count_at(0).what, "events polled");

    // Uninstalled, the frame's steps stamp nothing.
    trace.begin();
    world.advance_frames(1);
    EXPECT_EQ(trace.marks(), 0u);
}

// Tarn's seed locks the companion's moves behind items 8001..8009, and the companion library is
// loaded; its worker acknowledges only when the test lets it.
constexpr std::string_view kCompanionRoom = R"({
  "seed_name": "PickupSeed",
  "games": {"Kestrune": {
    "item_name_to_id": {"Smithing Stone": 7002, "Stonesword Key": 7004, "Progressive Jump": 8001, "Long Jump": 8002,
                        "Wall Kick": 8003, "Dive": 8004, "Ground Pound": 8005, "Enemy Grab": 8006,
                        "Boss Swing": 8007, "Backflip": 8008, "Side Flip": 8009},
    "location_name_to_id": {"Chest": 9001, "Cellar": 9003, "Wagon": 9004}}},
  "players": [{"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune",
               "slot_data": {"requiresClientFeatures": ["tobbin_capabilities_v1"], "options": {"tobbin_mode": 1},
                             "abilityUnlockItems": {"8001": "progressive_jump", "8002": "long_jump",
                                                    "8003": "wall_kick", "8004": "dive", "8005": "ground_pound",
                                                    "8006": "enemy_grab", "8007": "boss_swing", "8008": "backflip",
                                                    "8009": "side_flip"}},
               "locations": {"9001": {"item": 7002, "player": 1, "flags": 0},
                             "9003": {"item": 7004, "player": 1, "flags": 1},
                             "9004": {"item": 7002, "player": 1, "flags": 0}}}]
})";

class CompanionPickupRoad : public PickupRoad {
protected:
    std::string_view room_text() const override { return kCompanionRoom; }
    void SetUp() override {
        companion = dlopen(KS_STANDIN_DIR "/tobbin/ks_tobbin.dll", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(companion, nullptr) << dlerror();
        reinterpret_cast<void (*)()>(dlsym(companion, "ks_tobbin_standin_reset"))();
        ack_after(-1);
        PickupRoad::SetUp();
    }
    void TearDown() override {
        PickupRoad::TearDown();
        if (companion != nullptr) dlclose(companion);
    }
    void ack_after(int reads) {
        reinterpret_cast<void (*)(int)>(dlsym(companion, "ks_tobbin_standin_set_ack_after"))(reads);
    }
    void* companion = nullptr;
};

TEST_F(CompanionPickupRoad, APickupWhileTheCompanionIsPausedIsReportedOnceItRunsOn) {
    play_until_hooked();
    ASSERT_FALSE(core->tobbin.acknowledged);
    EXPECT_EQ(world.pick_up(kChestGoods), 0u);
    for (int i = 0; i < 120; ++i) frame();
    EXPECT_TRUE(location_checks(*server).empty());  // paused: nothing reported

    ack_after(0);
    ASSERT_TRUE(frames_until([&] { return !location_checks(*server).empty(); }));
    EXPECT_TRUE(core->tobbin.acknowledged);
    EXPECT_EQ(location_checks(*server), (std::vector<Ids>{{9001}}));
}

}  // namespace pickup_test
