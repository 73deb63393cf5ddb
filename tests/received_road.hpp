#pragma once
// The second main road, end to end: the whole client in the simulated host (session state,
// connection driver and core tick, run by the host's task system once per simulated frame)
// against the test server fixture over loopback. Other players' finds for Tarn (slot 1) become
// items in the simulated inventory.
//
// Restart model: `restart()` ends the game process and the client together between two frames,
// as quitting the game does, and starts both again. The mod directory (the save-state file) and
// the game's own save survive: the game save is the character's save slot, its play time (which
// grew while playing), where it stands and its inventory as it was at that moment, all of which
// the new game process loads back. Nothing else carries over: the host's records, the hooks, the inventory
// pointer and its epochs, and every process-wide latch of the client start from nothing.
//
// Crash model: the game saves now and then (`save_point()`), not on every change. `crash()` ends
// the game and the client between two frames without a save: the game comes back with the
// character as its last save point had it (inventory, event flags, the client's band among them,
// and play time), while every file the client wrote stays as it was.
//
// Save slots: `switch_slot()` leaves the world to the title menu (the game saves the character
// into its slot) and loads another slot's character, a new one the first time, in the same game
// process.

#include "platform/host/sim/characters.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "kestrune_tessary/runtime/save_files.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/lib.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "ks_logic/core/save_state.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/inventory.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "shared/core.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/clock.hpp"
#include "tessary_rs/client.hpp"
#include "tessary_rs/client/link.hpp"

namespace received_road {

// The session the game process runs, built as start-up builds it. Tests reach its parts (`seed`,
// `receive`, `save`, ...) and hold it by these names.
using Session = kestrune_tessary::core::CoreState;
using SessionPtr = std::unique_ptr<Session>;

namespace fs = std::filesystem;
namespace lockstep {

// How long a step waits for the network or a worker before it goes on regardless (a connection
// that ended midway leaves counts that never match).
inline constexpr auto kPatience = std::chrono::seconds(5);

// The production link to the road's own server, stepped in lockstep with the frames: every poll
// first waits until the server has answered everything the client sent and the client has read
// everything the server queued, so that each frame finds the same messages whatever the
// machine's speed or load. What it hands on is what the socket read; nothing is made up.
class Link final : public tessary_rs::client::Link {
public:
    Link(std::unique_ptr<tessary_rs::client::Link> inner, fixture::TestServer& server, fixture::SessionId session)
        : inner_(std::move(inner)), server_(server), session_(session) {}

