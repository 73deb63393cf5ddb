// Configuration hot reload in the headless runner against the test server fixture: the player
// edits "tyconfig.json" while the game runs, and only url, slot and password edits reconnect.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace hot_reload_runner_test {

// The room's password. Its space and marks appear in no hexadecimal or base64 text the client
// logs (a handshake's key, a nonce), so finding it in the log can only be a leak.
#define KS_RELOAD_PASSWORD "pw! open sesame"
constexpr std::string_view kPassword = KS_RELOAD_PASSWORD;

constexpr std::string_view kReloadRoom = R"({
  "seed_name": "Reload Seed", "password": ")" KS_RELOAD_PASSWORD R"(",
  "games": {"Kestrune": {"item_name_to_id": {"Herb": 7001}, "location_name_to_id": {"Chest": 9001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {}}},
    {"slot": 2, "team": 0, "name": "Moss", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {}}}]
})";

std::unique_ptr<fixture::TestServer> serve_reload_room(std::string text) {
    auto room = fixture::parse_room(boost::json::parse(text));
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    auto started = fixture::TestServer::start({.room = std::move(*room)});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    return std::move(*started);
}

std::size_t connect_messages(const fixture::TestServer& server) {
    std::size_t n = 0;
    for (const auto& cmd : server.commands()) n += cmd == "Connect";
    return n;
}

// The password of each Connect the server received, in order ("" for none).
std::vector<std::string> connect_passwords(const fixture::TestServer& server) {
    std::vector<std::string> passwords;
    for (const auto& frame : server.frames()) {
        const boost::json::value messages = boost::json::parse(frame.text);
        for (const auto& message : messages.as_array()) {
            const auto& o = message.as_object();
            if (o.at("cmd").as_string() != "Connect") continue;
            const auto* password = o.if_contains("password");
            passwords.emplace_back(password && password->is_string() ? std::string(password->as_string()) : "");
        }
    }
    return passwords;
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Each connection that a room accepted (the slot's data is applied only on the first).
constexpr std::string_view kConnected = "Tessary connection initialized successfully";

std::size_t count_lines(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Every edit below but the probe edit carries marker switches of their own, so that the runner can wait until the watch
// has read the file with that edit ("probes changed"), however slow the machine is. The room edit waits until Moss's
// slot data is wholly applied (the feature handshake follows the application): a room that changes while an
// application is under way rebuilds its state without the seed-change line. The probe edit's
// text value leaves a file the client's own reader refuses (the watch skips that probe); the slot
// edit mends it, so that the client's rewrites after the connects can write the file.
TEST(HotReloadRunner, OnlyUrlSlotAndPasswordEditsReconnectAndEachOnce) {
    auto room_a = serve_reload_room(std::string(kReloadRoom));
    std::string room_b_text(kReloadRoom);
    room_b_text.replace(room_b_text.find("Reload Seed"), 11, "Other Seed");
    const std::string room_password = fmt::format(R"("password": "{}",)", kPassword);
    room_b_text.replace(room_b_text.find(room_password), room_password.size(), "");
    auto room_b = serve_reload_room(room_b_text);

    ks_test::ClientDir dir("hot-reload");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","password":"{}","seed":"S"}})",
                                           room_a->url("ws"), kPassword));
    constexpr std::string_view kProbes = "config hot-reload: probes changed";
    const std::string scenario = fmt::format(R"json([
      {{"do": "wait_for", "log": "player 'Tarn'"}},
      {{"do": "enter_world", "slot": 0}},
      {{"do": "edit_config", "seed": "Elsewhere", "sound_cue": false, "probes": {{"mark_a": true, "mark_z": true}}}},
      {{"do": "wait_for", "log": "{2}", "count": 1}},
      {{"do": "edit_config", "url": "   ", "probes": {{"mark_b": true, "mark_z": true}}}},
      {{"do": "wait_for", "log": "{2}", "count": 2}},
      {{"do": "edit_config", "url": "{0}", "probes": {{"mark_c": true, "mark_z": true}}}},
      {{"do": "wait_for", "log": "{2}", "count": 3}},
      {{"do": "edit_config", "probes": {{"esd": true, "note": "text"}}}},
      {{"do": "wait_for", "log": "expected a boolean -- the settings in force are kept"}},
      {{"do": "edit_config", "probes": {{"esd": true}}}},
      {{"do": "wait_for", "log": "{2} (1 keys) -- applying live", "count": 1}},
      {{"do": "edit_config", "slot": "Moss", "probes": {{"esd": true}}}},
      {{"do": "wait_for", "log": "player 'Moss'"}},
      {{"do": "wait_for", "log": "feature-handshake: ", "count": 2}},
      {{"do": "edit_config", "url": "{1}", "slot": "Tarn"}},
      {{"do": "wait_for", "log": "seed change detected (parsed Reload Seed -> room Other Seed)"}},
      {{"do": "wait_for", "log": "player 'Tarn'", "count": 2}},
      {{"do": "edit_config", "probes": {{"mark_d": true, "mark_z": true}}}},
      {{"do": "wait_for", "log": "{2}", "count": 5}}
    ])json",
                                             room_a->url("ws"), room_b->url("ws"), kProbes);
    dir.write("scenario.json", scenario);
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.log;

    // Tarn with the password from the file, Moss after the slot edit; once the room accepted
    // Moss, the client keeps the password in the credential storage and the file says null,
    // which asks for nothing more
    // (the watch read the file again after the last connection: the last probe line).
    EXPECT_EQ(connect_messages(*room_a), 2u) << r.log;
    EXPECT_EQ(connect_messages(*room_b), 1u) << r.log;
    EXPECT_EQ(count_lines(r.log, "config hot-reload: tyconfig.json changed"), 2u);
    EXPECT_EQ(count_lines(r.log, fmt::format("config hot-reload: tyconfig.json changed (url={} slot=Moss) -- reconnecting",
                                       room_a->url("ws"))),
              1u);
    EXPECT_EQ(count_lines(r.log, "config hot-reload: probes changed (1 keys) -- applying live"), 1u);
    // A probe that is not a boolean would stop the next launch: that edit applied nothing.
    EXPECT_EQ(count_lines(r.log, "expected a boolean -- the settings in force are kept"), 1u);
    EXPECT_EQ(count_lines(r.log, "config hot-reload: probes changed"), 5u);
    EXPECT_EQ(count_lines(r.log, "player 'Moss'"), 1u);
    // The slot edit resets without the seed-change line; the room edit says it once.
    EXPECT_EQ(count_lines(r.log, "seed change detected"), 1u);
    EXPECT_EQ(count_lines(r.log, "seed change detected (parsed Reload Seed -> room Other Seed)"), 1u);
    EXPECT_EQ(count_lines(r.log, kPassword), 0u);
    // What the client wrote back: the password never in clear.
    auto file = boost::json::parse(ks_test::slurp(dir.path() / "tyconfig.json")).as_object();
    EXPECT_TRUE(file.at("password").is_null()) << ks_test::slurp(dir.path() / "tyconfig.json");
}

