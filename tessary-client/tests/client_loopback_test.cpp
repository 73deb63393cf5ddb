// The whole client against the test server fixture over real WebSocket on 127.0.0.1: the
// connection sequence with its data-package cache, and the connected client's traffic.

#include "ks_test/temp_dir.hpp"
#include "client_test_support.hpp"

#include "fixture/test_server.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

namespace client_loopback_test {

using namespace client_test;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace game = tessary_rs::data::game;

// The tests' numbers come from here. The client plays slot 1, Tarn; slot 2, Wren, has no client
// and serves as a sender and receiver of items. Tarn's start item 7001 is the first entry of every
// received list. Four hint points and two per check give the 6 expected after one check. Item 7004
// is in neither game's table, so tests can send an item that is recognisable by its id alone.
constexpr std::string_view kRoom = R"({
  "seed_name": "LoopSeed",
  "hint_cost": 10,
  "location_check_points": 2,
  "hint_points": 4,
  "permissions": {"release": 2, "collect": 2, "remaining": 2},
  "version": {"major": 0, "minor": 6, "build": 6, "class": "Version"},
  "games": {
    "Kestrune": {
      "item_name_to_id": {"Lantern": 7001, "Key": 7002, "Pouch": 7005},
      "location_name_to_id": {"Chest": 9001, "Altar": 9002, "Cellar": 9003}
    },
    "Lanternfall": {
      "item_name_to_id": {"Oil": 5001, "Bridge Key": 5002},
      "location_name_to_id": {"Crate": 6001, "Lighthouse": 6002}
    }
  },
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "slot_data": {"goal": 3},
     "locations": {"9001": {"item": 7002, "player": 1, "flags": 0},
                   "9002": {"item": 5002, "player": 2, "flags": 1},
                   "9003": {"item": 7005, "player": 1, "flags": 2}},
     "start_items": [{"item": 7001, "location": -2, "player": 0, "flags": 0}]},
    {"slot": 2, "team": 0, "name": "Wren", "game": "Lanternfall", "slot_data": {},
     "locations": {"6001": {"item": 7005, "player": 1, "flags": 0},
                   "6002": {"item": 7002, "player": 1, "flags": 1}}}
  ]
})";

using ks_test::TempDir;

// Returns null when the server does not start, with the failure already recorded, so each caller
// asserts the pointer before using it.
std::unique_ptr<fixture::TestServer> start_server() {
    auto room = fixture::parse_room(json::parse(kRoom));
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    auto server = fixture::TestServer::start(fixture::ServerOptions{.room = *room});
    EXPECT_TRUE(server.has_value()) << (server ? "" : server.error());
    return server ? std::move(*server) : nullptr;
}

// One player's client, polled like the driver polls it, frame by frame.
struct Player {
    // Held by reference, so the server has to outlive the player.
    fixture::TestServer& server;
    const fs::path& cache;
    // Declared after the references and filled by start(), so the connection attempt begins while
    // the Player is being constructed; only later frames move it on.
    client::ClientState state;
    // Events of all frames in the order they were reported. Nothing removes them except a test
    // that clears the list, so counts taken from it are running totals.
    std::vector<client::ClientEvent> events;

    Player(fixture::TestServer& s, const fs::path& cache_dir, std::optional<std::string> password = std::nullopt)
        : server(s), cache(cache_dir), state(start(s, cache_dir, std::move(password))) {}

    // Static because it runs in the constructor's initialiser list, before there is a complete
    // Player to call it on.
    static client::ClientState start(fixture::TestServer& s, const fs::path& cache_dir,
                                     std::optional<std::string> password) {
        client::ConnectionInputs in;
        in.url = s.url("ws");
        in.password = std::move(password);
        in.cache_dir = cache_dir;
        // This name and game have to match slot 1 of kRoom.
        in.name = intern("Tarn");
        in.game = intern("Kestrune");
        // The real socket connector and system clock are used, so timing is not under the tests'
        // control and they wait for conditions instead of counting frames.
        return client::connect_with(std::move(in), client::socket_connector(), ks_base::system_clock());
    }

