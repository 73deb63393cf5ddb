#pragma once
// Test support for the connection driver: a session that records what the driver asks of the
// core, the driver's services on a fake clock and a scratch folder, and the test server fixture
// serving the sample room (slot 1 "Tarn" plays Kestrune, slot 2 "Wren" another game).

#include "ks_test/temp_dir.hpp"
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "platform/os/credentials.hpp"
#include "ks_base/clock.hpp"
#include "shared/config.hpp"
#include "shared/core_driver.hpp"
#include "tessary_rs/client.hpp"

namespace shared::core {
inline void PrintTo(const QueuedCommand& c, std::ostream* os) {
    *os << c.command << (c.argument ? " \"" + *c.argument + "\"" : std::string(" (no argument)"));
}
}  // namespace shared::core

namespace driver_test {

namespace fs = std::filesystem;
namespace tc = tessary_rs::client;
using shared::core::ConnectionDriver;

class TempDir : public ks_test::TempDir {
public:
    TempDir() : ks_test::TempDir("ks-driver") {}
};

// A link that passes everything to the real one, except that sends fail while `fail_sends` is set.
class FailableLink final : public tc::Link {
public:
    FailableLink(std::unique_ptr<tc::Link> inner, std::shared_ptr<std::atomic<bool>> fail)
        : inner_(std::move(inner)), fail_(std::move(fail)) {}
    std::optional<tc::ReceiveResult> next_message() override { return inner_->next_message(); }
    void receive_all() override { inner_->receive_all(); }
    std::deque<tc::ReceiveResult> take_inbound() override { return inner_->take_inbound(); }
    std::expected<void, tessary_rs::error::Error> send(const tessary_rs::protocol::ClientMessage& m) override {
        if (fail_->load()) {
            return std::unexpected(tessary_rs::error::Error(
                tessary_rs::error::WebSocketError{tessary_rs::error::WebSocketError::Kind::WriteBufferFull, {}}));
        }
        return inner_->send(m);
    }

private:
    std::unique_ptr<tc::Link> inner_;
    std::shared_ptr<std::atomic<bool>> fail_;
};

class FailableAttempt final : public tc::LinkAttempt {
public:
    FailableAttempt(std::unique_ptr<tc::LinkAttempt> inner, std::shared_ptr<std::atomic<bool>> fail)
        : inner_(std::move(inner)), fail_(std::move(fail)) {}
    std::optional<std::expected<std::unique_ptr<tc::Link>, tessary_rs::error::Error>> poll() override {
        auto done = inner_->poll();
        if (done && *done) *done = std::make_unique<FailableLink>(std::move(**done), fail_);
        return done;
    }

private:
    std::unique_ptr<tc::LinkAttempt> inner_;
    std::shared_ptr<std::atomic<bool>> fail_;
};

// Records what the driver asks of the core.
class FakeSession final : public shared::core::Session {
public:
    explicit FakeSession(ConnectionDriver d) : driver(std::move(d)) {}

    void update(bool not_in_world) override { shared::core::update(*this, not_in_world); }
    shared::core::ConnectionDriver* connection_driver() override { return &driver; }
    void core_tick() override { ++ticks; }
    bool handle_command(std::string_view command, std::optional<std::string_view> argument) override {
        if (!known.contains(std::string(command))) return false;
        ran.push_back({std::string(command), argument ? std::optional<std::string>(*argument) : std::nullopt});
        return true;
    }
    std::optional<shared::core::SeedTags> seed_tags() const override { return tags; }

