// What the client makes of input a new player or a hostile server gives it, in the headless
// runner: unusable server addresses, a server that takes the connection and never answers, a
// broken configuration file at start-up and while playing, a give quantity the game cannot
// hold, repeats held back across a change of connection, a log folder that cannot be made and
// static tables of the wrong shape. Every case is said where the player looks (the client
// window, the log), and none is taken for something it is not.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace hostile_input_runner_test {

namespace fs = std::filesystem;

#define KS_HOSTILE_PASSWORD "pw! open sesame"
constexpr std::string_view kPassword = KS_HOSTILE_PASSWORD;

constexpr std::string_view kRoom = R"({
  "seed_name": "Hostile Seed",
  "games": {"Kestrune": {"item_name_to_id": {"Herb": 7001}, "location_name_to_id": {"Chest": 9001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {}}}]
})";

std::unique_ptr<fixture::TestServer> serve(std::string address = "127.0.0.1", bool with_password = false) {
    std::string text(kRoom);
    if (with_password) {
        text.replace(text.find(R"("games")"), 7, R"("password": ")" KS_HOSTILE_PASSWORD R"(", "games")");
    }
    auto room = fixture::parse_room(boost::json::parse(text));
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    auto started = fixture::TestServer::start({.room = std::move(*room), .address = std::move(address)});
    if (!started) return nullptr;
    return std::move(*started);
}

std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

std::size_t connect_messages(const fixture::TestServer& server) {
    const auto commands = server.commands();
    return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), "Connect"));
}

// What the overlay's windows showed on the runner's last frame, wrapped lines joined again.
std::string overlay_text(const ks_test::RunResult& r) {
    const auto at = r.out.find("runner: overlay text: ");
    if (at == std::string::npos) return {};
    std::string text = r.out.substr(at);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// `text` as it stands inside a JSON string.
std::string in_json(std::string_view text) {
    const std::string quoted = boost::json::serialize(boost::json::value(text));
    return quoted.substr(1, quoted.size() - 2);
}

// The lines of `text` that hold every one of `needles`, in order of the text.
std::vector<std::size_t> lines_with(const std::string& text, std::initializer_list<std::string_view> needles) {
    std::vector<std::size_t> at;
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + begin, end - begin);
        if (std::all_of(needles.begin(), needles.end(), [&](auto n) { return line.find(n) != std::string_view::npos; })) {
            at.push_back(begin);
        }
        begin = end + 1;
    }
    return at;
}

