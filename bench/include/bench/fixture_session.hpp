#pragma once
// The session benchmarks connect a core to the in-process test server the way the game's client
// would, as slot "Tarn", with the update check off (no thread of it outlives a run).

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "fixture/test_server.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "ks_base/clock.hpp"
#include "shared/core_driver.hpp"
#include "tessary_rs/client.hpp"

namespace bench {

// The session a benchmark drives, built as start-up builds it; the benchmarks hold it by these
// names.
using Session = kestrune_tessary::core::CoreState;
using SessionPtr = std::unique_ptr<Session>;

// The driver's services for a connection to `server`, its data-package cache in `cache_dir`.
inline shared::core::DriverServices fixture_services(const fixture::TestServer& server, ks_base::FakeClock& clock,
                                                     std::filesystem::path cache_dir) {
    namespace tc = tessary_rs::client;
    shared::core::DriverServices s;
    s.load_config = [url = server.url("ws")]() -> std::expected<shared::config::RawConfig, ks_base::Error> {
        shared::config::RawConfig c;
        c.url = url;
        c.slot = "Tarn";
        c.probes["update_check"] = false;
        return c;
    };
    s.save_config = [](const shared::config::RawConfig&) -> std::expected<void, ks_base::Error> { return {}; };
    s.start_connection = [&clock, cache_dir = std::move(cache_dir)](
                             std::optional<tessary_rs::InternedText> game,
                             const tc::ConnectionSettings& settings) -> std::optional<tc::ClientState> {
        tc::ConnectionInputs in;
        in.url = settings.url;
        in.cache_dir = cache_dir;
        in.name = tessary_rs::intern(settings.slot);
        in.game = game;
        return tc::connect_with(std::move(in), tc::socket_connector(), clock);
    };
    return s;
}

// Pumps the driver (no core tick) until `done` holds or a minute has passed.
template <class Done>
void pump_until(Session& state, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        shared::core::pump_client_events(state.driver);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace bench