    ConnectionDriver driver;
    int ticks = 0;
    std::vector<shared::core::QueuedCommand> ran;
    std::set<std::string> known{"!give"};
    std::optional<shared::core::SeedTags> tags;
};

inline fixture::RoomSpec sample_room() {
    auto room = fixture::load_room(fs::path(KS_FIXTURE_ROOMS) / "sample.json");
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    return room ? std::move(*room) : fixture::RoomSpec{};
}

// The sample room behind the password "pw".
inline fixture::RoomSpec password_room() {
    fixture::RoomSpec room = sample_room();
    room.password = "pw";
    return room;
}

// The plain text of every line of the connection log.
inline std::vector<std::string> log_texts(const ConnectionDriver& d) {
    std::vector<std::string> out;
    for (const auto& e : d.log) out.push_back(tc::to_string(e.text));
    return out;
}

inline bool log_has(const ConnectionDriver& d, std::string_view text) {
    for (const auto& line : log_texts(d)) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The tag lists of every ConnectUpdate the server received, in order.
inline std::vector<std::vector<std::string>> tag_updates(const fixture::TestServer& server) {
    std::vector<std::vector<std::string>> out;
    for (const auto& frame : server.frames()) {
        auto doc = boost::json::parse(frame.text);
        for (const auto& m : doc.as_array()) {
            const auto& o = m.as_object();
            if (o.at("cmd").as_string() != "ConnectUpdate") continue;
            std::vector<std::string> tags;
            for (const auto& t : o.at("tags").as_array()) tags.emplace_back(t.as_string());
            out.push_back(std::move(tags));
        }
    }
    return out;
}

// The in-memory credential store, which can be told to fail as a locked store does.
class SwitchableStore final : public platform::os::CredentialStore {
public:
    std::expected<std::optional<std::string>, platform::os::SystemError> read(std::string_view target) override {
        if (fail) return std::unexpected(platform::os::SystemError{5, "store locked"});
        return memory.read(target);
    }
    std::expected<void, platform::os::SystemError> write(std::string_view target, std::string_view secret) override {
        if (fail) return std::unexpected(platform::os::SystemError{5, "store locked"});
        return memory.write(target, secret);
    }
    std::expected<void, platform::os::SystemError> remove(std::string_view target) override {
        if (fail) return std::unexpected(platform::os::SystemError{5, "store locked"});
        return memory.remove(target);
    }
    bool persistent() const override { return memory.persistent(); }

    platform::os::MemoryCredentialStore memory;
    std::atomic<bool> fail{false};
};

// A driver's world: the fake clock, a scratch folder for the configuration file and the
// data-package cache, an in-memory credential store and, once started, the fixture.
class Harness {
public:
    Harness() : fail_sends(std::make_shared<std::atomic<bool>>(false)) {}
    // Saves and drops run on the driver's worker with this harness's services: none may outlive it.
    ~Harness() { shared::core::wait_for_driver_jobs(); }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    void start_server(fixture::RoomSpec room = sample_room()) {
        auto started = fixture::TestServer::start({.room = std::move(room)});
        ASSERT_TRUE(started.has_value()) << (started ? "" : started.error());
        server = std::move(*started);
    }

    shared::config::RawConfig config_for(std::string slot = "Tarn") const {
        shared::config::RawConfig c;
        c.url = server ? server->url("ws") : "";
        c.slot = std::move(slot);
        return c;
    }

    shared::core::DriverServices services(std::optional<shared::config::RawConfig> file = std::nullopt) {
        shared::core::DriverServices s;
        s.clock = &clock;
        s.load_config = [file]() -> std::expected<shared::config::RawConfig, ks_base::Error> {
            if (!file) return std::unexpected(ks_base::Error("config file missing", ks_base::Error("no such file")));
            return *file;
        };
        s.save_config = [this](const shared::config::RawConfig& c) -> std::expected<void, ks_base::Error> {
            if (save_failure) return std::unexpected(*save_failure);
            return shared::config::save_address_to(dir.path(), c);
        };
        s.save_accepted = [this](const shared::config::RawConfig& c) -> std::expected<void, ks_base::Error> {
            if (save_failure) return std::unexpected(*save_failure);
            return shared::config::save_to(dir.path(), c, store);
        };
        s.start_connection = [this](std::optional<tessary_rs::InternedText> game,
                                    const tc::ConnectionSettings& settings) -> std::optional<tc::ClientState> {
            if (!ks_base::config::normalise_url(settings.url) || settings.slot.empty()) return std::nullopt;
            tc::ConnectionInputs in;
            in.url = settings.url;
            in.password = settings.password;
            in.cache_dir = dir.path() / "cache";
            in.name = tessary_rs::intern(settings.slot);
            in.game = game;
            auto fail = fail_sends;
            tc::Connector connector = [fail](std::string url, const std::optional<tessary_rs::connection::socket::TlsConfig>& tls,
                                             bool plain_fallback) -> std::unique_ptr<tc::LinkAttempt> {
                return std::make_unique<FailableAttempt>(tc::socket_connector()(std::move(url), tls, plain_fallback),
                                                         fail);
            };
            return tc::connect_with(std::move(in), std::move(connector), clock);
        };
        return s;
    }

    // A session whose driver starts from `config` (as if read from the file).
    std::unique_ptr<FakeSession> session(shared::config::RawConfig config) {
        auto built = shared::core::connect_from_config("Kestrune", services(std::move(config)));
        EXPECT_TRUE(built.has_value());
        return std::make_unique<FakeSession>(std::move(*built));
    }

    ks_base::FakeClock clock;
    TempDir dir;
    SwitchableStore store;
    std::optional<ks_base::Error> save_failure;
    std::shared_ptr<std::atomic<bool>> fail_sends;
    std::unique_ptr<fixture::TestServer> server;
};

// Runs frames (real time between them, the fake clock untouched) until `done` holds; false after
// ten seconds.
inline bool run_until(shared::core::Session& session, bool not_in_world, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        session.update(not_in_world);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

inline bool run_until_connected(FakeSession& session, bool not_in_world = true) {
    return run_until(session, not_in_world, [&] { return session.driver.connected(); });
}

}  // namespace driver_test