    // One frame.
    void frame() {
        // One update can report several events or none; they are appended, so the order across
        // frames is kept.
        auto got = client::update(state);
        std::move(got.begin(), got.end(), std::back_inserter(events));
    }

    // Frames until `done` holds (10 s at most).
    bool run_until(const std::function<bool()>& done) {
        // The steady clock is used so that a change of the system time can neither shorten nor
        // stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The condition is tested before the first frame, so one that already holds runs no frame
        // at all.
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Asked once more after the loop, so a condition met by the very last frame still counts.
        // This also means that it runs again after it has succeeded: it must stay true, and must
        // not consume what it looks at.
        return done();
    }

    // An attempt stops connecting on success and on refusal alike, so the second half tells the
    // two apart. Running out of time also gives false.
    bool connect() {
        return run_until([&] { return !state.connecting(); }) && state.connected() != nullptr;
    }

    // Dereferences a pointer that is null unless the state is connected, so call it only after
    // connect() has returned true.
    client::Client& client() { return *state.connected(); }

    // Copies the events of one type and leaves the list as it is. Repeated calls therefore see the
    // earlier ones again, which is why tests wait for a total such as two RoomUpdated and then
    // take element 1.
    template <class E>
    std::vector<E> taken() {
        std::vector<E> out;
        for (auto& e : events)
            if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
        return out;
    }
};

// A frame's text is a JSON array that may hold several messages, so the search is by message and
// not by frame. The result keeps the order of sending.
std::vector<json::object> sent_messages(const fixture::TestServer& server, std::string_view cmd) {
    std::vector<json::object> out;
    for (const auto& f : server.frames()) {
        auto v = json::parse(f.text);
        for (const auto& m : v.as_array())
            if (m.as_object().at("cmd").as_string() == cmd) out.push_back(m.as_object());
    }
    return out;
}

TEST(ClientLoopback, FirstConnectFetchesAndCachesSecondConnectUsesTheCache) {
    auto server = start_server();
    ASSERT_TRUE(server);
    TempDir cache;
    {
        // The block ends the first client before the second one starts, so the second has only the
        // files on disk to draw on.
        Player p(*server, cache.path());
        ASSERT_TRUE(p.connect()) << (p.state.disconnected() ? error::to_string(*p.state.disconnected()) : "");
        // The names of both games are asked for in a single request, and before Connect is sent.
        EXPECT_EQ(server->commands(), (std::vector<std::string>{"GetDataPackage", "Connect"}));
        EXPECT_EQ(game::item_name(p.client().own_game(), 7002).name, "Key");
        EXPECT_EQ(*p.client().slot_data, json::parse(R"({"goal":3})"));
    }
    // One file is expected per game, Kestrune and Lanternfall, hence two. Directories are walked
    // through but not counted.
    std::size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(cache.path() / "datapackage"))
        entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 2u);
    EXPECT_TRUE(fs::is_directory(cache.path() / "datapackage" / "Kestrune"));
    EXPECT_TRUE(fs::is_directory(cache.path() / "datapackage" / "Lanternfall"));

    // The server's command list keeps growing across connections, so the second connection is
    // judged by the part after this mark.
    const auto before = server->commands().size();
    Player again(*server, cache.path());
    ASSERT_TRUE(again.connect());
    auto commands = server->commands();
    // Connect alone means no GetDataPackage was sent: both games were taken from the cache.
    EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end()),
              std::vector<std::string>{"Connect"});
    EXPECT_TRUE(again.client().own_game().known());
    // Lanternfall is the other player's game, so this shows that the cache restored more than the
    // client's own tables.
    EXPECT_EQ(game::location_name(again.client().games.at(intern("Lanternfall")), 6002).name, "Lighthouse");
}