ks_test::RunResult run_scenario(const ks_test::ClientDir& dir, const std::string& scenario,
                                std::vector<std::string> extra = {}) {
    dir.write("scenario.json", scenario);
    std::vector<std::string> args{"--scenario", (dir.path() / "scenario.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return ks_test::run_runner(dir, args);
}

// ---- addresses -------------------------------------------------------------------------------

// At start-up the client says which address it cannot use and why, in the client window and the
// log, and tries nothing; Reconnect says it again.
TEST(HostileAddresses, AnUnusableAddressIsNamedWithItsReasonAtStartAndOnReconnect) {
    struct Case {
        const char* url;
        const char* reason;
    } cases[] = {
        {"http://127.0.0.1:38281", "use ws:// or wss://"},
        {"ws://127.0.0.1:38281/", "no path"},
        {"127.0.0.1:38281/room", "no path"},
        {"wss://tarn:secret@127.0.0.1:38281", "no user name or password (user:password@)"},
        {"wss://", "no host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ks_test::ClientDir dir(fmt::format("address-{}", &c - cases));
        dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn"}})", c.url));
        const std::string said = fmt::format(R"(server address "{}" is unusable: {} -- not connecting)", c.url, c.reason);
        auto r = run_scenario(dir, fmt::format(R"json([
          {{"do": "wait_for", "log": "[TYC] tyconfig.json: {0}"}},
          {{"do": "click", "window": "###ty-client-overlay", "text": "Reconnect"}},
          {{"do": "wait_for", "log": "[TYC] {0}"}}
        ])json", in_json(said)));
        ASSERT_EQ(r.status, 0) << r.err << r.log;
        EXPECT_EQ(count(r.log, "[TYC] tyconfig.json: " + said), 1u) << r.log;
        EXPECT_EQ(count(r.log, "[TYC] " + said), 1u) << r.log;
        EXPECT_EQ(count(r.log, "Establishing TCP connection"), 0u) << r.log;
        EXPECT_EQ(count(r.log, "Reconnecting..."), 0u) << r.log;
        EXPECT_NE(overlay_text(r).find(c.reason), std::string::npos) << overlay_text(r);
    }
}

// An edit to an unusable address while connected keeps the working connection and says so, once
// per edit; an address the one check accepts ("[::1]:port", the port after the last colon
// outside the brackets) connects.
TEST(HostileAddresses, AnUnusableEditKeepsTheConnectionAndABracketedAddressConnects) {
    auto room = serve("::1");
    if (!room) GTEST_SKIP() << "no IPv6 loopback on this machine";
    const std::string good = fmt::format("[::1]:{}", room->port());
    const std::string bad = fmt::format("http://[::1]:{}", room->port());
    ks_test::ClientDir dir("address-edit");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn"}})", good));
    const std::string said = fmt::format(R"(config hot-reload: server address "{}" is unusable: use ws:// or wss:// -- )"
                                         R"(the connection to "{}" stays)",
                                         bad, good);
    // Each edit adds a marker switch, so that the runner can wait until the watch has read it
    // (a line of its own each time: repeats of one line are counted, not written). What the watch
    // read is acted on by a later frame: the last edit's line is waited for itself.
    auto r = run_scenario(dir, fmt::format(R"json([
      {{"do": "wait_for", "log": "player 'Tarn'"}},
      {{"do": "edit_config", "url": "{0}", "probes": {{"mark_a": true}}}},
      {{"do": "wait_for", "log": "config hot-reload: probes changed (1 keys)"}},
      {{"do": "edit_config", "probes": {{"mark_a": true, "mark_b": true}}}},
      {{"do": "wait_for", "log": "config hot-reload: probes changed (2 keys)"}},
      {{"do": "edit_config", "url": "{1}", "probes": {{"mark_a": true, "mark_b": true, "mark_c": true}}}},
      {{"do": "wait_for", "log": "config hot-reload: probes changed (3 keys)"}},
      {{"do": "edit_config", "url": "{1}/room", "probes": {{"mark_a": true, "mark_b": true, "mark_c": true, "mark_d": true}}}},
      {{"do": "wait_for", "log": "config hot-reload: probes changed (4 keys)"}},
      {{"do": "wait_for", "log": "is unusable: no path -- the connection to"}}
    ])json", bad, good));
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_EQ(count(r.log, "[TYC] " + said), 1u) << r.log;
    EXPECT_EQ(count(r.log, fmt::format(R"(server address "{}/room" is unusable: no path -- the connection to "{}" stays)",
                                       good, good)),
              1u)
        << r.log;
    // One connection all along: neither the bad edits nor the mend back to the address in use
    // started another.
    EXPECT_EQ(connect_messages(*room), 1u) << r.log;
    EXPECT_EQ(count(r.log, "config hot-reload: tyconfig.json changed"), 0u) << r.log;
    EXPECT_EQ(count(r.log, "Disconnected: "), 0u) << r.log;
    EXPECT_NE(overlay_text(r).find("is unusable: no path"), std::string::npos) << overlay_text(r);}

// ---- a server that never answers -------------------------------------------------------------

// A listener that the kernel completes TCP connections for and that never reads or writes.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no listener";
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The handshake's time limit (short here; 30 s in the game) ends the attempt with the failure
// line any failed connect gives, for a plain address and for one tried with TLS first.
TEST(HostileServer, AServerThatNeverAnswersTheHandshakeFailsTheConnectAtTheTimeLimit) {
    SilentListener silent;
    for (const std::string scheme : {"ws://", ""}) {
        SCOPED_TRACE(scheme);
        ks_test::ClientDir dir("silent" + std::to_string(scheme.size()));
        dir.write("tyconfig.json", fmt::format(R"({{"url":"{}127.0.0.1:{}","slot":"Tarn"}})", scheme, silent.port()));
        const std::string failed =
            "Disconnected: the server took the connection but did not answer the handshake within 0.4 s";
        auto r = run_scenario(dir, fmt::format(R"([{{"do": "wait_for", "log": "{}", "seconds": 60}}])", failed),
                              {"--handshake-time-limit-ms", "400"});
        ASSERT_EQ(r.status, 0) << r.err << r.log;
        EXPECT_EQ(count(r.log, "[TYC] " + failed), 1u) << r.log;
        // The attempt ended there: no plain attempt after the TLS one.
        EXPECT_EQ(count(r.log, "Establishing TCP connection to 127.0.0.1"), 1u) << r.log;
    }
}

// ---- a broken configuration file -------------------------------------------------------------