// A connection that is down comes back by an edit of the file: the room refused the client for
// want of its password, and the player writes the password into the file.
TEST(HotReloadRunner, AnEditBringsBackAConnectionThatIsDown) {
    auto room = serve_reload_room(std::string(kReloadRoom));
    ks_test::ClientDir dir("hot-reload-down");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","seed":"S"}})", room->url("ws")));
    const std::string scenario = fmt::format(R"([
      {{"do": "wait_for", "log": "Disconnected: Tessary refused connection: invalid or missing password"}},
      {{"do": "edit_config", "password": "{}"}},
      {{"do": "wait_for", "log": "player 'Tarn'"}}
    ])",
                                             kPassword);
    dir.write("scenario.json", scenario);
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    // Refused, then once with the password.
    EXPECT_EQ(connect_messages(*room), 2u) << r.log;
    EXPECT_EQ(count_lines(r.log, "config hot-reload: tyconfig.json changed"), 1u) << r.log;
    EXPECT_EQ(count_lines(r.log, kPassword), 0u);
}

// An edit to an address no connection can be made to keeps the connection in force: the client
// says once per edit that the reconnect failed, and why.
TEST(HotReloadRunner, AnEditToAnUnusableAddressSaysOnceThatTheReconnectFailed) {
    auto room = serve_reload_room(std::string(kReloadRoom));
    ks_test::ClientDir dir("hot-reload-unusable");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","password":"{}","seed":"S"}})",
                                           room->url("ws"), kPassword));
    const std::string bad = "http" + room->url("ws").substr(2);
    // The second edit keeps the address and adds a probe, so that the runner can wait until the
    // watch has read the file again.
    const std::string scenario = fmt::format(R"json([
      {{"do": "wait_for", "log": "player 'Tarn'"}},
      {{"do": "edit_config", "url": "{0}"}},
      {{"do": "wait_for", "log": "config hot-reload: reconnect failed: "}},
      {{"do": "edit_config", "url": "{0}", "probes": {{"mark_a": true}}}},
      {{"do": "wait_for", "log": "config hot-reload: probes changed (1 keys)"}}
    ])json",
                                             bad);
    dir.write("scenario.json", scenario);
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_EQ(count_lines(r.log, fmt::format(R"(config hot-reload: reconnect failed: server address "{}" is unusable: )"
                                             R"(use ws:// or wss://)",
                                             bad)),
              1u)
        << r.log;
    EXPECT_EQ(connect_messages(*room), 1u) << r.log;
    EXPECT_EQ(count_lines(r.log, "config hot-reload: tyconfig.json changed"), 0u) << r.log;
}

