#pragma once
// What the rest of the system asks of the connected client: each request sends one message at
// once and never blocks; one whose answer comes later returns a one-shot receiver to poll on
// later frames. Locations are checked against the game they belong to before anything is sent.

#include "tessary_rs/client/client.hpp"
#include "tessary_rs/client/oneshot.hpp"
#include "tessary_rs/error.hpp"
#include "tessary_rs/interned_text.hpp"
#include "tessary_rs/protocol/client_message.hpp"
#include "tessary_rs/util.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tessary_rs::client {

// LocationChecks; on success the locations count as checked and each newly checked one earns
// the room's location-check points.
std::expected<void, error::Error> mark_checked(Client& client, std::span<const std::int64_t> locations);

// LocationScouts; the next LocationInfo answers the oldest scout.
oneshot::Receiver<ScoutResult> scout_locations(Client& client, std::vector<std::int64_t> locations,
                                               protocol::CreateAsHint create_as_hint);

// CreateHints for locations of this slot, status 0.
std::expected<void, error::Error> create_hints(Client& client, std::span<const std::int64_t> locations);

struct HintOptions {
    std::optional<std::uint32_t> player;  // none: this slot
    std::uint8_t status = 0;
};
// CreateHints for one location of the target slot.
std::expected<void, error::Error> create_hints_for(Client& client, std::int64_t location, HintOptions options);

// Get of one key; the next Retrieved answers the oldest Get.
oneshot::Receiver<GetResult> get_keys(Client& client, std::string key);

// ConnectUpdate without items handling: replaces the connection's tags on the server.
std::expected<void, error::Error> update_tags(Client& client, const std::vector<InternedText>& tags);

// A DeathLink to send; every field optional.
struct DeathLinkRequest {
    std::optional<std::string> source;  // none: this player's alias
    std::optional<std::string> cause;
    std::optional<std::set<std::string>> games;
    std::optional<std::set<std::uint32_t>> slots;
    std::optional<std::set<std::string>> tags;  // "DeathLink" is always added
    std::optional<util::SystemTime> time;       // none: now; either way moved to the server's clock
};
// Moves a cause text into a request.
void event_replace_text(DeathLinkRequest& request, std::string cause);
std::expected<void, error::Error> send_death_link(Client& client, DeathLinkRequest request);
// The same, with the local clock given (tests).
std::expected<void, error::Error> send_death_link(Client& client, DeathLinkRequest request, util::SystemTime now);

// The index of a game of the room, or the built-in game by its name; null otherwise.
const data::game::GameIndex* game_data_by_name(const Client& client, InternedText name);

}  // namespace tessary_rs::client