TEST(ClientLoopback, ConnectFrameCarriesExactlyItsFields) {
    auto server = start_server();
    ASSERT_TRUE(server);
    TempDir cache;
    Player p(*server, cache.path());
    ASSERT_TRUE(p.connect());
    auto connects = sent_messages(*server, "Connect");
    ASSERT_EQ(connects.size(), 1u);
    // Comparing whole objects also catches a field too many. A missing password is sent as null
    // and not left out. Boost.JSON ignores member order when it compares objects, so the order is
    // checked separately below.
    EXPECT_EQ(json::value(connects[0]),
              json::parse(R"({"cmd":"Connect","password":null,"game":"Kestrune","name":"Tarn","uuid":"",)"
                          R"("version":{"major":0,"minor":6,"build":6,"class":"Version"},"items_handling":7,)"
                          R"("tags":[],"slot_data":true})"));
    // Member order as written.
    std::vector<std::string> keys;
    for (const auto& kv : connects[0]) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cmd", "password", "game", "name", "uuid", "version", "items_handling",
                                              "tags", "slot_data"}));
}

TEST(ClientLoopback, ARefusalShowsItsWords) {
    auto server = start_server();
    ASSERT_TRUE(server);
    // The callback changes the room and returns the messages to send; here there are none. It has
    // to run before the Player is made, so that the refusal is in place when Connect arrives.
    server->with_room([](fixture::Room& room) {
        room.refuse_connect({"InvalidPassword", "Banned"});
        return std::vector<fixture::Outgoing>{};
    });
    TempDir cache;
    Player p(*server, cache.path(), "wrong");
    EXPECT_FALSE(p.connect());
    ASSERT_NE(p.state.disconnected(), nullptr);
    EXPECT_EQ(error::to_string(*p.state.disconnected()),
              "Tessary refused connection: invalid or missing password, Banned");
    // The event carries only Elsewhere, since the full error sits in the state's disconnected(). A
    // refused attempt reports this one event and nothing before it.
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(std::get<client::event::Error>(p.events[0]).error, error::Error(error::Elsewhere{}));
}

TEST(ClientLoopback, AnUnexpectedFirstMessageEndsTheAttempt) {
    auto server = start_server();
    ASSERT_TRUE(server);
    server->with_room([](fixture::Room& room) {
        // The greeting takes the place of the RoomInfo that the client expects first, so the
        // attempt fails before Connect is ever answered.
        room.set_greeting(R"([{"cmd":"Print","text":"hello"}])");
        return std::vector<fixture::Outgoing>{};
    });
    TempDir cache;
    Player p(*server, cache.path());
    EXPECT_FALSE(p.connect());
    ASSERT_NE(p.state.disconnected(), nullptr);
    EXPECT_EQ(error::to_string(*p.state.disconnected()),
              "Tessary server violated the expected protocol: unexpected response Print, expected RoomInfo");
}

// That they reach the very update that reports Connected is the scripted sequence test's; over a
// real socket the two frames can be split by the kernel anywhere, so this waits for them.
TEST(ClientLoopback, StartItemsSentRightAfterConnectedArrive) {
    auto server = start_server();
    ASSERT_TRUE(server);
    TempDir cache;
    Player p(*server, cache.path());
    // Frames until Connect is on its way and the server has sent its answer and the start items.
    ASSERT_TRUE(p.run_until([&] { return !sent_messages(*server, "Connect").empty(); }));
    // This waits on the server without running any client frames, so the answer and the items can
    // both be on their way before the client next reads.
    ASSERT_TRUE(server->wait_until([&] {
        bool delivered = false;
        server->inspect_room([&](const fixture::Room& r) { delivered = !r.received_items(1).empty(); });
        return delivered;
    }));
    ASSERT_TRUE(p.run_until([&] { return p.state.connected() != nullptr; }));
    // The predicate looks through all events gathered so far, so it makes no difference if the
    // items came in the same frame that completed the connection.
    ASSERT_TRUE(p.run_until([&] { return !p.taken<client::event::ReceivedItems>().empty(); }));
    const auto received = p.taken<client::event::ReceivedItems>();
    EXPECT_EQ(received[0].index, 0u);
    ASSERT_EQ(p.client().received_items.size(), 1u);
    EXPECT_EQ(p.client().received_items[0].item.item.name, "Lantern");
    // The start item has location -2 and player 0 in kRoom, which belong to no player's game; the
    // client shows that place as "Server".
    EXPECT_EQ(p.client().received_items[0].item.location.name, "Server");
}

