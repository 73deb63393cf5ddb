// The connection driver's life of a connection against the test server fixture: starting,
// failing, ending, the connection log and which events wait for the core.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>
#include <thread>
#include <mutex>

#include "driver_support.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"
#include "tessary_rs/util/peer_text.hpp"

namespace driver_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class E>
std::size_t count_events(const ConnectionDriver& d) {
    std::size_t n = 0;
    for (const auto& e : d.events) n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
}

TEST(DriverBuild, LoaderErrorBuildsNothing) {
    Harness h;
    auto built = shared::core::connect_from_config("Kestrune", h.services(std::nullopt));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().chain(), "config file missing: no such file");
}

TEST(DriverBuild, StartsTheFirstConnectionSilentlyAndAppliesTheProbes) {
    Harness h;
    h.start_server();
    auto config = h.config_for();
    config.probes["esd"] = true;
    auto session = h.session(config);
    auto& d = session->driver;
    ASSERT_TRUE(d.client.has_value());
    EXPECT_TRUE(d.client->connecting());
    EXPECT_TRUE(d.log.empty());
    EXPECT_EQ(d.game.view(), "Kestrune");
    EXPECT_EQ(d.config, config);
    EXPECT_EQ(shared::probes::probe_set().lookup("esd"), std::optional<bool>(true));
    shared::probes::set_from_config({});
}

TEST(DriverBuild, UnusableAddressOrSlotLeavesNoClient) {
    Harness h;
    for (auto [url, slot] : {std::pair{"", "Tarn"}, {"ws://127.0.0.1:", "Tarn"}, {"ws://127.0.0.1:38281", ""}}) {
        shared::config::RawConfig c;
        c.url = url;
        c.slot = slot;
        auto session = h.session(c);
        EXPECT_FALSE(session->driver.client.has_value()) << url << " / " << slot;
        session->update(true);
        EXPECT_EQ(session->ticks, 0);
    }
}

TEST(DriverLog, FullLogDropsTheOldestLine) {
    Harness h;
    auto session = h.session(shared::config::RawConfig{});
    auto& d = session->driver;
    for (int i = 0; i < 1000; ++i) shared::core::log_string(d, "line " + std::to_string(i));
    ASSERT_EQ(d.log.size(), 1000u);
    h.clock.advance(std::chrono::seconds(3));
    shared::core::log_str(d, "newest");
    ASSERT_EQ(d.log.size(), 1000u);
    EXPECT_EQ(tc::to_string(d.log.front().text), "line 1");
    EXPECT_EQ(tc::to_string(d.log.back().text), "newest");
    EXPECT_EQ(d.log.back().appended_at, h.clock.now());
}

TEST(DriverLog, ClientLinesAreMirroredToTheLogFile) {
    Harness h;
    auto session = h.session(shared::config::RawConfig{});
    ks_base::log::Capture capture;
    shared::core::log_str(session->driver, "hello");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ks_base::log::Level::Info);
    EXPECT_EQ(lines[0].target, "shared::core");
    EXPECT_EQ(lines[0].message, "[TYC] hello");
}

// A peer can send a print, an error text or an unreadable frame of any size; the log keeps a
// thousand entries, and each line goes to the log file too. What is kept of each is a few KiB,
// with a mark of how much was left out.
TEST(DriverLog, PeerTextIsKeptToAFewKiBWithAMark) {
    Harness h;
    h.start_server();
    auto session = h.session(h.config_for());
    auto& d = session->driver;
    ASSERT_TRUE(run_until_connected(*session));
    const std::string huge(1u << 20, 'w');
    struct Case {
        const char* name;
        std::string frame;
    };
    const Case cases[] = {
        {"print", R"([{"cmd":"Print","text":")" + huge + R"("}])"},
        {"rich print", R"([{"cmd":"PrintJSON","data":[{"text":"a "},{"type":"color","color":"red","text":")" + huge +
                           R"("},{"text":"tail"}]}])"},
        {"invalid packet", R"([{"cmd":"InvalidPacket","type":"cmd","original_cmd":"Say","text":")" + huge + R"("}])"},
        {"unreadable frame", R"([{"cmd":"Print","text":")" + huge},
        {"unknown command", R"([{"cmd":")" + huge + R"("}])"},
    };
    constexpr std::size_t kKept = tessary_rs::util::peer_text::kLimit + 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d.log.clear();
        ks_base::log::Capture capture;
        h.server->send_text(c.frame);
        ASSERT_TRUE(run_until(*session, true, [&] { return !d.log.empty(); }));
        ASSERT_EQ(d.log.size(), 1u);
        const std::string entry = tc::to_string(d.log.front().text);
        EXPECT_LE(entry.size(), kKept);
        EXPECT_THAT(entry, ::testing::EndsWith(" more bytes]"));
        for (const auto& line : capture.lines()) EXPECT_LE(line.message.size(), kKept + 32) << line.message.substr(0, 80);
        EXPECT_TRUE(d.connected());
    }
}