// The client's log file of a runner that is still running, as far as it was written.
std::string log_so_far(const ks_test::ClientDir& dir) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "log", ec)) text += ks_test::slurp(entry.path());
    return text;
}

// A typo in the address, written while connected, takes the connection down; the edit that mends
// it connects once, to the mended address. When that connection drops, the overlay's Reconnect
// goes to the mended address too, not to the typo that failed before it. (The room first refuses
// the client for want of its password, which the player then writes into the file: the client
// keeps it for that address and slot, and the mended address finds it there.)
TEST(HotReloadRunner, ATypoFailsItsMendConnectsAndReconnectUsesTheMendedAddress) {
    auto room = serve_reload_room(std::string(kReloadRoom));
    ks_test::ClientDir dir("hot-reload-typo");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","seed":"S"}})", room->url("ws")));
    // The port mistyped: nothing listens there.
    const std::string good = room->url("ws");
    const std::string typo = good.substr(0, good.rfind(':')) + ":1";
    const std::string scenario = fmt::format(R"json([
      {{"do": "wait_for", "log": "Disconnected: Tessary refused connection: invalid or missing password"}},
      {{"do": "edit_config", "password": "{3}"}},
      {{"do": "wait_for", "log": "player 'Tarn'"}},
      {{"do": "edit_config", "url": "{1}"}},
      {{"do": "wait_for", "log": "Connection refused. "}},
      {{"do": "edit_config", "url": "{0}"}},
      {{"do": "wait_for", "log": "{2}", "count": 2}},
      {{"do": "wait_for", "log": "Connection failed: "}},
      {{"do": "click", "window": "###ty-client-overlay", "text": "Reconnect"}},
      {{"do": "wait_for", "log": "{2}", "count": 3}}
    ])json",
                                             good, typo, kConnected, kPassword);
    dir.write("scenario.json", scenario);

    ks_test::RunResult r;
    std::atomic<bool> ended{false};
    std::thread runner([&] {
        r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
        ended = true;
    });
    // Once the mended address has connected (the client says so in its log), the room drops the
    // connection, as a room restarting would.
    bool mended = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
         !mended && !ended && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mended = count_lines(log_so_far(dir), kConnected) >= 2;
    }
    if (mended) room->drop();
    runner.join();
    ASSERT_TRUE(mended) << r.err << r.log;
    ASSERT_EQ(r.status, 0) << r.err << r.log;

    // The typo was tried once and refused. The room saw the refused start, the password's
    // connection, the mended one and the Reconnect, all for Tarn, the last three with the password.
    EXPECT_EQ(count_lines(r.log, "config hot-reload: tyconfig.json changed"), 3u) << r.log;
    EXPECT_EQ(count_lines(r.log, fmt::format("config hot-reload: tyconfig.json changed (url={} slot=Tarn) -- reconnecting", typo)), 1u);
    EXPECT_EQ(count_lines(r.log, fmt::format("config hot-reload: tyconfig.json changed (url={} slot=Tarn) -- reconnecting", good)), 2u);
    EXPECT_EQ(count_lines(r.log, "Connection refused. "), 1u) << r.log;
    EXPECT_EQ(count_lines(r.log, "Reconnecting..."), 1u) << r.log;
    EXPECT_EQ(connect_messages(*room), 4u) << r.log;
    std::vector<std::string> passwords;
    for (const auto& frame : room->frames()) {
        const boost::json::value messages = boost::json::parse(frame.text);
        for (const auto& message : messages.as_array()) {
            const auto& o = message.as_object();
            if (o.at("cmd").as_string() != "Connect") continue;
            EXPECT_EQ(o.at("name").as_string(), "Tarn");
            const auto* password = o.if_contains("password");
            passwords.emplace_back(password && password->is_string() ? std::string(password->as_string()) : "");
        }
    }
    const std::string password(kPassword);
    EXPECT_EQ(passwords, (std::vector<std::string>{"", password, password, password}));
}