// Game names come from the server and end up as folder names. Each name must lead to a file below
// the datapackage folder, and the next connection must find that same file.
TEST(ClientLoopback, HostileGameNamesNeverLeaveTheCacheFolder) {
    json::value doc = json::parse(kRoom);
    auto& games = doc.as_object()["games"].as_object();
    // The names cover a parent reference, a separator, an embedded NUL, too great a length and a
    // climbing path. The NUL one needs its length of 8 given, because a string made from the bare
    // literal would end after "nul".
    const std::string hostile[] = {"..", "a/b", std::string("nul\0name", 8), std::string(300, 'h'), "../../up"};
    for (const auto& name : hostile)
        games[name] = json::parse(R"({"item_name_to_id":{"X":1},"location_name_to_id":{"Y":2}})");
    auto room = fixture::parse_room(doc);
    ASSERT_TRUE(room.has_value());
    auto server = fixture::TestServer::start(fixture::ServerOptions{.room = *room});
    ASSERT_TRUE(server.has_value());

    TempDir cache;
    // The cache area lies one level inside the temporary folder, so a file written to its parent
    // would still be found by the scan below, which starts at the temporary folder.
    fs::path area = cache.path() / "area";
    {
        Player p(**server, area);
        ASSERT_TRUE(p.connect());
        // The two games of kRoom and the five added ones, seven in all: an odd name does not make
        // the client drop a game.
        EXPECT_EQ(p.client().games.size(), 2u + std::size(hostile));
    }
    std::size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(cache.path())) {
        if (!e.is_regular_file()) continue;
        ++entries;
        // Both sides are resolved first, so that symbolic links in the temporary path cannot spoil
        // the comparison. A file outside the folder gives a relative path that begins with "..".
        auto rel = fs::weakly_canonical(e.path()).lexically_relative(fs::weakly_canonical(area / "datapackage"));
        EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << e.path();
        // The parent folder is the one named after the game; 255 bytes is the usual limit for one
        // path component.
        EXPECT_LE(e.path().parent_path().filename().string().size(), 255u);
    }
    // One file per game, so no two names ended up sharing a file and none was skipped.
    EXPECT_EQ(entries, 2u + std::size(hostile));
    // The name of 300 letters is cut to its first 255 for the folder.
    EXPECT_TRUE(fs::is_directory(area / "datapackage" / std::string(255, 'h')));

    // Every entry is found again by the next connection.
    const auto before = (*server)->commands().size();
    Player again(**server, area);
    ASSERT_TRUE(again.connect());
    // Exactly one more command, the Connect: had any of the seven entries been missed, a
    // GetDataPackage would have come first.
    EXPECT_EQ((*server)->commands().size(), before + 1);
}

// ---------------------------------------------------------------------------------------------
// A connected client's traffic.

std::vector<std::int64_t> held(client::Client& c) {
    // Gives the ids of the held items in order, and on the way checks that each item's stored
    // index equals its position in the list. Every test that calls this therefore checks the
    // numbering as well.
    std::vector<std::int64_t> out;
    for (std::size_t k = 0; k < c.received_items.size(); ++k) {
        EXPECT_EQ(c.received_items[k].index, k);
        out.push_back(c.received_items[k].item.item.id);
    }
    return out;
}

// True only if the server holds location 9001, and nothing else, as checked for slot 1.
bool server_checked(const fixture::TestServer& server) {
    std::set<std::int64_t> checked;
    // The room is reachable only inside the callback, so the set is copied out and compared
    // afterwards.
    server.inspect_room([&](const fixture::Room& r) { checked = r.checked_locations(1); });
    return checked == std::set<std::int64_t>{9001};
}

// Counts over the server's whole life, including the commands sent while connecting.
std::size_t count_of(const fixture::TestServer& server, std::string_view cmd) {
    auto all = server.commands();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), cmd));
}