// Long prints are cut for the log off the frame's hands (their text is freed elsewhere); the
// log still shows each as before, in the order they came, and the chat relay still reads the
// whole message.
TEST(DriverLog, LongPrintsShowTheirPrefixInOrderAndTheRelayReadsTheWholeMessage) {
    Harness h;
    h.start_server();
    auto session = h.session(h.config_for());
    auto& d = session->driver;
    ASSERT_TRUE(run_until_connected(*session));
    constexpr std::size_t kLimit = tessary_rs::util::peer_text::kLimit;
    const std::string huge(1u << 20, 'w');
    const std::string command = "@Tarn give " + huge;
    // What each line keeps of its text: the cut ones end in a mark of what was left out.
    struct Case {
        const char* name;
        std::string frame;
        std::string kept;
        bool cut;
    };
    const Case cases[] = {
        // A plain print is cut as it is read, prefix and mark together within the line length.
        {"print", R"([{"cmd":"Print","text":")" + huge + R"("}])",
         huge.substr(0, kLimit - tessary_rs::util::peer_text::cut_mark(huge.size()).size()), true},
        {"short print", R"([{"cmd":"Print","text":"short"}])", "short", false},
        {"rich print",
         R"([{"cmd":"PrintJSON","data":[{"text":"a "},{"type":"color","color":"red","text":")" + huge +
             R"("},{"text":"tail"}]}])",
         "a " + huge.substr(0, kLimit - 2), true},
        {"another's chat",
         R"([{"cmd":"PrintJSON","type":"Chat","team":0,"slot":2,"message":")" + command +
             R"(","data":[{"text":"Wren: "},{"text":")" + command + R"("}]}])",
         "Wren: " + command.substr(0, kLimit - 6), true},
        {"own chat",
         R"([{"cmd":"PrintJSON","type":"Chat","team":0,"slot":1,"message":")" + command +
             R"(","data":[{"text":"Tarn: ok"}]}])",
         "Tarn: ok", false},
    };
    const auto expect_kept = [](const std::string& text, const std::string& kept, bool cut) {
        EXPECT_TRUE(text.starts_with(kept)) << text.substr(0, 40);
        if (!cut) {
            EXPECT_EQ(text, kept);
            return;
        }
        EXPECT_LE(text.size(), kept.size() + 32);
        EXPECT_THAT(text.substr(kept.size()), ::testing::MatchesRegex(R"( \[\.\.\. [0-9]+ more bytes\])"));
    };
    d.log.clear();
    for (const auto& c : cases) h.server->send_text(c.frame);
    ASSERT_TRUE(run_until(*session, true, [&] { return d.log.size() >= std::size(cases); }));
    ASSERT_EQ(d.log.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_kept(tc::to_string(d.log[i].text), cases[i].kept, cases[i].cut);
    }
    expect_kept(std::get<tc::print::Chat>(d.log[3].text.fields).message, command.substr(0, kLimit), true);
    // Only this slot's own command runs, with the whole argument.
    ASSERT_EQ(session->ran.size(), 1u);
    EXPECT_EQ(session->ran[0].command, "!give");
    EXPECT_TRUE(session->ran[0].argument == huge);
    shared::core::wait_for_driver_jobs();
    EXPECT_TRUE(d.connected());
}

