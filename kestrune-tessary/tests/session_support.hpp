#pragma once
// A session state connected over loopback to the test server fixture (the sample room: slot 1
// "Tarn" plays Kestrune with locations 9001..9005), on a fake clock and a scratch folder, with a
// switch that makes every send fail as a broken socket would.

#include "ks_base/config_address.hpp"
#include "ks_test/temp_dir.hpp"
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/reconcile_tick.hpp"
#include "kestrune_tessary/delivery/session_start.hpp"
#include "platform/os/modules.hpp"
#include "ks_base/clock.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client.hpp"

namespace session_test {

// The session a test drives, built as start-up builds it. Tests reach its parts (`seed`, `receive`,
// `checks`, ...) and hold it by these names.
using Session = kestrune_tessary::core::CoreState;
using SessionPtr = std::unique_ptr<Session>;

namespace fs = std::filesystem;
namespace tc = tessary_rs::client;

// The client library as one module in a folder of the test's choosing, so that the static
// tables are searched beside it.
class LibraryModule final : public platform::os::ModuleSystem {
public:
    explicit LibraryModule(std::filesystem::path library) : path_(platform::os::to_utf16(library.string())) {}
    std::expected<std::size_t, platform::os::SystemError> enumerate(std::span<platform::os::ModuleHandle> room) override {
        if (!room.empty()) room[0] = {0x1000};
        return 1;
    }
    std::expected<platform::os::FileNameRead, platform::os::SystemError> file_name(
        platform::os::ModuleHandle, std::span<char16_t> buffer) override {
        const std::size_t n = std::min(path_.size(), buffer.size());
        std::copy_n(path_.begin(), n, buffer.begin());
        return platform::os::FileNameRead{n, path_.size() >= buffer.size()};
    }
    std::expected<platform::os::ModuleHandle, platform::os::SystemError> own_module() override {
        return platform::os::ModuleHandle{0x1000};
    }

private:
    std::u16string path_;
};

class TempDir : public ks_test::TempDir {
public:
    TempDir() : ks_test::TempDir("ks-session") {}
};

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

inline fixture::RoomSpec sample_room() {
    auto room = fixture::load_room(fs::path(KS_FIXTURE_ROOMS) / "sample.json");
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    return room ? std::move(*room) : fixture::RoomSpec{};
}

// Every LocationChecks the server received, as its list of locations, in order.
inline std::vector<std::vector<std::int64_t>> location_checks(const fixture::TestServer& server) {
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& frame : server.frames()) {
        auto doc = boost::json::parse(frame.text);
        for (const auto& m : doc.as_array()) {
            const auto& o = m.as_object();
            if (o.at("cmd").as_string() != "LocationChecks") continue;
            std::vector<std::int64_t> ids;
            for (const auto& id : o.at("locations").as_array()) ids.push_back(id.to_number<std::int64_t>());
            out.push_back(std::move(ids));
        }
    }
    return out;
}

class Harness {
public:
    // The item reconciler's cell, notices and key-item sets are process-wide: a session that
    // armed it must not leave it armed for the next one.
    Harness() : fail_sends(std::make_shared<std::atomic<bool>>(false)) { reset_reconciler(); }
    ~Harness() { reset_reconciler(); }
    static void reset_reconciler() {
        kestrune_tessary::reconcile_io::reset_process_state();
        kestrune_tessary::reconcile_io::reset_session_notices();
        kestrune_tessary::reconcile_io::reset_tick_watch();
        kestrune_tessary::keyitems::reset_state();
        // The goal gate is process-wide too: a gate an earlier session left failed open would
        // open every region of the next one.
        kestrune_tessary::region::test_support::reset_goal_gate();
    }

    void start_server(fixture::RoomSpec room = sample_room()) {
        auto started = fixture::TestServer::start({.room = std::move(room)});
        ASSERT_TRUE(started.has_value()) << (started ? "" : started.error());
        server = std::move(*started);
    }