// A connected client with its server and cache folder. Members are destroyed in reverse order, so
// the player goes first, while the server and folder it uses still exist.
struct Live {
    std::unique_ptr<fixture::TestServer> server = start_server();
    TempDir cache;
    // Optional because a Player needs a running server to be constructed; it stays empty when
    // there is none, so tests assert both members before going on.
    std::optional<Player> player;

    Live() {
        if (!server) return;
        player.emplace(*server, cache.path());
        EXPECT_TRUE(player->connect());
        // The start item arrives right behind Connected.
        EXPECT_TRUE(player->run_until([&] { return player->client().received_items.size() == 1; }));
        // Clears the start item's event but not the item. Tests begin with no events and one held
        // item, 7001 at index 0, so the next item in the stream has index 1.
        player->events.clear();
    }
    client::Client& client() { return player->client(); }
    // give_items returns the messages that announce the items, and handing them back from the
    // callback gets them sent. A test that wants the client to miss items returns an empty list
    // instead.
    void give(std::vector<fixture::SentItem> items) {
        server->with_room([&](fixture::Room& room) { return room.give_items(1, items); });
    }
};

TEST(ClientLoopback, ReceivedItemsKeepTheirStreamPositions) {
    Live live;
    ASSERT_TRUE(live.server && live.player);
    // Each entry is item, location, sending slot and flags. Two items on top of the start item
    // make three held.
    live.give({{7002, 6001, 2, 0}, {7005, 6002, 2, 1}});
    ASSERT_TRUE(live.player->run_until([&] { return live.client().received_items.size() == 3; }));
    live.give({{7002, 6002, 2, 0}});
    ASSERT_TRUE(live.player->run_until([&] { return live.client().received_items.size() == 4; }));
    EXPECT_EQ(held(live.client()), (std::vector<std::int64_t>{7001, 7002, 7005, 7002}));
    auto events = live.player->taken<client::event::ReceivedItems>();
    ASSERT_EQ(events.size(), 2u);
    // The events carry the position of their first item: 1 after the start item, then 3 after the
    // two that followed it.
    EXPECT_EQ(events[0].index, 1u);
    EXPECT_EQ(events[1].index, 3u);
    EXPECT_EQ(live.client().received_items[1].item.sender->alias, "Wren");
    // Location 6001 is named from the sender's game, Lanternfall, while the item's name comes from
    // the receiver's.
    EXPECT_EQ(live.client().received_items[1].item.location.name, "Crate");

    // A resend that overlaps what is held adds only what is new.
    live.server->send_text(
        R"([{"cmd":"ReceivedItems","index":2,"items":[{"item":7005,"location":6002,"player":2,"flags":1},)"
        R"({"item":7002,"location":6002,"player":2,"flags":0},{"item":7004,"location":6001,"player":2,"flags":0}]}])");
    ASSERT_TRUE(live.player->run_until([&] { return live.client().received_items.size() == 5; }));
    // The message starts at index 2 with three items, so it covers positions 2, 3 and 4. Positions
    // 2 and 3 are already held, and only 7004 at position 4 is added.
    EXPECT_EQ(held(live.client()), (std::vector<std::int64_t>{7001, 7002, 7005, 7002, 7004}));
    // An overlap leaves no hole in the list, so the client has no reason to ask for it again.
    EXPECT_EQ(count_of(*live.server, "Sync"), 0u);
}

