// The connection sequence over scripted links: URL forms and the plain retry, RoomInfo, cached
// and fetched data packages, Connect and its answers.

#include "ks_base/config_address.hpp"
#include "ks_test/temp_dir.hpp"
#include "client_test_support.hpp"

#include "tessary_rs/cache/data_package_cache.hpp"

#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

namespace client_sequence_test {

using namespace client_test;
namespace fs = std::filesystem;

using ks_test::TempDir;

// Attempts that end at once with a link or an error, in the order scripted.
struct Attempts {
    // What the connector was called with. Tests compare these records to see how many attempts
    // were made, and to which addresses.
    struct Made {
        std::string url;
        bool plain_fallback;
    };
    std::vector<Made> made;
    // One entry is used up per attempt, whether it succeeds or fails. The connector takes the
    // front without checking, so a test has to queue at least as many outcomes as the client will
    // make attempts.
    std::deque<std::expected<std::shared_ptr<Script>, error::Error>> outcomes;

    // The returned function holds a pointer to this object, so Attempts must stay in place and
    // outlive the client that may still call it.
    client::Connector connector() {
        return [this](std::string url, const std::optional<connection::socket::TlsConfig>&, bool plain_fallback) {
            made.push_back({url, plain_fallback});
            auto outcome = std::move(outcomes.front());
            outcomes.pop_front();
            // The outcome is filled in after construction because a local struct cannot reach the
            // lambda's variables by itself.
            struct Attempt final : client::LinkAttempt {
                std::expected<std::shared_ptr<Script>, error::Error> outcome;
                // Gives its result on the first poll. An empty optional would mean that the
                // attempt is still under way, a state these scripted attempts do not have.
                std::optional<std::expected<std::unique_ptr<client::Link>, error::Error>> poll() override {
                    if (!outcome) return std::unexpected(outcome.error());
                    // The link shares the script with the test, which can go on adding frames and
                    // reading what was sent after the client has taken ownership of the link.
                    return std::unique_ptr<client::Link>(std::make_unique<ScriptedLink>(*outcome));
                }
            };
            auto a = std::make_unique<Attempt>();
            a->outcome = std::move(outcome);
            return std::unique_ptr<client::LinkAttempt>(std::move(a));
        };
    }
};

// The flag is what matters to the sequence: the address tests below show that a bare host is
// retried without TLS if it is false and not if it is true.
error::Error ws_error(bool peer_spoke_tls) {
    return error::Error(error::WebSocketError{error::WebSocketError::Kind::Tls, "handshake failed", peer_spoke_tls});
}

// Members are destroyed in reverse order, so the client goes first, while the clock, the script,
// the attempts and the cache directory still exist. A new member that the client uses belongs
// above state.
struct Sequence {
    TempDir cache;
    Attempts attempts;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    ks_base::FakeClock clock;
    // Optional because the client is built at the end of the constructor, once the inputs are
    // filled in.
    std::optional<client::ClientState> state;

    explicit Sequence(std::string url = "ws://host:1", std::optional<InternedText> game = intern("Kestrune"),
                      std::set<InternedText> tags = {}) {
        // Queues one successful attempt by default, which leads to the shared script. Tests that
        // need other outcomes clear the queue first.
        attempts.outcomes.push_back(script);
        client::ConnectionInputs in;
        in.url = std::move(url);
        in.cache_dir = cache.path();
        in.name = intern("Tarn");
        in.game = game;
        in.tags = std::move(tags);
        state.emplace(client::connect_with(std::move(in), attempts.connector(), clock));
    }

