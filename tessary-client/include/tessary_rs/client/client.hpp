#pragma once
// The connected client: the whole picture of the room that one connection gives, and the state
// (connecting, connected, disconnected) that the connection driver polls once per frame.
//
// The client has no thread of its own. Each `update` advances a connection attempt by a step or
// drains what the socket has received, turning it into events; a fatal error turns the state
// into Disconnected on the spot. Log target: "tessary_rs::client".

#include "tessary_rs/client/events.hpp"
#include "tessary_rs/client/link.hpp"
#include "tessary_rs/client/oneshot.hpp"
#include "tessary_rs/client/player_record.hpp"
#include "tessary_rs/data/game.hpp"
#include "tessary_rs/error.hpp"
#include "tessary_rs/interned_text.hpp"
#include "tessary_rs/protocol/client_message.hpp"
#include "tessary_rs/protocol/room.hpp"
#include "tessary_rs/protocol/server_message.hpp"
#include "tessary_rs/util/signed_duration.hpp"

#include <boost/json/value.hpp>


#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace ks_base {
class Clock;
}

namespace tessary_rs::client {

inline constexpr std::string_view kLogTarget = "tessary_rs::client";

using data::game::LocatedItem;
using data::game::ReceivedItem;

using ScoutResult = std::expected<std::vector<LocatedItem>, error::Error>;
using GetResult = std::expected<std::unordered_map<std::string, boost::json::value>, error::Error>;

struct Version {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    friend bool operator==(const Version&, const Version&) = default;
};

using PlayerMap = std::unordered_map<TeamSlot, PlayerPtr, TeamSlotHash>;

// The room's games, built once when the client is built and only read after that. They are held
// shared, so that work handed to the blocking pool can read them while the client goes on (or
// goes away). Reads look like the map's.
class SharedGames {
public:
    SharedGames() : map_(std::make_shared<data::game::GameMap>()) {}
    operator const data::game::GameMap&() const { return *map_; }  // NOLINT(google-explicit-constructor)
    const data::game::GameIndex& at(const InternedText& name) const { return map_->at(name); }
    auto find(const InternedText& name) const { return map_->find(name); }
    auto begin() const { return map_->cbegin(); }
    auto end() const { return map_->cend(); }
    bool contains(const InternedText& name) const { return map_->contains(name); }
    std::size_t size() const { return map_->size(); }
    // While the client is built.
    data::game::GameMap& edit() { return *map_; }
    std::shared_ptr<const data::game::GameMap> share() const { return map_; }

private:
    std::shared_ptr<data::game::GameMap> map_;
};

// The seed's slot data. Never changed once the client is built, and held shared, so that work
// handed to a worker (the log lines of prints) can read it while the client goes on or goes away.
// Reads look like the value's.
class SharedSlotData {
public:
    SharedSlotData() : value_(empty()) {}
    SharedSlotData(boost::json::value value)  // NOLINT(google-explicit-constructor)
        : value_(std::make_shared<const boost::json::value>(std::move(value))) {}
    operator const boost::json::value&() const { return *value_; }  // NOLINT(google-explicit-constructor)
    const boost::json::value& operator*() const { return *value_; }
    const boost::json::value* operator->() const { return value_.get(); }
    std::shared_ptr<const boost::json::value> share() const { return value_; }
    friend bool operator==(const SharedSlotData& a, const boost::json::value& b) { return *a.value_ == b; }

private:
    static std::shared_ptr<const boost::json::value> empty() {
        static const auto none = std::make_shared<const boost::json::value>();
        return none;
    }
    std::shared_ptr<const boost::json::value> value_;
};

// What turning a print into its log line reads of the client: copied or shared, so that a worker
// can do it while the client goes on. Made once per connection and again after players are
// renamed.
struct PrintTables {
    PlayerMap players;
    std::uint32_t team = 0;
    std::uint32_t slot = 0;
    SharedGames games;
    SharedSlotData slot_data;
};

// A print's event as the worker hands it back: a Print with its log line, or the Error of a print
// that could not be rendered.
using RenderedPrints = std::vector<ClientEvent>;

class Client {
public:
    Client() = default;
    Client(Client&&) noexcept = default;
    Client& operator=(Client&&) noexcept = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one message on this connection. A failure leaves the connection state to the caller.
    std::expected<void, error::Error> send(const protocol::ClientMessage& message);

    // The index of this slot's game inside `games`.
    const data::game::GameIndex& own_game() const { return *own_game_; }

    std::unique_ptr<Link> link;
    util::SignedDuration clock_offset;  // the server's clock minus ours
    std::string seed_name;
    std::vector<ReceivedItem> received_items;  // index k holds the server's stream position k
    std::deque<oneshot::Sender<ScoutResult>> pending_scouts;
    std::deque<oneshot::Sender<GetResult>> pending_gets;
    SharedSlotData slot_data;
    std::set<InternedText> tags;
    SharedGames games;
    PlayerMap players;  // every player, plus the server player (slot 0) of each team
    std::unordered_map<std::int64_t, bool> location_checked;  // this slot's locations: true = checked
    std::unordered_set<std::int64_t> checked_locations;
    std::uint64_t location_check_points = 0;
    std::int64_t hint_points = 0;
    std::uint32_t team = 0;
    std::uint32_t slot = 0;
    Version server_version;
    Version generator_version;
    bool password = false;
    protocol::PermissionMap permissions;
    std::uint8_t hint_cost = 0;  // percent

    // Whether an unreadable frame may still ask for a resend: cleared by the Sync sent after one,
    // set again when a ReceivedItems message arrives, so a resend that cannot be read either
    // does not cause a Sync every frame.
    bool resync_on_unreadable = true;