TEST(ClientLoopback, AGapAsksForTheListOnceAndIndexZeroRebuildsIt) {
    Live live;
    ASSERT_TRUE(live.server && live.player);
    // Items 1 and 2 never reached the client; the server knows them.
    live.server->with_room([&](fixture::Room& room) {
        // The announcing messages are thrown away, so the server's list grows to three while the
        // client still holds one.
        room.give_items(1, {{7002, 6001, 2, 0}, {7005, 6002, 2, 0}});
        return std::vector<fixture::Outgoing>{};
    });
    // Index 3 arrives while the client expects index 1, so positions 1 and 2 are missing. Item
    // 7004 is not in the server's own list, which makes it visible if the client were to keep it.
    live.server->send_text(R"([{"cmd":"ReceivedItems","index":3,"items":[{"item":7004,"location":6001,"player":2,"flags":0}]}])");
    // The Sync is answered with the whole list from index 0.
    ASSERT_TRUE(live.player->run_until([&] { return live.client().received_items.size() == 3; }));
    EXPECT_EQ(count_of(*live.server, "Sync"), 1u);
    // The rebuilt list is the server's. The early 7004 is gone: it was not held back and appended
    // later.
    EXPECT_EQ(held(live.client()), (std::vector<std::int64_t>{7001, 7002, 7005}));
    auto events = live.player->taken<client::event::ReceivedItems>();
    // Only the rebuild from index 0 is reported; the message with the gap raised no event of its
    // own.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].index, 0u);
    // Extra frames give a repeated request the chance to show up before the count is taken again.
    for (int i = 0; i < 50; ++i) live.player->frame();
    EXPECT_EQ(count_of(*live.server, "Sync"), 1u);
}

TEST(ClientLoopback, ScoutAndGetRepliesReachTheirCallersInOrder) {
    Live live;
    ASSERT_TRUE(live.server && live.player);
    // Both scouts are sent before any reply is read, so each reply has to be matched to the right
    // waiting caller.
    auto first = client::scout_locations(live.client(), {9002}, protocol::CreateAsHint::No);
    auto second = client::scout_locations(live.client(), {9001, 9003}, protocol::CreateAsHint::No);
    // Sent ahead of the reads on the same connection, so the read of "color" finds the new value.
    ASSERT_TRUE(live.client().send(protocol::Set{"color", boost::json::value("blue"), false, {}}).has_value());
    auto get_color = client::get_keys(live.client(), "color");
    auto get_other = client::get_keys(live.client(), "other");

    std::optional<client::ScoutResult> a, b;
    std::optional<client::GetResult> c, d;
    // A receiver gives its value up once, while run_until asks many times. The slot keeps the
    // value, and a filled slot is not polled again.
    auto poll = [](auto& rx, auto& slot) {
        if (!slot) {
            if (auto v = rx.try_recv()) slot = std::move(*v);
        }
        return slot.has_value();
    };
    ASSERT_TRUE(live.player->run_until([&] {
        // All four are polled into variables first. Joining the calls directly with && would skip
        // the later receivers for as long as an earlier one was still empty.
        bool ra = poll(first, a), rb = poll(second, b), rc = poll(get_color, c), rd = poll(get_other, d);
        return ra && rb && rc && rd;
    }));
    ASSERT_TRUE(a->has_value() && b->has_value() && c->has_value() && d->has_value());
    ASSERT_EQ((*a)->size(), 1u);
    // Location 9002 is Tarn's and holds item 5002 for Wren, so the location is named from Kestrune
    // and the item from Lanternfall.
    EXPECT_EQ(client::fmt_located_item((**a)[0]), "item 5002 (Bridge Key) at location 9002 (Altar) from Tarn for Wren");
    ASSERT_EQ((*b)->size(), 2u);
    EXPECT_EQ((**b)[0].item.name, "Key");
    EXPECT_EQ((**b)[1].item.name, "Pouch");
    EXPECT_EQ((*c)->at("color"), boost::json::value("blue"));
    // A key that was never set is present in the reply with a null value, so at() finds it.
    EXPECT_TRUE((*d)->at("other").is_null());
    EXPECT_TRUE(live.player->taken<client::event::Error>().empty());
}

