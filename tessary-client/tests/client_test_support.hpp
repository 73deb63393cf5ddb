#pragma once
// Test support for the protocol client: a scripted link in place of the socket, frames written
// as JSON, and a small room (two players in team 0, their two games, and a Connected answer)
// from which a connected client is built.

#include "tessary_rs/client.hpp"
#include "tessary_rs/protocol.hpp"

#include "ks_base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace client_test {

// Updates until `count` events have come, or a while has passed: prints reach the events once the
// blocking pool has rendered them, a poll or more after they arrived.
inline std::vector<tessary_rs::client::ClientEvent> update_until(tessary_rs::client::ClientState& state,
                                                                 std::size_t count) {
    std::vector<tessary_rs::client::ClientEvent> all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (auto& e : tessary_rs::client::update(state)) all.push_back(std::move(e));
        if (all.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return all;
}

using namespace tessary_rs;
using tessary_rs::client::ReceiveResult;

// The messages of one server frame; the test fails when the text does not read.
inline std::vector<protocol::ServerMessage> messages(std::string_view frame) {
    auto read = protocol::read_server_message_list(frame);
    EXPECT_TRUE(read.has_value()) << "bad test frame: " << frame << ": "
                                  << (read ? "" : read.error().to_string());
    return read ? std::move(*read) : std::vector<protocol::ServerMessage>{};
}

inline protocol::ServerMessage message(std::string_view body) {
    auto list = messages(std::string("[") + std::string(body) + "]");
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? protocol::ServerMessage{protocol::PlainPrint{}} : std::move(list.front());
}

// What the scripted link shares with its test.
struct Script {
    std::deque<ReceiveResult> arriving;  // not yet read by the client
    std::deque<ReceiveResult> inbound;   // read, waiting in the queue
    std::vector<std::string> sent;       // every message sent, as JSON
    std::optional<error::Error> send_failure;

    void arrive(std::string_view frame) {
        for (auto& m : messages(frame)) arriving.push_back(std::move(m));
    }
    void arrive_error(error::Error e) { arriving.push_back(std::unexpected(std::move(e))); }
    std::vector<std::string> sent_commands() const {
        std::vector<std::string> out;
        for (const auto& s : sent) {
            auto at = s.find("\"cmd\":\"");
            out.push_back(s.substr(at + 7, s.find('"', at + 7) - at - 7));
        }
        return out;
    }
};

class ScriptedLink final : public client::Link {
public:
    explicit ScriptedLink(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    std::optional<ReceiveResult> next_message() override {
        receive_all();
        if (s_->inbound.empty()) return std::nullopt;
        auto r = std::move(s_->inbound.front());
        s_->inbound.pop_front();
        return r;
    }
    void receive_all() override {
        while (!s_->arriving.empty()) {
            s_->inbound.push_back(std::move(s_->arriving.front()));
            s_->arriving.pop_front();
        }
    }
    std::deque<ReceiveResult> take_inbound() override { return std::exchange(s_->inbound, {}); }
    std::expected<void, error::Error> send(const protocol::ClientMessage& m) override {
        if (s_->send_failure) return std::unexpected(*s_->send_failure);
        std::string text;
        EXPECT_TRUE(protocol::write_client_message(m, text).has_value());
        s_->sent.push_back(std::move(text));
        return {};
    }

private:
    std::shared_ptr<Script> s_;
};

inline error::Error closed_error() {
    return error::Error(error::WebSocketError{error::WebSocketError::Kind::ConnectionClosed, "", false});
}

// ---------------------------------------------------------------------------------------------
// The standard room: Tarn (slot 1, Kestrune) and Wren (slot 2, Lanternfall) in team 0.

inline constexpr std::string_view kRoomInfo =
    R"({"cmd":"RoomInfo","version":{"major":0,"minor":6,"build":6,"class":"Version"},)"
    R"("generator_version":{"major":0,"minor":6,"build":5,"class":"Version"},"tags":["AP"],"password":false,)"
    R"("permissions":{"release":2,"collect":2,"remaining":2},"hint_cost":10,"location_check_points":3,)"
    R"("games":["Kestrune","Lanternfall"],"datapackage_checksums":{"Kestrune":"k1","Lanternfall":"l1"},)"
    R"("seed_name":"Seed7","time":1700000002.0})";

inline constexpr std::string_view kConnected =
    R"({"cmd":"Connected","team":0,"slot":1,"players":[)"
    R"({"team":0,"slot":1,"alias":"Tarn","name":"Tarn"},{"team":0,"slot":2,"alias":"Wren","name":"Wren"}],)"
    R"("missing_locations":[9001,9002,9004],"checked_locations":[9003],"slot_data":{"k":1},)"
    R"("slot_info":{"1":{"name":"Tarn","game":"Kestrune","type":1,"group_members":[]},)"
    R"("2":{"name":"Wren","game":"Lanternfall","type":1,"group_members":[]}},"hint_points":5})";

inline protocol::GameData kestrune_data() {
    return protocol::GameData{{{"Lantern", 7001}, {"Key", 7002}},
                              {{"Chest", 9001}, {"Altar", 9002}, {"Cellar", 9003}, {"Wagon", 9004}},
                              "k1"};
}
inline protocol::GameData lanternfall_data() {
    return protocol::GameData{{{"Oil", 5001}}, {{"Crate", 6001}}, "l1"};
}

inline std::unordered_map<std::string, protocol::GameData> both_packages() {
    return {{"Kestrune", kestrune_data()}, {"Lanternfall", lanternfall_data()}};
}

template <class T>
T body_of(std::string_view text) {
    auto m = message(text);
    EXPECT_TRUE(std::holds_alternative<T>(m));
    return std::holds_alternative<T>(m) ? std::get<T>(std::move(m)) : T{};
}

// A connected client over a scripted link; the local clock reads 1700000000 s, two seconds
// behind the room's.
struct Connected {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    ks_base::FakeClock clock;
    client::Client client;

    explicit Connected(std::string_view connected = kConnected, std::string_view room_info = kRoomInfo,
                       std::unordered_map<std::string, protocol::GameData> packages = both_packages()) {
        auto built = client::build_connected_client(std::make_unique<ScriptedLink>(script),
                                                    body_of<protocol::RoomInfo>(room_info),
                                                    body_of<protocol::Connected>(connected), std::move(packages),
                                                    clock);
        EXPECT_TRUE(built.has_value()) << (built ? "" : error::to_string(built.error()));
        if (built) client = std::move(*built);
    }

    // Handles one server message body.
    std::optional<client::ClientEvent> handle(std::string_view body) {
        return client::handle_server_message(client, message(body));
    }
};

template <class E>
const E* as(const std::optional<client::ClientEvent>& ev) {
    return ev ? std::get_if<E>(&*ev) : nullptr;
}

inline std::string error_text(const std::optional<client::ClientEvent>& ev) {
    const auto* e = as<client::event::Error>(ev);
    return e ? error::to_string(e->error) : std::string("<no error event>");
}

}  // namespace client_test