    // Polls until the state leaves Connecting (file work runs on the pool, so a few frames pass;
    // on a loaded machine many).
    std::vector<client::ClientEvent> run() {
        // Gathers the events of the updates it makes, including the one that ends the connecting
        // state. Running out of time is not an error here: the events so far come back, and the
        // caller must check the state itself.
        std::vector<client::ClientEvent> all;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (state->connecting() && std::chrono::steady_clock::now() < deadline) {
            auto events = client::update(*state);
            std::move(events.begin(), events.end(), std::back_inserter(all));
            if (state->connecting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return all;
    }

    // Updates the client until the script has seen `count` frames sent, or the patience ran out.
    void update_until_sent(std::size_t count) {
        // Events from these updates are thrown away, so a test that checks events must collect
        // them afterwards. It also returns without complaint when the time runs out, which is why
        // callers compare the sent messages next.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (script->sent.size() < count && std::chrono::steady_clock::now() < deadline) {
            client::update(*state);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // An upper bound for slow machines and not a delay. The loops leave as soon as their condition
    // is met, so a passing test does not wait this long.
    static constexpr auto kPatience = std::chrono::seconds(30);

    // Gives the marker text both for a client that connected and for one still trying when the
    // time ran out. A test that expects the marker therefore does not learn which of the two
    // happened.
    std::string disconnect_text() {
        run();
        auto* e = state->disconnected();
        return e ? error::to_string(*e) : std::string("<not disconnected>");
    }
};

TEST(ConnectionSequence, ColdCacheFetchesWritesAndConnects) {
    Sequence s;
    // A frame is a JSON array of messages and the shared constant is a single message, hence the
    // added brackets.
    s.script->arrive(std::string("[") + std::string(kRoomInfo) + "]");
    // Nothing more arrives until the client asks.
    s.update_until_sent(1);
    ASSERT_EQ(s.script->sent_commands(), std::vector<std::string>{"GetDataPackage"});
    // The order of the games in the request is not fixed, so either one is accepted.
    EXPECT_TRUE(s.script->sent[0] == R"({"cmd":"GetDataPackage","games":["Kestrune","Lanternfall"]})" ||
                s.script->sent[0] == R"({"cmd":"GetDataPackage","games":["Lanternfall","Kestrune"]})")
        << s.script->sent[0];
    // The checksums k1 and l1 matter beyond this reply, because they become the file names looked
    // for in the cache below.
    s.script->arrive(
        R"([{"cmd":"DataPackage","data":{"games":{"Kestrune":{"item_name_to_id":{"Lantern":7001,"Key":7002},)"
        R"("location_name_to_id":{"Chest":9001,"Altar":9002,"Cellar":9003,"Wagon":9004},"checksum":"k1"},)"
        R"("Lanternfall":{"item_name_to_id":{"Oil":5001},"location_name_to_id":{"Crate":6001},"checksum":"l1"}}}}])");
    s.update_until_sent(2);
    ASSERT_EQ(s.script->sent_commands(), (std::vector<std::string>{"GetDataPackage", "Connect"}));
    // By the time Connect has gone out, both packages must be on disk, one directory per game and
    // one file per checksum.
    EXPECT_TRUE(fs::exists(s.cache.path() / "datapackage" / "Kestrune" / "k1.json"));
    EXPECT_TRUE(fs::exists(s.cache.path() / "datapackage" / "Lanternfall" / "l1.json"));

    s.script->arrive(std::string("[") + std::string(kConnected) + "]");
    auto events = s.run();
    ASSERT_NE(s.state->connected(), nullptr);
    // The earlier steps of the sequence pass without an event, at least none in the updates
    // counted here; the list holds the connection alone.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<client::event::Connected>(events[0]));
    EXPECT_TRUE(s.state->connected()->own_game().known());
}

TEST(ConnectionSequence, WarmCacheSkipsGetDataPackage) {
    Sequence s;
    // Both packages are in the cache before the first update reads RoomInfo, so there is nothing
    // to ask the server for and Connect becomes the first message.
    cache::write_entry(s.cache.path() / "datapackage", "Kestrune", kestrune_data());
    cache::write_entry(s.cache.path() / "datapackage", "Lanternfall", lanternfall_data());
    s.script->arrive(std::string("[") + std::string(kRoomInfo) + "]");
    // Opened before the first update, so that it sees the three steps, which are logged as updates
    // move the sequence along.
    ks_base::log::Capture capture;
    s.update_until_sent(1);
    EXPECT_EQ(s.script->sent_commands(), std::vector<std::string>{"Connect"});
    std::vector<std::string> steps;
    for (const auto& l : capture.lines())
        if (l.target == "tessary_rs::client") steps.push_back(l.message);
    EXPECT_EQ(steps, (std::vector<std::string>{"Awaiting RoomInfo...", "Loading Cached DataPackages...", "Awaiting Connected..."}));
}

TEST(ConnectionSequence, AClientWithLargePackagesIsBuiltOffTheFrameAndArrivesWhole) {
    Sequence s;
    auto big = kestrune_data();
    // These come on top of the four locations the package already has, which gives the 20004
    // checked at the end. The new ids start at 100000 and stay clear of the existing ones around
    // 9000.
    for (std::int64_t k = 0; k < 20000; ++k) big.location_name_to_id.emplace(fmt::format("Spot {}", k), 100000 + k);
    cache::write_entry(s.cache.path() / "datapackage", "Kestrune", big);
    cache::write_entry(s.cache.path() / "datapackage", "Lanternfall", lanternfall_data());
    s.script->arrive(std::string("[") + std::string(kRoomInfo) + "]");
    s.update_until_sent(1);
    // Opened after Connect was sent, so the earlier steps are not in it and the one expected line
    // is the last step.
    ks_base::log::Capture capture;
    // Connected and two more messages share one frame. The latter have to be kept while the client
    // is being built and then delivered in order.
    s.script->arrive(std::string("[") + std::string(kConnected) +
                     R"(,{"cmd":"ReceivedItems","index":0,"items":[{"item":7001,"location":6001,"player":2,"flags":0}]},)"
                     R"({"cmd":"Print","text":"welcome"}])");
    auto events = s.run();
    ASSERT_NE(s.state->connected(), nullptr);
    // run stops once the client is connected, and the messages behind Connected may need further
    // updates. If it returned one event, two are still awaited. The min keeps the unsigned
    // subtraction from wrapping should there be more than three.
    for (auto& e : client_test::update_until(*s.state, 3 - std::min<std::size_t>(events.size(), 3))) events.push_back(std::move(e));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<client::event::Connected>(events[0]));
    EXPECT_EQ(std::get<client::event::ReceivedItems>(events[1]).index, 0u);
    EXPECT_TRUE(std::holds_alternative<client::event::Print>(events[2]));
    EXPECT_EQ(s.state->connected()->own_game().tables->location_count(), 20004u);
    std::vector<std::string> steps;
    for (const auto& l : capture.lines())
        if (l.target == "tessary_rs::client") steps.push_back(l.message);
    EXPECT_EQ(steps, std::vector<std::string>{"Tessary connection initialized successfully"});
}

// Compares the whole message, so a field that is added, dropped or moved fails the test. A missing
// password is sent as null, even to a room that says it needs one.
TEST(ConnectionSequence, ConnectCarriesExactlyItsFields) {
    struct Case {
        std::optional<std::string> password;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt,
         R"({"cmd":"Connect","password":null,"game":"Kestrune","name":"Tarn","uuid":"",)"
         R"("version":{"major":0,"minor":6,"build":6,"class":"Version"},"items_handling":7,"tags":[],"slot_data":true})"},
        {"pw",
         R"({"cmd":"Connect","password":"pw","game":"Kestrune","name":"Tarn","uuid":"",)"
         R"("version":{"major":0,"minor":6,"build":6,"class":"Version"},"items_handling":7,"tags":[],"slot_data":true})"},
    };
    for (const auto& c : cases) {
        TempDir cache;
        auto script = std::make_shared<Script>();
        Attempts attempts;
        attempts.outcomes.push_back(script);
        client::ConnectionInputs in;
        in.url = "ws://h:1";
        in.password = c.password;
        in.cache_dir = cache.path();
        in.name = intern("Tarn");
        in.game = intern("Kestrune");
        ks_base::FakeClock clock;
        auto st = client::connect_with(std::move(in), attempts.connector(), clock);
        // The room lists no games, so no package has to be loaded or requested. That is why a
        // single update is enough to get from RoomInfo to Connect.
        script->arrive(R"([{"cmd":"RoomInfo","version":{"major":0,"minor":6,"build":6,"class":"Version"},)"
                       R"("generator_version":{"major":0,"minor":6,"build":6,"class":"Version"},"tags":[],)"
                       R"("password":true,"permissions":{"release":2,"collect":2,"remaining":2},"hint_cost":10,)"
                       R"("location_check_points":1,"games":[],"datapackage_checksums":{},"seed_name":"S","time":1.0}])");
        client::update(st);
        ASSERT_EQ(script->sent.size(), 1u);
        EXPECT_EQ(script->sent[0], c.expected);
    }
    // With both options off the value is 1, and the first option adds 2 to make 3. The Connect
    // messages above carry 7, with the bit worth 4 set as well.
    EXPECT_EQ(client::items_handling_bits({false, false}), 1);
    EXPECT_EQ(client::items_handling_bits({true, false}), 3);
}

// The cache is empty in these cases, so a room with games leads to GetDataPackage, then Connect.
// Each row breaks off at a different step, and the text names both the message received and the
// one expected at that point.
TEST(ConnectionSequence, WrongAnswersEndTheAttemptInWords) {
    struct Case {
        std::string name;
        // Queued before the first update, though the later ones answer requests not yet sent. The
        // client has to take one answer per step; reading ahead would check a frame against the
        // wrong expectation.
        std::vector<std::string> frames;
        std::string text;
    };
    const std::string room = std::string("[") + std::string(kRoomInfo) + "]";
    // A DataPackage reply without any games is still a valid reply, so the last rows get past that
    // step and reach the answer to Connect.
    const Case cases[] = {
        {"print first", {R"([{"cmd":"Print","text":"hello"}])"},
         "Tessary server violated the expected protocol: unexpected response Print, expected RoomInfo"},
        {"invalid packet first", {R"([{"cmd":"InvalidPacket","type":"cmd","text":"no"}])"}, "client sent invalid packet: no"},
        {"wrong reply to GetDataPackage", {room, R"([{"cmd":"Print","text":"x"}])"},
         "Tessary server violated the expected protocol: unexpected response Print, expected DataPackage"},
        {"refusal",
         {room, R"([{"cmd":"DataPackage","data":{"games":{}}}])", R"([{"cmd":"ConnectionRefused","errors":["InvalidPassword","Banned"]}])"},
         "Tessary refused connection: invalid or missing password, Banned"},
        {"wrong reply to Connect",
         {room, R"([{"cmd":"DataPackage","data":{"games":{}}}])", R"([{"cmd":"RoomUpdate"}])"},
         "Tessary server violated the expected protocol: unexpected response RoomUpdate, expected Connected"},
        {"packages neither cached nor sent",
         {room, R"([{"cmd":"DataPackage","data":{"games":{}}}])", std::string("[") + std::string(kConnected) + "]"},
         // The room lists Kestrune, so it is an unknown game; 9001 is accepted without a package.
         "<not disconnected>"},
    };
    for (const auto& c : cases) {
        Sequence s;
        for (const auto& f : c.frames) s.script->arrive(f);
        EXPECT_EQ(s.disconnect_text(), c.text) << c.name;
    }
}

TEST(ConnectionSequence, AReceiveErrorEndsTheAttempt) {
    Sequence s;
    // The link itself fails here instead of delivering a message, and the link's error becomes the
    // reason for the disconnect unchanged.
    s.script->arrive_error(closed_error());
    EXPECT_EQ(s.disconnect_text(), "Connection closed normally");
    // The failure was already reported during run. A client that stays disconnected must not
    // repeat it on later updates.
    auto events = client::update(*s.state);
    EXPECT_TRUE(events.empty());
}

TEST(ConnectionSequence, FailureIsReportedAsElsewhereOnce) {
    Sequence s;
    s.script->arrive(R"([{"cmd":"Print","text":"hello"}])");
    auto events = s.run();
    ASSERT_EQ(events.size(), 1u);
    // The event does not carry the cause but says that it is kept elsewhere: the real error is
    // read from disconnected() on the state.
    EXPECT_EQ(std::get<client::event::Error>(events[0]).error, error::Error(error::Elsewhere{}));
}

TEST(ConnectionSequence, MessagesBehindConnectedReachTheFirstUpdate) {
    Sequence s;
    cache::write_entry(s.cache.path() / "datapackage", "Kestrune", kestrune_data());
    cache::write_entry(s.cache.path() / "datapackage", "Lanternfall", lanternfall_data());
    s.script->arrive(std::string("[") + std::string(kRoomInfo) + "]");
    s.update_until_sent(1);
    // The same frame as in the large-package test, here with small packages. The order of the
    // events must be the same for both sizes.
    s.script->arrive(std::string("[") + std::string(kConnected) +
                     R"(,{"cmd":"ReceivedItems","index":0,"items":[{"item":7001,"location":6001,"player":2,"flags":0}]},)"
                     R"({"cmd":"Print","text":"welcome"}])");
    auto events = client_test::update_until(*s.state, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<client::event::Connected>(events[0]));
    EXPECT_EQ(std::get<client::event::ReceivedItems>(events[1]).index, 0u);
    EXPECT_TRUE(std::holds_alternative<client::event::Print>(events[2]));
    // The item is not just announced as an event. It must also be recorded in the client by then.
    EXPECT_EQ(s.state->connected()->received_items.size(), 1u);
}

TEST(ConnectionSequence, NoGameNeedsAGamelessTag) {
    {
        // The missing game is noticed before the connector is called, so the queued outcome stays
        // unused and no attempt is recorded.
        Sequence s("ws://h:1", std::nullopt, {intern("DeathLink")});
        EXPECT_EQ(s.disconnect_text(), R"(game was None but tags {"DeathLink"} didn't contain "HintGame", "Tracker", or "TextOnly")");
        EXPECT_TRUE(s.attempts.made.empty());
    }
    {
        // One of the three accepted tags is enough. A single update starts the attempt, and since
        // no RoomInfo was scripted the client stays in the connecting state.
        Sequence s("ws://h:1", std::nullopt, {intern("Tracker")});
        client::update(*s.state);
        EXPECT_TRUE(s.state->connecting());
        EXPECT_EQ(s.attempts.made.size(), 1u);
    }
}

TEST(ConnectionSequence, UrlFormsAndThePlainRetry) {
    struct Case {
        std::string name;
        std::string url;
        std::vector<std::optional<error::Error>> failures;  // per attempt; none: it connects
        // The addresses expected, in order. Their number also fixes how many attempts are allowed.
        std::vector<std::string> urls;
        std::string ends;  // disconnect text, or "<not disconnected>"
    };
    const Case cases[] = {
        {"ws address: one plain attempt", "ws://h:5", {closed_error()}, {"ws://h:5"}, "Connection closed normally"},
        {"wss address: one TLS attempt", "wss://h", {ws_error(false)}, {"wss://h"}, "TLS error: handshake failed"},
        {"bare host: TLS then plain", "h:7", {ws_error(false), std::nullopt}, {"wss://h:7", "ws://h:7"},
         "<not disconnected>"},
        {"bare host: both fail, the first error stays", "h", {ws_error(false), closed_error()}, {"wss://h", "ws://h"},
         "TLS error: handshake failed"},
        {"bare host: the peer spoke TLS, no plain attempt", "h", {ws_error(true)}, {"wss://h"},
         "TLS error: handshake failed"},
        {"bare host: refused TCP, no plain attempt", "h",
         {error::Error(error::IoError(std::make_error_code(std::errc::connection_refused)))}, {"wss://h"},
         std::make_error_code(std::errc::connection_refused).message()},
    };
    for (const auto& c : cases) {
        Sequence s(c.url);
        // Replacing the outcomes after construction works because the connector is first called
        // during an update, not while the client is being built.
        s.attempts.outcomes.clear();
        for (const auto& f : c.failures) {
            if (f) s.attempts.outcomes.push_back(std::unexpected(*f));
            else s.attempts.outcomes.push_back(s.script);
        }
        // The link opens but no RoomInfo follows, so the client stays connecting. Asking for the
        // disconnect text here would sit out the full patience; ten updates are enough for both
        // attempts.
        if (c.ends == "<not disconnected>") {
            for (int i = 0; i < 10; ++i) client::update(*s.state);
            EXPECT_TRUE(s.state->connecting()) << c.name;
        } else {
            EXPECT_EQ(s.disconnect_text(), c.ends) << c.name;
        }
        std::vector<std::string> urls;
        for (const auto& m : s.attempts.made) urls.push_back(m.url);
        EXPECT_EQ(urls, c.urls) << c.name;
        if (!s.attempts.made.empty()) {
            // The flag is expected for addresses without a scheme. The test tells them apart by
            // their first two letters, so a bare host in this table must not begin with ws.
            EXPECT_EQ(s.attempts.made[0].plain_fallback, !c.url.starts_with("ws")) << c.name;
        }
    }
}

// Whatever is thrown inside a poll (a broken invariant, memory that ran out) ends the connection
// there and is reported once through the panic hook; it never reaches the frame that polled,
// whose session lock it would leave poisoned.
TEST(ClientUpdate, AFaultInsideThePollEndsTheConnectionNotTheFrame) {
    // Serves as attempt and as link, so one fault can be raised at either stage: poll raises it
    // while connecting, receive_all once connected. The other methods do nothing, which leaves the
    // fault as the sole cause of what follows.
    struct Throwing final : client::LinkAttempt, client::Link {
        std::function<void()> fault;
        explicit Throwing(std::function<void()> f) : fault(std::move(f)) {}
        std::optional<std::expected<std::unique_ptr<client::Link>, error::Error>> poll() override {
            fault();
            return std::nullopt;
        }
        std::optional<ReceiveResult> next_message() override { return std::nullopt; }
        void receive_all() override { fault(); }
        std::deque<ReceiveResult> take_inbound() override { return {}; }
        std::expected<void, error::Error> send(const protocol::ClientMessage&) override { return {}; }
    };
    struct Case {
        const char* name;
        bool connected;
        std::function<void()> fault;
        // The exact text the hook receives. A panic arrives with its own message, while another
        // exception is prefixed with the stage it escaped from.
        const char* reported;
    };
    const Case cases[] = {
        {"attempt: broken invariant", false, [] { ks_base::panic("broken"); }, "broken"},
        {"attempt: out of memory", false, [] { throw std::bad_alloc(); },
         "connection attempt: uncaught exception: std::bad_alloc"},
        {"connected: out of memory", true, [] { throw std::bad_alloc(); },
         "connection update: uncaught exception: std::bad_alloc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reports;
        // The hook writes into a vector that lives for one round of the loop, so the earlier hook
        // has to be back in place before the round ends.
        auto previous = ks_base::set_panic_hook([&](const ks_base::PanicInfo& i) { reports.push_back(i.message); });
        std::optional<client::ClientState> state;
        if (c.connected) {
            Connected live;
            // Swaps the scripted link of a connected client for the throwing one, so the first
            // update runs into the fault.
            live.client.link = std::make_unique<Throwing>(c.fault);
            state.emplace(std::move(live.client));
        } else {
            client::ConnectionInputs in;
            in.url = "ws://h:1";
            in.name = intern("Tarn");
            in.game = intern("Kestrune");
            ks_base::FakeClock clock;
            state.emplace(client::connect_with(
                std::move(in),
                [&](std::string, const std::optional<connection::socket::TlsConfig>&, bool) {
                    return std::unique_ptr<client::LinkAttempt>(std::make_unique<Throwing>(c.fault));
                },
                clock));
        }
        std::vector<client::ClientEvent> events;
        EXPECT_NO_THROW(events = client::update(*state));
        // Restored before the ASSERT checks, because a failing one returns from the test at once
        // and would leave the hook pointing at a dead vector.
        ks_base::set_panic_hook(std::move(previous));

        ASSERT_NE(state->disconnected(), nullptr);
        // The state gives a general reason for the end of the connection, and the event again
        // points elsewhere. The details of the fault appear in the report alone.
        EXPECT_EQ(*state->disconnected(), error::Error(error::ConnectionInterrupted{}));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::get<client::event::Error>(events[0]).error, error::Error(error::Elsewhere{}));
        EXPECT_EQ(reports, std::vector<std::string>{c.reported});
    }
}

// Connect applies the configuration's own address check, and no other.
TEST(Connect, RefusesUnusableAddressesAndEmptySlotNames) {
    struct Case {
        std::string url;
        bool usable;
    };
    // Surrounding spaces are accepted, and so is a bracketed IPv6 address with a port. A colon
    // with no digits after it, a path, a second colon without brackets and a scheme other than ws
    // or wss are refused.
    const Case cases[] = {{"host", true},          {"host:38281", true},     {"ws://host:1", true},
                          {"  host:1  ", true},    {"", false},              {"   ", false},
                          {"host:", false},        {"host:12a", false},      {"host:1/path", false},
                          {"wss://host:", false},  {"wss://[::1]:5", true},  {"a:b:3", false},
                          {"wss://", false},       {"http://host:1", false}};
    for (const auto& c : cases) {
        // The same expectation is put to the address check and to connect, so the two cannot drift
        // apart unnoticed.
        EXPECT_EQ(ks_base::config::normalise_url(c.url), c.usable) << c.url;
        EXPECT_EQ(client::connect(intern("Kestrune"), {c.url, "Tarn", std::nullopt}).has_value(), c.usable) << c.url;
    }
    // The address is one that passes above, so the empty slot name is the reason for the refusal.
    EXPECT_FALSE(client::connect(intern("Kestrune"), {"host:1", "", std::nullopt}).has_value());
}

}  // namespace client_sequence_test