TEST(ClientLoopback, RoomUpdateChangesCheckedLocationsAndHintPoints) {
    Live live;
    ASSERT_TRUE(live.server && live.player);
    std::vector<std::int64_t> found{9001};
    ASSERT_TRUE(client::mark_checked(live.client(), found).has_value());
    // Checked before any further frame has run: mark_checked adds the points locally, 4 held plus
    // 2 for one location, without waiting for the server.
    EXPECT_EQ(live.client().hint_points, 4 + 2);
    ASSERT_TRUE(live.player->run_until([&] { return !live.player->taken<client::event::RoomUpdated>().empty(); }));
    auto update = live.player->taken<client::event::RoomUpdated>()[0];
    ASSERT_EQ(update.changes.size(), 1u);
    // The check was already marked locally, so the server's update brings nothing new.
    EXPECT_TRUE(std::get<client::change::CheckedLocations>(update.changes[0]).locations.empty());
    EXPECT_TRUE(live.client().checked_locations.contains(9001));

    // Written straight to the socket, so the client learns of 9003 while the server's own room
    // does not change.
    live.server->send_text(R"([{"cmd":"RoomUpdate","hint_points":40,"checked_locations":[9003]}])");
    ASSERT_TRUE(live.player->run_until([&] { return live.player->taken<client::event::RoomUpdated>().size() == 2; }));
    auto second = live.player->taken<client::event::RoomUpdated>()[1];
    ASSERT_EQ(second.changes.size(), 2u);
    // Hint points come before checked locations in the list of changes. The previous value is the
    // 6 reached by the local check, 4 + 2.
    EXPECT_EQ(std::get<client::change::HintPoints>(second.changes[0]).previous, 6);
    const auto& newly = std::get<client::change::CheckedLocations>(second.changes[1]).locations;
    ASSERT_EQ(newly.size(), 1u);
    EXPECT_EQ(newly[0].name, "Cellar");
    EXPECT_EQ(live.client().hint_points, 40);
    EXPECT_TRUE(client::is_location_checked(live.client(), 9003));
    // Still only 9001 on the server: being told about 9003 did not make the client report it back
    // as a check.
    EXPECT_TRUE(server_checked(*live.server));
}

TEST(ClientLoopback, PrintsBecomeRichText) {
    Live live;
    ASSERT_TRUE(live.server && live.player);
    // Five prints travel in one frame; the sixth expected below is the server's echo of the Say
    // sent after them.
    live.server->send_text(
        R"([{"cmd":"Print","text":"plain words"},)"
        R"({"cmd":"PrintJSON","type":"ItemSend","receiving":1,"item":{"item":7005,"location":6001,"player":2,"flags":2},)"
        R"("data":[{"type":"player_id","text":"2"},{"text":" sent "},{"type":"item_id","text":"7005","player":1,"flags":2},)"
        R"({"text":" to "},{"type":"player_id","text":"1"},{"text":" from "},{"type":"location_id","text":"6001","player":2},{"text":"!"}]},)"
        R"({"cmd":"PrintJSON","type":"Hint","receiving":2,"found":false,"item":{"item":5002,"location":9002,"player":1,"flags":1},)"
        R"("data":[{"text":"[Hint]: "},{"type":"item_id","text":"5002","player":2,"flags":1},{"text":" is at "},)"
        R"({"type":"location_id","text":"9002","player":1},{"type":"color","text":" [not found]","color":"red"}]},)"
        R"({"cmd":"PrintJSON","type":"Countdown","countdown":2,"data":[{"text":"[Server]: Starting countdown of 2"}]},)"
        R"({"cmd":"PrintJSON","type":"Goal","team":0,"slot":2,"data":[{"type":"player_name","text":"Wren"},{"text":" has completed their goal."}]}])");
    ASSERT_TRUE(client::update_tags(live.client(), {}).has_value());
    ASSERT_TRUE(live.client().send(protocol::Say{"hello all"}).has_value());
    ASSERT_TRUE(live.player->run_until([&] { return live.player->taken<client::event::Print>().size() == 6; }));
    auto prints = live.player->taken<client::event::Print>();
    // The kind is compared beside the text, because two kinds of message could give the same line.
    std::vector<std::pair<std::size_t, std::string>> got;
    for (const auto& p : prints) got.emplace_back(p.text.kind(), client::to_string(p.text));
    EXPECT_EQ(got, (std::vector<std::pair<std::size_t, std::string>>{
                       {15, "plain words"},
                       {0, "Wren sent Pouch to Tarn from Crate!"},
                       {2, "[Hint]: Bridge Key is at Altar [not found]"},
                       {14, "[Server]: Starting countdown of 2"},
                       {11, "Wren has completed their goal."},
                       {5, "Tarn: hello all"}}));
    const auto& chat = std::get<client::print::Chat>(prints[5].text.fields);
    // The message holds only the spoken words; the "Tarn: " in front belongs to the full line.
    EXPECT_EQ(chat.message, "hello all");
    EXPECT_EQ(chat.player->alias, "Tarn");
    // The callback can rewrite a name while the line is put together. Here it is applied to the
    // location Altar and not to the item Bridge Key, and the rest of the line stays as it was.
    EXPECT_EQ(client::rich_text_line(live.client(), prints[2].text,
                                     [](std::string_view name, std::int64_t, const boost::json::value&) {
                                         return std::string(name) + " [own world]";
                                     }),
              "[Hint]: Bridge Key is at Altar [own world] [not found]");
}