    std::optional<tessary_rs::client::ReceiveResult> next_message() override {
        fill();
        if (held_.empty()) return std::nullopt;
        auto out = std::move(held_.front());
        held_.pop_front();
        return out;
    }
    void receive_all() override { fill(); }
    std::deque<tessary_rs::client::ReceiveResult> take_inbound() override { return std::exchange(held_, {}); }
    std::expected<void, tessary_rs::error::Error> send(const tessary_rs::protocol::ClientMessage& message) override {
        auto sent = inner_->send(message);
        if (sent) ++sent_;
        return sent;
    }

private:
    void fill() {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            inner_->receive_all();
            for (auto& r : inner_->take_inbound()) {
                ended_ = ended_ || !r.has_value();
                held_.push_back(std::move(r));
                ++received_;
            }
            if (ended_) return;
            const auto t = server_.traffic(session_);
            // A dropped session ends the connection: that end is waited for too.
            if (!t.closed && t.frames_answered >= sent_ && received_ >= t.messages_queued) return;
            if (std::chrono::steady_clock::now() >= give_up) {
                // Seen in the output: a step that no longer waits for everything plays on unreplayably.
                std::fprintf(stderr,
                             "lockstep: the network did not go quiet (session closed %d, %zu of %zu frames answered, "
                             "%zu of %zu messages read)\n",
                             static_cast<int>(t.closed), t.frames_answered, sent_, received_, t.messages_queued);
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    std::unique_ptr<tessary_rs::client::Link> inner_;
    fixture::TestServer& server_;
    fixture::SessionId session_;
    std::deque<tessary_rs::client::ReceiveResult> held_;
    std::size_t sent_ = 0;
    std::size_t received_ = 0;
    bool ended_ = false;
};

// A connection attempt that is over at its first poll: the socket connected and greeted by the
// server, or the attempt's error.
class Attempt final : public tessary_rs::client::LinkAttempt {
public:
    Attempt(std::unique_ptr<tessary_rs::client::LinkAttempt> inner, fixture::TestServer& server)
        : inner_(std::move(inner)), server_(server), opened_before_(server.last_opened_session()) {}

    std::optional<std::expected<std::unique_ptr<tessary_rs::client::Link>, tessary_rs::error::Error>> poll() override {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            auto done = inner_->poll();
            if (done) {
                if (!*done) return done;
                // The server's side of the same connection, once it has queued its greeting.
                server_.wait_until([&] { return server_.last_opened_session() != opened_before_; }, kPatience);
                const auto session = server_.last_opened_session();
                if (!session || session == opened_before_) return done;
                return std::unique_ptr<tessary_rs::client::Link>(
                    std::make_unique<Link>(std::move(**done), server_, *session));
            }
            if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

private:
    std::unique_ptr<tessary_rs::client::LinkAttempt> inner_;
    fixture::TestServer& server_;
    std::optional<fixture::SessionId> opened_before_;
};

}  // namespace lockstep
namespace sim = platform::host::sim;
namespace tc = tessary_rs::client;

// Tarn (slot 1) plays Kestrune; Wren (slot 2) finds Tarn's items in her world at location 6001.
inline constexpr std::string_view kRoom = R"({
  "seed_name": "Road Seed",
  "games": {
    "Kestrune": {"item_name_to_id": {"Herb": 7001, "Shard": 7002, "Coin": 7003, "Key": 7004, "Flask": 7005},
                 "location_name_to_id": {"Chest": 9001}},
    "Lanternfall": {"item_name_to_id": {"Oil": 5001}, "location_name_to_id": {"Crate": 6001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "tyIdsToItemIds": {"7001": 1073745824, "7002": 1073745825, "7003": 1073745826,
                                      "7004": 1073745827, "7005": 1073751324},
                   "itemCounts": {"7003": 3}}},
    {"slot": 2, "team": 0, "name": "Wren", "game": "Lanternfall", "slot_data": {}, "locations": {}}]
})";

// The seed's item map (as its slot data carries it): framework item -> host goods. Coins come three to a grant; the flask is
// the capped goods whose first piece waits until the player has left the starting region.
inline const std::unordered_map<std::int64_t, std::uint32_t> kItemMap{
    {7001, 0x40000FA0}, {7002, 0x40000FA1}, {7003, 0x40000FA2}, {7004, 0x40000FA3}, {7005, 0x4000251C}};
inline const std::unordered_map<std::int64_t, std::int64_t> kItemCounts{{7003, 3}};
inline constexpr std::uint32_t kStartingRegion = 1001000;
inline constexpr std::uint32_t kOpenRegion = 1002000;
inline constexpr std::uint32_t kSaveSlot = 2;
// In lockstep, how far each read of the work clock moves it: a budget of 40 us holds 40 reads.
inline constexpr std::chrono::nanoseconds kWorkTimeStep{1000};

// What the game keeps in its own save for the character.
struct GameSave {
    std::uint32_t play_time_ms = 0;
    std::vector<sim::InventoryEntry> normal;
    std::vector<sim::InventoryEntry> key;
    sim::EventFlagMan::Snapshot flags;  // kept only when the game has event flags (`flag_blocks`)
};

// One run of the game process with the client loaded into it.
struct GameProcess {
    sim::SimHost host;
    sim::SimWorld world{host};
    // The game's character sets and its SpEffect functions, which every build of the game has.
    sim::SimCharacters characters{world};
    sim::SimGameMan game_man{host};
    std::unique_ptr<sim::EventFlagMan> flags;
    shared::CoreHandle handle;
    Session* core = nullptr;  // owned by the handle; read between frames
};

class Road {
public:
    explicit Road(std::string_view room_text = kRoom) {
        auto room = fixture::parse_room(boost::json::parse(room_text));
        EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
        auto started = fixture::TestServer::start({.room = std::move(*room)});
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        server = std::move(*started);
        static int serial = 0;
        dir = fs::temp_directory_path() / fmt::format("ks-received-{}-{}", ::getpid(), serial++);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Road() {
        shut_down();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    // Starts the game, loads the character from its save, and loads the client, which connects.
    void launch(std::optional<std::uint32_t> play_region = std::nullopt) {
        start_game(play_region);
        load_client();
    }

    // The game process up to the client's load: what the last process left is reset, the game
    // starts and loads the character from its save.
    void start_game(std::optional<std::uint32_t> play_region = std::nullopt) {
        if (play_region) region = *play_region;
        kestrune_tessary::detour::test_support::reset_process_state();
        kestrune_tessary::reconcile_io::reset_resume_verdict();
        // Every process starts its count of work time afresh.
        ks_base::count_work_time(lockstep ? kWorkTimeStep : std::chrono::nanoseconds(0));
        game = std::make_unique<GameProcess>();
        auto& g = *game;
        g.host.install();
        g.host.set_singleton("CSTask", g.host.arena().allocate(0x100));
        if (!flag_blocks.empty()) g.flags = std::make_unique<sim::EventFlagMan>(g.host, flag_blocks);
        // The player played on since the save was last loaded.
        save.play_time_ms += 60'000;
        load_save();
    }

    // The mod loader loads the client into the started game, which connects.
    void load_client() {
        auto& g = *game;
        kestrune_tessary::install_game_services();
        shared::config::RawConfig config;
        config.url = server->url("ws");
        config.slot = "Tarn";
        // Sessions in tests never look for a published build on the internet.
        config.probes["update_check"] = false;
        auto built = Session::create(g.host.fake_clock(), services(config));
        ASSERT_TRUE(built.has_value());
        g.core = built->get();
        g.core->save.save_directory = dir;
        g.handle = shared::CoreHandle(std::move(*built));
        auto registered = kestrune_tessary::game::register_frame_task(g.handle);
        ASSERT_TRUE(registered.has_value()) << registered.error();
    }

    // Quits the game between two frames: the game keeps its save, the client is gone.
    void shut_down() {
        if (!game) return;
        save_point();
        end_process();
    }

    // The game writes its save: the loaded character as it stands now.
    void save_point() {
        if (!game) return;
        auto inventory = game->world.inventory();
        save.normal = inventory.normal();
        save.key = inventory.key();
        save.play_time_ms = sim::play_time(game->world);
        if (game->flags) save.flags = game->flags->snapshot();
        region = game->world.play_region();
    }

    // The game and the client end between two frames with no save: what came after the last
    // save point is lost to the game, not to the client's files.
    void crash() {
        end_process();
        launch();
    }

    // To the title menu and into the character of `slot` (a new one the first time), in the same
    // game process.
    void switch_slot(std::uint32_t slot) {
        save_point();
        world().leave_world();
        frames(2);
        slots[save_slot] = std::move(save);
        auto it = slots.find(slot);
        save = it == slots.end() ? new_character : std::move(it->second);
        if (it != slots.end()) slots.erase(it);
        save_slot = slot;
        load_save();
    }

    void end_process() {
        if (!game) return;
        auto handle = game->handle;  // the client goes after the game that runs its task
        game.reset();
        handle.reset();
        kestrune_tessary::detour::test_support::reset_process_state();
        kestrune_tessary::reconcile_io::reset_resume_verdict();
    }

    void restart() {
        shut_down();
        launch();
    }

    // The loaded slot's save into the world: the character, its items and its flags.
    void load_save() {
        auto& g = *game;
        sim::SimWorld::Character character;
        character.play_region = region;
        g.world.load_character(character);
        g.game_man.set_save_slot(save_slot);
        sim::set_play_time(g.world, save.play_time_ms);
        for (const auto& e : save.normal) g.world.place_item(e.id, e.quantity);
        for (const auto& e : save.key) g.world.place_key_item(e.id, e.quantity);
        if (g.flags) g.flags->restore(save.flags);
    }

    Session& core() { return *game->core; }
    sim::SimWorld& world() { return game->world; }

    // Wren finds these items for Tarn: the server hands them out at once, or at the next
    // connection while Tarn is away.
    void send(const std::vector<std::int64_t>& items) {
        std::vector<fixture::SentItem> sent;
        for (auto id : items) sent.push_back({id, 6001, 2, 0});
        server->with_room([&](fixture::Room& r) { return r.give_items(1, sent); });
        for (auto id : items) ++sent_count_[id];
        sent_total_ += items.size();
    }

    // The server goes away; the client notices.
    void go_offline() {
        online_ = false;
        server->set_accepting(false);
        const auto session = server->last_opened_session();
        server->drop();
        if (lockstep && session) server->wait_until([&] { return server->traffic(*session).closed; });
        EXPECT_TRUE(frames_until([&] { return !core().driver.connected(); }));
    }
    // The player connects to another room's server: its frames are paced while that connection is
    // made, as they are for this road's own server.
    void connecting_elsewhere() { online_ = true; }
    // The server is back and the player reconnects from the overlay.
    void come_online() {
        online_ = true;
        server->set_accepting(true);
        tc::reconnect(core().driver);
    }

    // One simulated frame. While the network has something in flight (a connection being made,
    // items on their way) a frame takes a frame's worth of real time, as in the game, so that the
    // game's clock never races ahead of the sockets; otherwise frames run as fast as they can.
    //
    // In lockstep, each frame instead finds the network quiet (see lockstep::Link) and the
    // client's workers done with what the frame before handed them: a seed then plays the same
    // way on every run.
    void frame() {
        game->world.advance_frames(1);
        if (lockstep) {
            kestrune_tessary::runtime::drain_file_jobs();
            kestrune_tessary::runtime::flush_save_writes();
            tc::wait_for_blocking_jobs();
        } else if (network_in_flight()) {
            std::this_thread::sleep_for(std::chrono::microseconds(16'667));
        } else {
            std::this_thread::yield();
        }
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    // Frames until `done` holds; false after `limit` frames.
    bool frames_until(const std::function<bool()>& done, int limit = 6000) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            frame();
        }
        return done();
    }
    bool network_in_flight() {
        if (!online_) return false;
        auto* client = core().driver.connected_client();
        return client == nullptr || client->received_items.size() != sent_total_;
    }

    // The connected client's stream holds everything sent, and the bound cursor is past it.
    bool delivered() {
        auto* client = core().driver.connected_client();
        return client != nullptr && client->received_items.size() == sent_total_ && core().receive.bound_character &&
               static_cast<std::size_t>(core().receive.granted_through) == sent_total_ &&
               core().save.last_saved_cursor == sent_total_;
    }

    std::uint32_t held(std::int64_t item) { return game->world.inventory().held(kItemMap.at(item)); }
    std::uint32_t copies(std::int64_t item) const {
        auto it = sent_count_.find(item);
        const std::uint32_t n = it == sent_count_.end() ? 0 : it->second;
        auto count = kItemCounts.find(item);
        return n * static_cast<std::uint32_t>(count == kItemCounts.end() ? 1 : count->second);
    }
    std::size_t sent_total() const { return sent_total_; }

    fs::path save_file() const { return dir / "ty_save_Road_Seed_Tarn.json"; }
    // The bound slot's cursor in the save-state file, or -1 without one.
    std::int64_t saved_cursor() const {
        kestrune_tessary::runtime::flush_save_writes();
        std::ifstream in(save_file(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto state = ks_logic::save_state::from_json(text);
        auto it = state.received_cursors.find(static_cast<std::int32_t>(save_slot));
        return it == state.received_cursors.end() ? -1 : it->second.index;
    }

    std::unique_ptr<fixture::TestServer> server;
    fs::path dir;
    GameSave save;  // the loaded slot's save, as the game last wrote it
    GameSave new_character;  // what a slot played for the first time starts from
    std::uint32_t save_slot = kSaveSlot;
    std::map<std::uint32_t, GameSave> slots;  // the other slots' saves
    // The event-flag blocks the game keeps (none by default: tests that need flags add them).
    std::vector<sim::FlagBlock> flag_blocks;
    std::uint32_t region = kOpenRegion;  // where the character stands, kept in the game's save
    std::unique_ptr<GameProcess> game;
    // Frames in lockstep with the network and the client's workers, and work shares counted
    // rather than timed (set before `launch`).
    bool lockstep = false;

private:
    shared::core::DriverServices services(shared::config::RawConfig file) {
        shared::core::DriverServices s;
        s.load_config = [file]() -> std::expected<shared::config::RawConfig, ks_base::Error> { return file; };
        s.save_config = [](const shared::config::RawConfig&) -> std::expected<void, ks_base::Error> { return {}; };
        s.start_connection = [this](std::optional<tessary_rs::InternedText> game_name,
                                    const tc::ConnectionSettings& settings) -> std::optional<tc::ClientState> {
            tc::ConnectionInputs in;
            in.url = settings.url;
            in.cache_dir = dir / "cache";
            in.name = tessary_rs::intern(settings.slot);
            in.game = game_name;
            tc::Connector connector = tc::socket_connector();
            if (lockstep && settings.url == server->url("ws")) {
                connector = [this, inner = std::move(connector)](std::string url,
                                                                  const std::optional<tessary_rs::connection::socket::TlsConfig>& tls,
                                                                  bool plain_fallback) {
                    return std::unique_ptr<tc::LinkAttempt>(
                        std::make_unique<lockstep::Attempt>(inner(std::move(url), tls, plain_fallback), *server));
                };
            }
            return tc::connect_with(std::move(in), std::move(connector), game->host.clock());
        };
        return s;
    }

    std::map<std::int64_t, std::uint32_t> sent_count_;
    std::size_t sent_total_ = 0;
    bool online_ = true;
};

}  // namespace received_road