    // A ReceivedItems message whose items are being resolved on the blocking pool, and the
    // receive results that arrived behind it, which wait their turn.
    using ResolveResult = std::expected<std::vector<ReceivedItem>, error::Error>;
    struct ItemsInProgress {
        protocol::ReceivedItems message;
        oneshot::Receiver<ResolveResult> resolved;
    };
    std::optional<ItemsInProgress> items_in_progress;
    // A run of prints being turned into log lines on the blocking pool; the results behind it
    // wait in `held_back`, so events keep their order.
    std::optional<oneshot::Receiver<RenderedPrints>> prints_in_progress;
    // What the pool reads for that; none until the first print, and again once players change.
    std::shared_ptr<const PrintTables> print_tables;
    std::deque<ReceiveResult> held_back;

private:
    friend std::expected<Client, error::Error> build_connected_client(std::unique_ptr<Link>, protocol::RoomInfo,
                                                                      protocol::Connected,
                                                                      std::unordered_map<std::string, protocol::GameData>,
                                                                      const ks_base::Clock&);
    const data::game::GameIndex* own_game_ = nullptr;  // points into `games`
};

class ConnectionSequence;

// Connecting, Connected or Disconnected.
struct ClientState {
    struct Connecting { std::unique_ptr<ConnectionSequence> sequence; };
    struct Disconnected { error::Error error; };
    std::variant<Connecting, Client, Disconnected> state;

    explicit ClientState(std::unique_ptr<ConnectionSequence> sequence);
    explicit ClientState(Client client);
    explicit ClientState(error::Error error);
    ClientState(ClientState&&) noexcept;
    ClientState& operator=(ClientState&&) noexcept;
    ~ClientState();

    bool connecting() const { return state.index() == 0; }
    Client* connected() { return std::get_if<Client>(&state); }
    const Client* connected() const { return std::get_if<Client>(&state); }
    const error::Error* disconnected() const {
        auto* d = std::get_if<Disconnected>(&state);
        return d ? &d->error : nullptr;
    }
};

// One poll: the events of this frame, in order.
std::vector<ClientEvent> update(ClientState& state);

// Starts the threads of the pool that file work (cache reads and writes, large frames) runs on.
// The pool starts by itself on its first job, but starting threads costs a frame far more than
// its budget: a host calls this once at start-up, off its frames.
void start_blocking_pool();

// Waits until every job handed to that pool so far has finished. For tests that step the client
// frame by frame and need each frame to find the same work done; a frame never calls it.
void wait_for_blocking_jobs();

// Builds the connected client from what the connection sequence gathered. `clock` gives the
// local wall clock for the offset to the server's.
std::expected<Client, error::Error> build_connected_client(std::unique_ptr<Link> link, protocol::RoomInfo room_info,
                                                           protocol::Connected connected,
                                                           std::unordered_map<std::string, protocol::GameData> packages,
                                                           const ks_base::Clock& clock);

// Players.
std::expected<PlayerPtr, error::Error> player_by_team_slot(const Client& client, std::uint32_t team,
                                                           std::uint32_t slot);
// This client's own record (always present).
PlayerPtr player_by_team_slot_or_panic(const Client& client);
// The record of a slot of this client's team, or InvalidSlot.
std::expected<PlayerPtr, error::Error> slot_info(const Client& client, std::uint32_t slot);
// A copy with the new alias, or nothing when the alias is unchanged.
PlayerPtr make_player(const PlayerPtr& current, const std::string& alias);

// Whether a location of this slot is checked. The id must be one of this slot's locations.
bool is_location_checked(const Client& client, std::int64_t location);
// Removes every checked location from `locations`. Same contract.
void retain_unchecked(const Client& client, std::unordered_set<std::int64_t>& locations);
void retain_unchecked(const Client& client, std::set<std::int64_t>& locations);

// Received and scouted items with their names.
std::expected<std::vector<ReceivedItem>, error::Error> resolve_received_items(
    const Client& client, const std::vector<protocol::NetworkItem>& items, std::uint64_t index);
std::expected<std::vector<LocatedItem>, error::Error> resolve_scouted_items(
    const Client& client, const std::vector<protocol::NetworkItem>& items);

// "item {} ({}) at location {} ({}) from {} for {}"
std::string fmt_located_item(const LocatedItem& item);

// ReceivedItems messages with this many items or more are resolved on the blocking pool and
// applied whole when that is done, their event in the frame that applies them; smaller ones are
// resolved at once.
inline constexpr std::size_t kResolveOnPoolItems = 1000;
// A LocationInfo reply of this many locations or more is resolved on the blocking pool.
inline constexpr std::size_t kResolveOnPoolScouts = 64;

// A run of prints handed to the blocking pool in one job holds at most this many.
inline constexpr std::size_t kPrintsPerJob = 256;

// Message handling: at most one event per receive result.
std::optional<ClientEvent> handle_server_message(Client& client, ReceiveResult result);
std::vector<ClientEvent> messages_to_events(Client& client, std::deque<ReceiveResult> results);
// The same with long ReceivedItems messages resolved on the blocking pool, and prints turned into
// log lines there (each Print event then carries its line, clipped to the log's line length):
// the results behind work that is not done yet are held back for a later call, so events keep
// their order.
std::vector<ClientEvent> messages_to_events_sliced(Client& client, std::deque<ReceiveResult> results);
// The same for the results already waiting in the client's held-back queue.
std::vector<ClientEvent> events_from_held_back(Client& client);

// The interned tag "DeathLink".
InternedText death_link_tag();

}  // namespace tessary_rs::client