// The room the client played in reopens on another port. The player writes its new address, with
// one digit wrong, and the room's password into the file; that connect fails. Mending the address
// alone then connects to the reopened room with the password the player wrote: a connect that
// fails leaves the password in the file, and only the room that accepted it has it moved into the
// credential store. The rewrites keep the mode the player gave the file.
TEST(HotReloadRunner, APasswordWrittenBesideAMistypedAddressReachesTheMendedOne) {
    auto room = serve_reload_room(std::string(kReloadRoom));
    auto reopened = serve_reload_room(std::string(kReloadRoom));
    ks_test::ClientDir dir("hot-reload-reopened");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","seed":"S"}})", room->url("ws")));
    std::filesystem::permissions(dir.path() / "tyconfig.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string moved = reopened->url("ws");
    const std::string typo = moved.substr(0, moved.rfind(':')) + ":1";
    const std::string scenario = fmt::format(R"json([
      {{"do": "wait_for", "log": "Disconnected: Tessary refused connection: invalid or missing password"}},
      {{"do": "edit_config", "password": "{2}"}},
      {{"do": "wait_for", "log": "{3}", "count": 1}},
      {{"do": "edit_config", "url": "{1}", "password": "{2}"}},
      {{"do": "wait_for", "log": "Connection refused. "}},
      {{"do": "edit_config", "url": "{0}"}},
      {{"do": "wait_for", "log": "{3}", "count": 2, "seconds": 60}},
      {{"do": "edit_config", "probes": {{"mark_a": true}}}},
      {{"do": "wait_for", "log": "config hot-reload: probes changed"}}
    ])json",
                                             moved, typo, kPassword, kConnected);
    dir.write("scenario.json", scenario);
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.log;

    const std::string password(kPassword);
    EXPECT_EQ(connect_passwords(*room), (std::vector<std::string>{"", password})) << r.log;
    EXPECT_EQ(connect_passwords(*reopened), (std::vector<std::string>{password})) << r.log;
    EXPECT_EQ(count_lines(r.log, "Connection refused. "), 1u) << r.log;
    EXPECT_EQ(count_lines(r.log, kPassword), 0u);
    // Accepted at the reopened room: the password left the file.
    auto file = boost::json::parse(ks_test::slurp(dir.path() / "tyconfig.json")).as_object();
    EXPECT_EQ(file.at("url").as_string(), moved);
    EXPECT_TRUE(file.at("password").is_null());
    EXPECT_EQ(file_mode(dir.path() / "tyconfig.json"), 0600u);
}

// The player saves the file while the client rewrites it after a connect: the rewrite is held
// between its read of the file and its replace, and the player's edit lands there. The client's
// own change (the slot) is written; the members the player changed keep the player's values.
TEST(HotReloadRunner, AnEditSavedWhileTheClientRewritesTheFileIsKept) {
    auto room = serve_reload_room(std::string(kReloadRoom));
    ks_test::ClientDir dir("hot-reload-under-rewrite");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","password":"{}","seed":"S"}})",
                                           room->url("ws"), kPassword));
    dir.write("scenario.json", R"json([
      {"do": "wait_for", "log": "player 'Tarn'"},
      {"do": "hold_config_rewrite"},
      {"do": "edit_config", "slot": "Moss"},
      {"do": "wait_config_rewrite_held"},
      {"do": "edit_config", "seed": "Edited", "sound_cue": true, "probes": {"mark_a": true}},
      {"do": "release_config_rewrite"},
      {"do": "wait_for", "log": "player 'Moss'"},
      {"do": "wait_for", "log": "config hot-reload: probes changed (1 keys)", "seconds": 30}
    ])json");
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.log;

    auto file = boost::json::parse(ks_test::slurp(dir.path() / "tyconfig.json")).as_object();
    EXPECT_EQ(file.at("slot").as_string(), "Moss");
    EXPECT_EQ(file.at("seed").as_string(), "Edited");
    EXPECT_EQ(file.at("sound_cue"), boost::json::value(true));
    EXPECT_EQ(file.at("probes"), boost::json::parse(R"({"mark_a": true})"));
    // Moss was accepted with the password the player wrote: it left the file after that.
    EXPECT_TRUE(file.at("password").is_null());
    EXPECT_EQ(connect_passwords(*room), (std::vector<std::string>{std::string(kPassword), std::string(kPassword)}));
}