TEST(DriverConnect, FormConnectSavesTheSettingsAndConnects) {
    Harness h;
    h.start_server();
    auto session = h.session(shared::config::RawConfig{});
    auto& d = session->driver;
    ASSERT_FALSE(d.client.has_value());
    d.death_link_override = true;
    d.sent_death_link = true;
    d.tag_warning = "old warning";
    d.tag_warning_shown = true;

    auto url = h.server->url("ws");
    shared::core::connect(d, url, "Tarn", std::string("hunter2"));
    EXPECT_THAT(log_texts(d), ElementsAre("Connecting..."));
    EXPECT_EQ(d.config.url, url);
    EXPECT_EQ(d.config.slot, "Tarn");
    EXPECT_EQ(d.config.password, std::optional<std::string>("hunter2"));
    EXPECT_FALSE(d.death_link_override.has_value());
    EXPECT_FALSE(d.sent_death_link);
    EXPECT_FALSE(d.tag_warning.has_value());
    EXPECT_FALSE(d.tag_warning_shown);

    // The password never goes into the file; it is stored once the server has accepted it.
    shared::core::wait_for_driver_jobs();
    EXPECT_THAT(read_file(h.dir.path() / "tyconfig.json"), HasSubstr("\"password\": null"));
    EXPECT_EQ(h.store.read(shared::config::credential_target(url, "Tarn")).value(), std::nullopt);

    ASSERT_TRUE(run_until_connected(*session));
    shared::core::wait_for_driver_jobs();
    EXPECT_EQ(h.store.read(shared::config::credential_target(url, "Tarn")).value(),
              std::optional<std::string>("hunter2"));
    EXPECT_EQ(session->ticks, 1);
    EXPECT_THAT(log_texts(d), ElementsAre("Connecting..."));  // a connection is not announced
    auto options = tc::clone_connection_options(d);
    EXPECT_EQ(options.url, url);
    EXPECT_EQ(options.slot_name, "Tarn");
    EXPECT_EQ(options.password, std::optional<std::string>("hunter2"));
}

TEST(DriverConnect, NoConnectingLineWhileAnAttemptIsLive) {
    Harness h;
    h.start_server();
    auto session = h.session(h.config_for());
    auto& d = session->driver;
    ASSERT_TRUE(d.client && d.client->connecting());
    shared::core::connect(d, h.server->url("ws"), "Tarn", std::nullopt);
    EXPECT_TRUE(d.log.empty());
    ASSERT_TRUE(run_until_connected(*session));
    shared::core::connect(d, h.server->url("ws"), "Tarn", std::nullopt);
    EXPECT_TRUE(d.log.empty());
    EXPECT_TRUE(d.client->connecting());
}