// A long ReceivedItems message is resolved off the frame; the frames behind it wait behind it,
// whether they arrive with it, while it is resolved or after it, and every event keeps the order
// its message arrived in.
TEST(ClientLoopback, FramesBehindALongItemsMessageKeepTheirOrder) {
    Live live;
    ASSERT_TRUE(live.server && live.player);
    std::string items = R"([{"cmd":"ReceivedItems","index":1,"items":[)";
    // Exactly as many items as the constant names, each separated by a comma except before the
    // first. They start at index 1, right behind the start item, so no gap arises.
    for (std::size_t k = 0; k < client::kResolveOnPoolItems; ++k) {
        items += k == 0 ? "" : ",";
        items += R"({"item":7002,"location":6001,"player":2,"flags":0})";
    }
    // "one" shares the frame with the items, so it tests the order inside a single frame as well
    // as between frames.
    items += R"(]},{"cmd":"Print","text":"one"}])";
    live.server->send_text(std::move(items));
    for (const char* text : {"two", "three", "four"}) {
        live.server->send_text(fmt::format(R"([{{"cmd":"Print","text":"{}"}}])", text));
        // Running a frame after each send lets the later prints arrive at different stages of the
        // work on the items.
        live.player->frame();
    }
    ASSERT_TRUE(live.player->run_until([&] { return live.player->taken<client::event::Print>().size() == 4; }));
    std::vector<std::string> order;
    // Walks the raw list because taken() separates events by type and would lose the order between
    // items and prints.
    for (const auto& e : live.player->events) {
        if (std::holds_alternative<client::event::ReceivedItems>(e)) order.push_back("items");
        if (const auto* p = std::get_if<client::event::Print>(&e)) order.push_back(client::to_string(p->text));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"items", "one", "two", "three", "four"}));
    EXPECT_EQ(live.client().received_items.size(), 1 + client::kResolveOnPoolItems);
}

// The inbound queue reached through the link's base form (a link that only builds a queue of its
// own) joins the back of what waits, in order.
TEST(ClientLoopback, TheBaseHandOverOfTheInboundQueueAppendsInOrder) {
    auto script = std::make_shared<Script>();
    ScriptedLink link(script);
    client::Link& base = link;
    std::deque<ReceiveResult> out;
    // One entry is already waiting, so that replacing the queue could be told from appending to
    // it.
    out.emplace_back(std::unexpected(closed_error()));
    base.take_inbound_into(out);
    // Nothing is inbound yet, and taking from an empty queue leaves the waiting entry in place.
    EXPECT_EQ(out.size(), 1u);
    script->inbound.emplace_back(std::unexpected(closed_error()));
    // A different error from the one before it, so that the last entry shows the order was kept.
    script->inbound.emplace_back(std::unexpected(error::Error(error::ClientDisconnected{})));
    base.take_inbound_into(out);
    ASSERT_EQ(out.size(), 3u);
    // The entries are moved over and not copied, so a second call would not deliver them again.
    EXPECT_TRUE(script->inbound.empty());
    EXPECT_TRUE(out.back().error().get_if<error::ClientDisconnected>() != nullptr);
}

}  // namespace client_loopback_test