// A file the player left half-written while the client rewrites it is not written over: the
// client says so once and leaves the player's text as it is.
TEST(HotReloadRunner, AFileThatDoesNotParseUnderTheRewriteIsLeftAsItIs) {
    auto room = serve_reload_room(std::string(kReloadRoom));
    ks_test::ClientDir dir("hot-reload-broken-under-rewrite");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","password":"{}","seed":"S"}})",
                                           room->url("ws"), kPassword));
    const std::string good = room->url("ws");
    const std::string typo = good.substr(0, good.rfind(':')) + ":1";
    const std::string half = fmt::format("{{\n  \"url\": \"{}\",\n  \"slot\": ", good);
    const std::string scenario = fmt::format(R"json([
      {{"do": "wait_for", "log": "player 'Tarn'"}},
      {{"do": "hold_config_rewrite"}},
      {{"do": "edit_config", "url": "{0}"}},
      {{"do": "wait_config_rewrite_held"}},
      {{"do": "write_config", "text": {1}}},
      {{"do": "release_config_rewrite"}},
      {{"do": "wait_for", "log": "config: the client's rewrite left tyconfig.json as it is: ", "seconds": 30}},
      {{"do": "wait_for", "log": "Connection refused. "}}
    ])json",
                                             typo, boost::json::serialize(boost::json::value(half)));
    dir.write("scenario.json", scenario);
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.log;

    EXPECT_EQ(ks_test::slurp(dir.path() / "tyconfig.json"), half);
    EXPECT_EQ(count_lines(r.log, "config: the client's rewrite left tyconfig.json as it is: failed to parse "
                                 "tyconfig.json: "),
              1u)
        << r.log;
}

// A member of the player's nested deeper than the JSON library's own default limit, which the
// client's reader takes, is kept by the client's rewrite after a connect, as every member it does
// not know is.
TEST(HotReloadRunner, ADeeplyNestedMemberOfThePlayersSurvivesTheRewrite) {
    auto room = serve_reload_room(std::string(kReloadRoom));
    ks_test::ClientDir dir("hot-reload-deep-member");
    std::string deep = R"("leaf")";
    for (int i = 0; i < 40; ++i) deep = "[" + deep + "]";
    const auto file = [&](std::string_view slot) {
        return fmt::format(R"({{"url":"{}","slot":"{}","password":"{}","seed":"S","layout":{}}})", room->url("ws"), slot,
                           kPassword, deep);
    };
    dir.write("tyconfig.json", file("Tarn"));
    dir.write("scenario.json", fmt::format(R"json([
      {{"do": "wait_for", "log": "player 'Tarn'"}},
      {{"do": "write_config", "text": {}}},
      {{"do": "wait_for", "log": "player 'Moss'"}},
      {{"do": "wait_config_saved"}}
    ])json",
                                           boost::json::serialize(boost::json::value(file("Moss")))));
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.log;

    boost::json::parse_options deep_enough;
    deep_enough.max_depth = 128;
    auto back = boost::json::parse(ks_test::slurp(dir.path() / "tyconfig.json"), {}, deep_enough).as_object();
    // The client wrote the file: the password accepted at Moss's address left it.
    EXPECT_TRUE(back.at("password").is_null());
    EXPECT_EQ(back.at("slot").as_string(), "Moss");
    ASSERT_TRUE(back.contains("layout")) << boost::json::serialize(back);
    EXPECT_EQ(back.at("layout"), boost::json::parse(deep, {}, deep_enough));
    EXPECT_EQ(count_lines(r.log, "config: the client's rewrite left tyconfig.json as it is"), 0u) << r.log;
}

// The active-probe line names the probes of the one catalogue: the same set reads the same at
// start and after a hot reload of the probe switches.
TEST(HotReloadRunner, TheActiveProbeLineNamesTheCatalogueBeforeAndAfterAReload) {
    struct Env {
        Env() {
            ::setenv("KS_TRAP_PROBE", "1", 1);
            ::setenv("KS_HOVER_PROBE", "1", 1);
        }
        ~Env() {
            ::unsetenv("KS_TRAP_PROBE");
            ::unsetenv("KS_HOVER_PROBE");
        }
    } env;
    auto room = serve_reload_room(std::string(kReloadRoom));
    ks_test::ClientDir dir("probe-line");
    dir.write("tyconfig.json",
              fmt::format(R"({{"url":"{}","slot":"Tarn","password":"{}","seed":"S"}})", room->url("ws"), kPassword));
    dir.write("scenario.json", R"([
      {"do": "wait_for", "log": "probes: "},
      {"do": "edit_config", "probes": {"esd": false}},
      {"do": "wait_for", "log": "probes: ", "count": 2}
    ])");
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_EQ(count_lines(r.log, "probes: ACTIVE -- traps, hover. These are diagnostics"), 2u) << r.log;
    EXPECT_EQ(count_lines(r.log, "probes: none active"), 0u);
}

}  // namespace hot_reload_runner_test