// A save that fails is logged as what failed, and the connection goes on with the settings in
// memory: the file that could not be written (at the connect and at the acceptance), or the
// credential store that could not keep the password once the server accepted it.
TEST(DriverConnect, AFailedSaveIsLoggedAndTheConnectionGoesOn) {
    struct Case {
        std::string name;
        bool file_fails;
        std::string logged;
        std::size_t times;
        bool file_written;
    };
    const Case cases[] = {
        {"file", true, "Failed to save config: cannot write tyconfig.json: disk full", 2, false},
        {"store", false,
         "Failed to save config: could not keep the room password in the credential storage: store locked (os error 5)",
         1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks_base::log::Capture capture;
        Harness h;
        h.start_server(password_room());
        auto session = h.session(shared::config::RawConfig{});
        auto& d = session->driver;
        if (c.file_fails) h.save_failure = ks_base::Error("cannot write tyconfig.json", ks_base::Error("disk full"));
        h.store.fail = !c.file_fails;
        shared::core::connect(d, h.server->url("ws"), "Tarn", std::string("pw"));
        EXPECT_THAT(log_texts(d), ElementsAre("Connecting..."));
        ASSERT_TRUE(run_until_connected(*session)) << "the room's password was used from memory";
        shared::core::wait_for_driver_jobs();
        EXPECT_EQ(capture.count(c.logged), c.times);
        EXPECT_EQ(d.config.slot, "Tarn");
        EXPECT_EQ(d.config.password, std::optional<std::string>("pw"));
        EXPECT_EQ(fs::exists(h.dir.path() / "tyconfig.json"), c.file_written);
        for (const auto& line : capture.messages()) EXPECT_THAT(line, ::testing::Not(HasSubstr("\"pw\"")));
    }
}

// The password the player wrote into the file leaves it only once the server accepted the
// connection made with it and the credential store kept it: a connect that fails, or a store
// that fails, leaves it where the player wrote it.
TEST(DriverConnect, APasswordLeavesTheFileOnlyOnceAcceptedAndStored) {
    for (const bool store_fails : {false, true}) {
        SCOPED_TRACE(store_fails ? "the store fails" : "the store keeps it");
        ks_base::log::Capture capture;
        Harness h;
        h.start_server(password_room());
        const std::string url = h.server->url("ws");
        const std::string typo = url.substr(0, url.rfind(':')) + ":1";
        const fs::path file = h.dir.path() / "tyconfig.json";
        {
            std::ofstream out(file);
            out << R"({"url": ")" << typo << R"(", "slot": "Tarn", "password": "pw"})";
        }
        ASSERT_TRUE(shared::config::load_from(h.dir.path(), h.store).has_value());
        auto session = h.session(shared::config::RawConfig{});
        auto& d = session->driver;
        h.store.fail = store_fails;

        shared::core::connect(d, typo, "Tarn", std::string("pw"));
        ASSERT_TRUE(run_until(*session, true, [&] { return d.client && d.client->disconnected(); }));
        shared::core::connect(d, url, "Tarn", std::string("pw"));
        shared::core::wait_for_driver_jobs();
        EXPECT_THAT(read_file(file), HasSubstr("\"password\": \"pw\""));
        EXPECT_EQ(h.store.memory.size(), 0u);

        ASSERT_TRUE(run_until_connected(*session));
        shared::core::wait_for_driver_jobs();
        EXPECT_THAT(read_file(file), HasSubstr(fmt::format("\"url\": \"{}\"", url)));
        if (store_fails) {
            EXPECT_THAT(read_file(file), HasSubstr("\"password\": \"pw\""));
            EXPECT_EQ(capture.count("Failed to save config: could not keep the room password in the credential "
                                    "storage: store locked (os error 5)"),
                      1u);
        } else {
            EXPECT_THAT(read_file(file), HasSubstr("\"password\": null"));
            EXPECT_EQ(h.store.memory.read(shared::config::credential_target(url, "Tarn")).value(),
                      std::optional<std::string>("pw"));
            EXPECT_EQ(h.store.memory.size(), 1u);
        }
    }
}

// The threads that saved the configuration (with the slot saved) and dropped links, in order.
struct OffFrameRecord {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> saves;  // the password saved
    std::vector<std::thread::id> drops;
};

class WatchedLink final : public tc::Link {
public:
    WatchedLink(std::unique_ptr<tc::Link> inner, std::shared_ptr<OffFrameRecord> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    ~WatchedLink() override {
        inner_.reset();  // closes the socket and waits for its reader
        std::lock_guard l(record_->mutex);
        record_->drops.push_back(std::this_thread::get_id());
    }
    std::optional<tc::ReceiveResult> next_message() override { return inner_->next_message(); }
    void receive_all() override { inner_->receive_all(); }
    std::deque<tc::ReceiveResult> take_inbound() override { return inner_->take_inbound(); }
    std::expected<void, tessary_rs::error::Error> send(const tessary_rs::protocol::ClientMessage& m) override {
        return inner_->send(m);
    }

private:
    std::unique_ptr<tc::Link> inner_;
    std::shared_ptr<OffFrameRecord> record_;
};

class WatchedAttempt final : public tc::LinkAttempt {
public:
    WatchedAttempt(std::unique_ptr<tc::LinkAttempt> inner, std::shared_ptr<OffFrameRecord> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    std::optional<std::expected<std::unique_ptr<tc::Link>, tessary_rs::error::Error>> poll() override {
        auto done = inner_->poll();
        if (done && *done) *done = std::make_unique<WatchedLink>(std::move(**done), record_);
        return done;
    }

private:
    std::unique_ptr<tc::LinkAttempt> inner_;
    std::shared_ptr<OffFrameRecord> record_;
};

// The frame that connects (the render thread's connection form, the task thread's hot reload)
// neither writes the file nor waits for the replaced connection's reader: both happen on another
// thread, saves in the order made and each connection dropped after the save made with it.
TEST(DriverConnect, SavesAndDropsRunOffTheConnectingThreadInOrder) {
    Harness h;
    h.start_server();
    auto record = std::make_shared<OffFrameRecord>();
    auto services = h.services(h.config_for());
    services.save_config = [record](const shared::config::RawConfig& c) -> std::expected<void, ks_base::Error> {
        std::lock_guard l(record->mutex);
        record->saves.emplace_back(c.password.value_or(""), std::this_thread::get_id());
        return {};
    };
    services.start_connection = [&h, record](std::optional<tessary_rs::InternedText> game,
                                             const tc::ConnectionSettings& settings) -> std::optional<tc::ClientState> {
        tc::ConnectionInputs in;
        in.url = settings.url;
        in.password = settings.password;
        in.cache_dir = h.dir.path() / "cache";
        in.name = tessary_rs::intern(settings.slot);
        in.game = game;
        tc::Connector connector = [record](std::string url,
                                           const std::optional<tessary_rs::connection::socket::TlsConfig>& tls,
                                           bool plain_fallback) -> std::unique_ptr<tc::LinkAttempt> {
            return std::make_unique<WatchedAttempt>(tc::socket_connector()(std::move(url), tls, plain_fallback), record);
        };
        return tc::connect_with(std::move(in), std::move(connector), h.clock);
    };
    auto built = shared::core::connect_from_config("Kestrune", std::move(services));
    ASSERT_TRUE(built.has_value());
    FakeSession session(std::move(*built));
    auto& d = session.driver;
    ASSERT_TRUE(run_until_connected(session));

    shared::core::connect(d, h.server->url("ws"), "Tarn", std::string("first"));
    ASSERT_TRUE(run_until_connected(session));
    tc::reconnect(d);
    ASSERT_TRUE(run_until_connected(session));
    shared::core::connect(d, h.server->url("ws"), "Tarn", std::string("second"));
    ASSERT_TRUE(run_until_connected(session));
    shared::core::wait_for_driver_jobs();

    std::lock_guard l(record->mutex);
    ASSERT_EQ(record->saves.size(), 2u);
    EXPECT_EQ(record->saves[0].first, "first");
    EXPECT_EQ(record->saves[1].first, "second");
    ASSERT_EQ(record->drops.size(), 3u);
    for (const auto& [password, thread] : record->saves) EXPECT_NE(thread, std::this_thread::get_id()) << password;
    for (const auto& thread : record->drops) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(DriverConnect, ReconnectStartsOverFromTheSavedSettings) {
    Harness h;
    h.start_server();
    auto session = h.session(h.config_for());
    auto& d = session->driver;
    ASSERT_TRUE(run_until_connected(*session));
    d.death_link_override = false;

    // While connected: no line, a fresh attempt.
    tc::reconnect(d);
    EXPECT_TRUE(d.log.empty());
    EXPECT_TRUE(d.client->connecting());
    EXPECT_FALSE(d.death_link_override.has_value());
    ASSERT_TRUE(run_until_connected(*session));

    h.server->drop();
    ASSERT_TRUE(run_until(*session, true, [&] { return d.client->disconnected() != nullptr; }));
    tc::reconnect(d);
    EXPECT_EQ(log_texts(d).back(), "Reconnecting...");
    ASSERT_TRUE(run_until_connected(*session));

    // An unusable address starts nothing and says why; the live connection stays.
    const auto live = d.config.url;
    d.config.url = "ws://127.0.0.1:";
    tc::reconnect(d);
    ASSERT_TRUE(d.client.has_value());
    EXPECT_TRUE(d.client->connected());
    EXPECT_THAT(log_texts(d).back(), HasSubstr("server address \"ws://127.0.0.1:\" is unusable: no port after the ':' -- "
                                              "the connection to"));

    // So does the connection form's connect: the settings in memory are not replaced either.
    d.config.url = live;
    shared::core::connect(d, "ws://127.0.0.1:1/room", "Moss", std::nullopt);
    EXPECT_TRUE(d.client->connected());
    EXPECT_EQ(d.config.url, live);
    EXPECT_EQ(d.config.slot, "Tarn");
    EXPECT_EQ(log_texts(d).back(), fmt::format("server address \"ws://127.0.0.1:1/room\" is unusable: no path -- the "
                                               "connection to \"{}\" stays",
                                               live));
}

TEST(DriverFailure, RefusedPortIsExplained) {
    Harness h;
    h.start_server();
    auto url = h.server->url("ws");
    h.server.reset();  // nothing listens on that port any more
    auto config = h.config_for();
    config.url = url;
    auto session = h.session(config);
    auto& d = session->driver;
    ASSERT_TRUE(run_until(*session, true, [&] { return !d.log.empty(); }));
    ASSERT_EQ(d.log.size(), 1u);
    const auto& parts = d.log.front().text.parts;
    ASSERT_EQ(parts.size(), 2u);
    const auto* red = std::get_if<tc::part::Color>(&parts[0]);
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(red->text, "Connection refused. ");
    EXPECT_EQ(red->color, tessary_rs::protocol::TextColor::Red);
    // This build names no public room host: the text names none, and no placeholder either.
    EXPECT_EQ(std::get<tc::part::Plain>(parts[1]).text,
              "The host answered but nothing is listening on that port. Check the port number, and if the room is "
              "on a hosting site open its page -- a room parked after a few hours idle resumes when the page is "
              "loaded. The address itself resolved, so the host name is not the problem.");
    EXPECT_EQ(session->ticks, 0);
}

TEST(DriverFailure, AttemptThatEndsBeforeConnectingSaysDisconnected) {
    Harness h;
    h.start_server();
    h.server->with_room([](fixture::Room& room) {
        room.refuse_connect({"InvalidPassword"});
        return std::vector<fixture::Outgoing>{};
    });
    auto session = h.session(h.config_for());
    auto& d = session->driver;
    ks_base::log::Capture capture;
    ASSERT_TRUE(run_until(*session, true, [&] { return !d.log.empty(); }));
    auto texts = log_texts(d);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Disconnected: " + tessary_rs::error::to_string(*d.client->disconnected()));
    EXPECT_THAT(texts[0], HasSubstr("Tessary refused connection: "));
    EXPECT_TRUE(capture.contains("[TYC] Disconnected: Tessary refused connection: "));
}

TEST(DriverFailure, DropWhileConnectedSaysConnectionFailedAndDropsPendingEvents) {
    Harness h;
    h.start_server();
    auto session = h.session(h.config_for());
    auto& d = session->driver;
    ASSERT_TRUE(run_until_connected(*session));
    // The start items arrived with the connection and wait for the core.
    ASSERT_TRUE(run_until(*session, true, [&] { return count_events<tc::event::ReceivedItems>(d) > 0; }));

    h.server->drop();
    ASSERT_TRUE(run_until(*session, true, [&] { return !d.log.empty(); }));
    auto texts = log_texts(d);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_THAT(texts[0], StartsWith("Connection failed: "));
    EXPECT_TRUE(d.events.empty());
    EXPECT_NE(d.client->disconnected(), nullptr);
}

TEST(DriverFailure, NonFatalErrorIsOneLineAndTheConnectionStays) {
    Harness h;
    h.start_server();
    auto session = h.session(h.config_for());
    auto& d = session->driver;
    ASSERT_TRUE(run_until_connected(*session));
    h.server->send_text(R"([{"cmd":"InvalidPacket","type":"cmd","original_cmd":"Say","text":"bad say"}])");
    ASSERT_TRUE(run_until(*session, true, [&] { return !d.log.empty(); }));
    EXPECT_THAT(log_texts(d), ElementsAre(HasSubstr("bad say")));
    EXPECT_TRUE(d.connected());
}

// The per-frame task holds the session lock while it pumps the connection: memory that runs out
// inside the connection ends the connection, and the next frame finds the lock as usable as ever.
TEST(DriverFailure, AFaultInsideTheConnectionLeavesTheSessionLockUsable) {
    Harness h;
    auto config = h.config_for();
    config.url = "ws://127.0.0.1:1";
    auto services = h.services(config);
    services.start_connection = [&h](std::optional<tessary_rs::InternedText> game,
                                     const tc::ConnectionSettings& settings) -> std::optional<tc::ClientState> {
        struct OutOfMemory final : tc::LinkAttempt {
            std::optional<std::expected<std::unique_ptr<tc::Link>, tessary_rs::error::Error>> poll() override {
                throw std::bad_alloc();
            }
        };
        tc::ConnectionInputs in;
        in.url = settings.url;
        in.name = tessary_rs::intern(settings.slot);
        in.game = game;
        return tc::connect_with(
            std::move(in),
            [](std::string, const std::optional<tessary_rs::connection::socket::TlsConfig>&, bool) {
                return std::unique_ptr<tc::LinkAttempt>(std::make_unique<OutOfMemory>());
            },
            h.clock);
    };
    auto built = shared::core::connect_from_config("Kestrune", std::move(services));
    ASSERT_TRUE(built.has_value());
    auto* raw = new FakeSession(std::move(*built));
    shared::CoreHandle handle{std::unique_ptr<shared::core::Session>(raw)};
    auto previous = ks_base::set_panic_hook([](const ks_base::PanicInfo&) {});
    bool inert = false;
    int frames = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NO_THROW(handle.with_lock("the per-frame task", inert, [&](shared::core::Session& session) {
            session.update(true);
            ++frames;
        }));
    }
    ks_base::set_panic_hook(std::move(previous));
    EXPECT_EQ(frames, 3);
    EXPECT_FALSE(inert);
    EXPECT_THAT(log_texts(raw->driver), ElementsAre(StartsWith("Disconnected: the connection process was interrupted")));
}

// A server that stops taking what the client sends: each send only queues its message, the
// frames go on, and once a message has waited longer than the send time limit the connection
// ends with its line.
TEST(DriverFailure, AServerThatStopsTakingMessagesEndsTheConnectionWithoutHoldingAFrame) {
    Harness h;
    h.start_server();
    auto services = h.services(h.config_for());
    services.start_connection = [&h](std::optional<tessary_rs::InternedText> game,
                                     const tc::ConnectionSettings& settings) -> std::optional<tc::ClientState> {
        namespace sock = tessary_rs::connection::socket;
        // The transport with a short send time limit, so that the test does not wait ten seconds.
        struct ShortLimit final : tc::LinkAttempt {
            sock::SocketConnect connect;
            explicit ShortLimit(sock::SocketConnect c) : connect(std::move(c)) {}
            std::optional<std::expected<std::unique_ptr<tc::Link>, tessary_rs::error::Error>> poll() override {
                auto done = connect.poll();
                if (!done) return std::nullopt;
                if (!*done) return std::unexpected(done->error());
                sock::set_send_time_limit(**done, std::chrono::milliseconds(300));
                return tc::socket_link(std::move(**done));
            }
        };
        tc::ConnectionInputs in;
        in.url = settings.url;
        in.cache_dir = h.dir.path() / "cache";
        in.name = tessary_rs::intern(settings.slot);
        in.game = game;
        return tc::connect_with(
            std::move(in),
            [](std::string url, const std::optional<sock::TlsConfig>& tls, bool plain_fallback) {
                return std::unique_ptr<tc::LinkAttempt>(
                    std::make_unique<ShortLimit>(sock::connect(std::move(url), tls, plain_fallback)));
            },
            h.clock);
    };
    auto built = shared::core::connect_from_config("Kestrune", std::move(services));
    ASSERT_TRUE(built.has_value());
    FakeSession session(std::move(*built));
    auto& d = session.driver;
    ASSERT_TRUE(run_until_connected(session));

    h.server->stall_reading();
    // Far more than the connection's buffers hold, even compressed.
    // Noise repeats only beyond the compressor's window, so it does not shrink.
    std::string noise(64u << 10, ' ');
    std::uint32_t seed = 1;
    for (char& c : noise) c = static_cast<char>('A' + ((seed = seed * 1664525u + 1013904223u) >> 24) % 58);
    std::string text;
    while (text.size() < (2u << 20)) text += noise;
    const tessary_rs::protocol::Say say{std::move(text)};
    ASSERT_TRUE(d.connected_client()->send(tessary_rs::protocol::ClientMessage{say}).has_value());
    for (int i = 1; i < 6; ++i) {
        // The connection's own thread writes while the next message is made, and ends the
        // connection once the limit has run out (making a message is slow in an unoptimised
        // build): a send after that is refused at once, never held.
        if (!d.connected_client()->send(tessary_rs::protocol::ClientMessage{say}).has_value()) break;
    }
    EXPECT_TRUE(d.connected());

    // (The room may still have read the first message, and answers it with a chat print.)
    ASSERT_TRUE(run_until(session, true, [&] { return log_has(d, "Connection failed"); }));
    EXPECT_EQ(log_texts(d).back(), "Connection failed: IO error: the server did not take the message in time");
    ASSERT_NE(d.client->disconnected(), nullptr);
    EXPECT_TRUE(tessary_rs::error::is_fatal(*d.client->disconnected()));
}

TEST(DriverEvents, ConnectedBatchQueuesTheRestForTheCore) {
    Harness h;
    h.start_server();
    auto session = h.session(h.config_for());
    auto& d = session->driver;
    ASSERT_TRUE(run_until_connected(*session));
    ASSERT_TRUE(run_until(*session, true, [&] { return count_events<tc::event::ReceivedItems>(d) > 0; }));
    // Connected, prints and errors are the driver's own; nothing else is held back.
    EXPECT_EQ(count_events<tc::event::Connected>(d), 0u);
    EXPECT_EQ(count_events<tc::event::Print>(d), 0u);
    EXPECT_EQ(count_events<tc::event::Error>(d), 0u);
}

TEST(DriverEvents, ServerPrintsAreLoggedThroughTheNameTables) {
    Harness h;
    h.start_server();
    auto session = h.session(h.config_for());
    auto& d = session->driver;
    ASSERT_TRUE(run_until_connected(*session));
    ks_base::log::Capture capture;
    h.server->send_text(
        R"([{"cmd":"PrintJSON","data":[{"type":"player_id","text":"2"},{"text":" says hello"}]}])");
    ASSERT_TRUE(run_until(*session, true, [&] { return !d.log.empty(); }));
    EXPECT_TRUE(capture.contains("[TYS] Wren says hello"));
    EXPECT_EQ(capture.count("[TYC]"), 0u);
}

}  // namespace
}  // namespace driver_test

namespace driver_test {
namespace {

namespace te = tessary_rs::error;

te::Error io_error(std::errc which) {
    return te::Error(te::WebSocketError{te::WebSocketError::Kind::Io, std::make_error_code(which).message()});
}

struct EndCase {
    const char* name;
    std::optional<te::Error> error;
    bool was_connected;
    const char* red;
    const char* plain_start;
};

class ConnectionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ConnectionEnd, ExplainsWhyInTwoParts) {
    const auto& c = GetParam();
    auto line = shared::core::explain_connection_end(c.error ? &*c.error : nullptr, c.was_connected, "rooms.example.org");
    ASSERT_EQ(line.parts.size(), 2u);
    const auto& red = std::get<tc::part::Color>(line.parts[0]);
    EXPECT_EQ(red.text, c.red);
    EXPECT_EQ(red.color, tessary_rs::protocol::TextColor::Red);
    EXPECT_THAT(std::get<tc::part::Plain>(line.parts[1]).text, StartsWith(c.plain_start));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ConnectionEnd,
    ::testing::Values(
        EndCase{"refused", io_error(std::errc::connection_refused), true, "Connection refused. ",
                "The host answered but nothing is listening on that port. Check the port number, and if the room "
                "is on rooms.example.org open its page"},
        EndCase{"refused_async", te::Error(te::IoError(std::make_error_code(std::errc::connection_refused))), false,
                "Connection refused. ", "The host answered"},
        EndCase{"timed_out", io_error(std::errc::timed_out), false, "Connection timed out. ",
                "The packets went nowhere -- nothing answered on that port."},
        EndCase{"other_io_connected", io_error(std::errc::connection_reset), true, "Connection failed: ",
                "IO error: "},
        EndCase{"other_io_connecting", io_error(std::errc::connection_reset), false, "Disconnected: ", "IO error: "},
        EndCase{"client_ended", te::Error(te::ClientDisconnected{}), true, "Connection failed: ",
                "the client ended the connection"},
        EndCase{"none", std::nullopt, false, "Disconnected: ", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace driver_test