// The fatal window's short form names the cause and the log holds all of it; a file saved with a
// byte-order mark is read.
TEST(HostileConfig, ABrokenFileNamesItsCauseAtStartAndAMarkedFileIsRead) {
    {
        ks_test::ClientDir dir("broken-start");
        dir.write("tyconfig.json", "url = ws://127.0.0.1:38281\n");
        auto r = run_scenario(dir, R"([{"do": "wait_for_overlay", "window": "#fatal-error", "text": "expected value"}])");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string path = (dir.path() / "tyconfig.json").string();
        EXPECT_NE(overlay_text(r).find(fmt::format("config file {}: line 1 column 1: expected value", path)),
                  std::string::npos)
            << overlay_text(r);
        EXPECT_EQ(count(r.log, fmt::format("The client cannot start: config file {}: failed to parse tyconfig.json: "
                                           "line 1 column 1: expected value",
                                           path)),
                  1u)
            << r.log;
    }
    auto room = serve();
    ks_test::ClientDir dir("byte-order-mark");
    dir.write("tyconfig.json", fmt::format("\xEF\xBB\xBF{{\"url\":\"{}\",\"slot\":\"Tarn\"}}", room->url("ws")));
    auto r = run_scenario(dir, R"([{"do": "wait_for", "log": "player 'Tarn'"}])");
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_EQ(count(r.log, "#fatal-error"), 0u);
}

// A broken edit while playing is warned about once, however often the file is read, and the
// settings in force stay in force; the mended file is read again.
TEST(HostileConfig, ABrokenEditWhilePlayingWarnsOnceAndKeepsTheSettings) {
    auto room = serve();
    ks_test::ClientDir dir("broken-edit");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn"}})", room->url("ws")));
    fs::create_directories(dir.path() / "edits" / "broken");
    fs::create_directories(dir.path() / "edits" / "mended");
    // The slot edit would reconnect, were the file read.
    const std::string broken = fmt::format(R"({{"url":"{}","slot":"Moss",}})", room->url("ws"));
    dir.write("edits/broken/tyconfig.json", broken);
    dir.write("edits/mended/tyconfig.json",
              fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"mark":true}}}})", room->url("ws")));
    const std::string warned = "trailing comma -- the settings in force are kept";
    // The runner's edit waits for the client's own write of the file after a connect.
    auto r = run_scenario(dir, fmt::format(R"json([
      {{"do": "wait_for", "log": "player 'Tarn'"}},
      {{"do": "edit_config", "seed": "S"}},
      {{"do": "put_file", "file": "edits/broken/tyconfig.json"}},
      {{"do": "wait_for", "log": "{}"}},
      {{"do": "wait", "frames": 1500}},
      {{"do": "put_file", "file": "edits/mended/tyconfig.json"}},
      {{"do": "wait_for", "log": "config hot-reload: probes changed"}}
    ])json", warned));
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_EQ(lines_with(r.log, {"config hot-reload: failed to parse tyconfig.json: line 1 column ", warned}).size(), 1u)
        << r.log;
    EXPECT_EQ(count(r.log, warned), 1u) << r.log;
    EXPECT_EQ(count(r.log, "config hot-reload: tyconfig.json changed"), 0u) << r.log;
    EXPECT_EQ(connect_messages(*room), 1u) << r.log;
}

// ---- the console's give ----------------------------------------------------------------------

TEST(HostileConsole, AGiveQuantityTheGameCannotHoldIsRefusedWithTheUsage) {
    auto room = serve();
    ks_test::ClientDir dir("give");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn"}})", room->url("ws")));
    auto r = run_scenario(dir, R"([
      {"do": "wait_for", "log": "player 'Tarn'"},
      {"do": "enter_world", "slot": 0},
      {"do": "wait_for", "log": "inventory-ptr: retired at world edge"},
      {"do": "pick_up", "item": 1073745824},
      {"do": "command", "text": "!give 0x40000fa0 -1"},
      {"do": "command", "text": "!give 0x40000fa0 0"},
      {"do": "command", "text": "!give 0x40000fa0 2147483648"},
      {"do": "command", "text": "!give 0x40000fa0 x"},
      {"do": "command", "text": "!give 0x40000fa0 2"},
      {"do": "wait_for", "log": "[TYC] give 1073745824 (category 0x40000000, row 4000) x2 -> "},
      {"do": "wait_held", "items": {"0x40000fa0": 3}}
    ])");
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    // Only the well-formed quantity reached the grant: the four typos had the usage line for an
    // answer (written once, then counted), none a grant of their own or of 1. The give came once
    // the client knew the bag of the character in the world (the game's own add of the picked-up
    // Herb showed it), so its answer is the grant, and the bag holds the Herb and two more.
    EXPECT_EQ(count(r.log, "[TYC] give "), 1u) << r.log;
    EXPECT_EQ(count(r.log, "[TYC] give 1073745824 (category 0x40000000, row 4000) x2 -> granted | "), 1u) << r.log;
    EXPECT_GE(count(r.log, "[TYC] usage: !give <fullId> [qty]"), 1u) << r.log;
}