    // The configuration file's content: the fixture's address (none without a server) and slot.
    shared::config::RawConfig config(std::string slot = "Tarn") const {
        shared::config::RawConfig c;
        c.url = server ? server->url("ws") : "";
        c.slot = std::move(slot);
        // Sessions in tests never look for a published build on the internet.
        c.probes["update_check"] = false;
        return c;
    }

    shared::core::DriverServices services(shared::config::RawConfig file) {
        shared::core::DriverServices s;
        s.load_config = [file]() -> std::expected<shared::config::RawConfig, ks_base::Error> { return file; };
        s.save_config = [](const shared::config::RawConfig&) -> std::expected<void, ks_base::Error> { return {}; };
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
            tc::Connector connector = [fail](std::string url,
                                             const std::optional<tessary_rs::connection::socket::TlsConfig>& tls,
                                             bool plain_fallback) -> std::unique_ptr<tc::LinkAttempt> {
                return std::make_unique<FailableAttempt>(tc::socket_connector()(std::move(url), tls, plain_fallback),
                                                         fail);
            };
            return tc::connect_with(std::move(in), std::move(connector), clock);
        };
        return s;
    }

    SessionPtr core(shared::config::RawConfig file) {
        auto built = Session::create(clock, services(std::move(file)));
        EXPECT_TRUE(built.has_value());
        return built ? std::move(*built) : nullptr;
    }

    // Pumps the driver (without the core tick) until `done` holds; false after a minute, which a
    // loaded machine's loopback connection is well within.
    static bool pump_until(Session& core, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            shared::core::pump_client_events(core.driver);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    static bool connect(Session& core) {
        return pump_until(core, [&] { return core.driver.connected(); });
    }

    std::set<std::int64_t> checked_on_server(std::uint32_t slot = 1) const {
        std::set<std::int64_t> out;
        server->inspect_room([&](const fixture::Room& r) { out = r.checked_locations(slot); });
        return out;
    }

    ks_base::FakeClock clock;
    TempDir dir;
    std::shared_ptr<std::atomic<bool>> fail_sends;
    std::unique_ptr<fixture::TestServer> server;
};

// Runs the slot-data application's phase until the run it begins has finished: a tick's share is
// cut by the clock, so even a small seed may take several ticks on a slow or instrumented build.
// A large seed's application hands a step to the file-jobs worker and waits for it over ticks.
inline void apply_slot_data(Session& state, kestrune_tessary::core::TickFrame& frame) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        kestrune_tessary::core::slot_data_application_phase(kestrune_tessary::core::tick_context(state), state.seed,
                                                            state.save, state.checks, state.bingo, state.view, frame);
        if (state.seed.slot_data_applied || !state.seed.slot_data_run) return;
        std::this_thread::yield();
    }
}

// One tick of the whole core after the connection's events; a slot-data application under way
// counts as one tick however many it takes, as when a seed applied on one tick.
inline void tick_through_application(Session& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        shared::core::pump_client_events(state.driver);
        kestrune_tessary::core::tick(state);
        if (state.seed.slot_data_applied || !state.seed.slot_data_run) return;
        std::this_thread::yield();
    }
}

// The sample room with `slot_data` as slot 1's, connected, and the slot data applied; every log
// line is captured.
class SlotDataSession : public ::testing::Test {
protected:
    void apply(std::string_view slot_data) {
        auto room = sample_room();
        room.players.at(0).slot_data = boost::json::parse(slot_data);
        h.start_server(std::move(room));
        state = h.core(h.config());
        ASSERT_TRUE(state && Harness::connect(*state));
        kestrune_tessary::core::TickFrame frame;
        if (auto* client = kestrune_tessary::core::connected_client(*state)) frame.room_seed = client->seed_name;
        apply_slot_data(*state, frame);
    }
    Harness h;
    SessionPtr state;
    ks_base::log::Capture log;
};

}  // namespace session_test