// ---- repeats across a change of connection ---------------------------------------------------

// Refusals counted while the password was missing are written before the connection that the
// password makes, never after it, where they would read as a refusal of the right password.
TEST(HostileLog, RepeatsHeldBackAreWrittenBeforeTheConnectionChanges) {
    auto room = serve("127.0.0.1", true);
    ks_test::ClientDir dir("repeats");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn"}})", room->url("ws")));
    auto r = run_scenario(dir, fmt::format(R"json([
      {{"do": "wait_for", "log": "Disconnected: Tessary refused connection: invalid or missing password"}},
      {{"do": "click", "window": "###ty-client-overlay", "text": "Reconnect"}},
      {{"do": "click", "window": "###ty-client-overlay", "text": "Reconnect"}},
      {{"do": "click", "window": "###ty-client-overlay", "text": "Reconnect"}},
      {{"do": "edit_config", "password": "{}"}},
      {{"do": "wait_for", "log": "player 'Tarn'"}}
    ])json", kPassword));
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    ASSERT_GE(connect_messages(*room), 3u) << r.log;
    const auto summaries =
        lines_with(r.log, {"... repeated ", "[TYC] Disconnected: Tessary refused connection: invalid or missing password"});
    const auto connected = r.log.find("Tessary connection initialized successfully");
    ASSERT_NE(connected, std::string::npos) << r.log;
    ASSERT_FALSE(summaries.empty()) << r.log;
    for (const auto at : summaries) EXPECT_LT(at, connected) << r.log;
}

// ---- quiet failures --------------------------------------------------------------------------

// A log folder that cannot be made is said on standard error and in the client window.
TEST(HostileLog, ALogFolderThatCannotBeMadeIsSaid) {
    ks_test::ClientDir dir("no-log-folder");
    dir.write("log", "a file where the log folder should be");
    const auto out = dir.path() / "out";
    const auto err = dir.path() / "err";
    // No log to wait for: what the client window shows is waited for.
    dir.write("scenario.json", R"([{"do": "wait_for_overlay", "text": "No log file this session"}])");
    const std::string cmd = fmt::format("'{}' --client-dir '{}' --scenario '{}' >'{}' 2>'{}'", KS_RUNNER,
                                        dir.path().string(), (dir.path() / "scenario.json").string(), out.string(),
                                        err.string());
    ks_test::RunResult r;
    r.status = std::system(cmd.c_str());
    r.out = ks_test::slurp(out);
    r.err = ks_test::slurp(err);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string problem = fmt::format("the log folder {} could not be created", (dir.path() / "log").string());
    EXPECT_NE(r.err.find("TY client: " + problem), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("file logging is OFF this session"), std::string::npos) << r.err;
    EXPECT_NE(overlay_text(r).find("No log file this session: " + problem), std::string::npos) << overlay_text(r);
}

// A static table of the wrong shape is warned about and skipped as a missing one is, never named
// as loaded.
TEST(HostileFiles, AStaticTableOfTheWrongShapeIsSkippedWithAWarning) {
    auto room = serve();
    ks_test::ClientDir dir("table-shapes");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn"}})", room->url("ws")));
    dir.write("check_lots_table.json", "[1, 2]");
    dir.write("shoplineup_flags.json", "{\"100500\": ");
    auto r = run_scenario(dir, R"([{"do": "wait_for", "log": "feature-handshake: "}])");
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    for (const std::string name : {"check_lots_table.json", "shoplineup_flags.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(count(r.log, fmt::format("static table: {} <- ", name)), 0u) << r.log;
        EXPECT_GE(count(r.log, fmt::format("static table: {} at {} is unusable (", name, (dir.path() / name).string())),
                  1u)
            << r.log;
    }
    EXPECT_GE(count(r.log, "static table: check_lots_table.json at " + (dir.path() / "check_lots_table.json").string() +
                               " is unusable (not a JSON object); skipped as if absent"),
              1u)
        << r.log;
    EXPECT_GE(count(r.log, "shoplineup_flags.json is unusable (not JSON: "), 1u) << r.log;
}

}  // namespace hostile_input_runner_test
