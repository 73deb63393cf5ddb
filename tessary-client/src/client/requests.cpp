/*
 * Turns the game's calls into messages for the server. Location ids are first checked against the
 * tables of the game they belong to, then the message is sent, and client state such as checked
 * locations, hint points and the pending scout and get lists changes after a successful send. A
 * failure before that point leaves this state as it was. Scouts and gets return a receiver whose
 * sender waits in the client's pending list; the other requests return just the outcome of
 * sending.
 */
#include "tessary_rs/client/requests.hpp"

#include "ks_base/clock.hpp"
#include "ks_base/panic.hpp"

#include <limits>

namespace tessary_rs::client {
namespace {

using error::Error;
namespace game = data::game;

// The first location that the game does not have ends the check.
std::expected<void, Error> validate(const game::GameIndex& g, std::span<const std::int64_t> locations) {
    // Without tables for the game there is nothing to check against, so every id passes.
    if (!g.known()) return {};
    for (std::int64_t id : locations)
        if (!g.tables->has_location(id))
            return std::unexpected(Error(error::ArgumentError(error::ArgumentError::InvalidLocation{id, g.name})));
    return {};
}

// Hint points saturate instead of wrapping: the count is the server's to correct, and a wrapped
// value would show a huge debt.
std::int64_t add_points(std::int64_t points, std::uint64_t earned) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // This test must come before the cast below: an amount of 2^63 would turn negative as a signed
    // number. Past it, `earned` is not negative, so the sum can only overflow upwards and the
    // maximum is the right end to stop at.
    if (earned > static_cast<std::uint64_t>(max)) return max;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(points, static_cast<std::int64_t>(earned), &sum)) return max;
    return sum;
}

// The game index of a slot of this team, or the reason there is none.
std::expected<const game::GameIndex*, Error> slot_game(const Client& client, std::uint32_t slot) {
    auto record = slot_info(client, slot);
    if (!record) return std::unexpected(std::move(record.error()));
    const game::GameIndex* g = game_data_by_name(client, (*record)->game);
    // The room lists every game, so this means a room that contradicts itself: report it rather
    // than stop the program.
    if (!g) return std::unexpected(Error(error::ProtocolError(error::ProtocolError::MissingGameData{(*record)->game})));
    return g;
}

}  // namespace

// All ids are checked before anything is sent, so one bad id means that none of them is sent or
// marked. An empty span still sends a message.
std::expected<void, error::Error> mark_checked(Client& client, std::span<const std::int64_t> locations) {
    if (auto ok = validate(client.own_game(), locations); !ok) return ok;
    if (auto sent = client.send(protocol::LocationChecks{{locations.begin(), locations.end()}}); !sent) return sent;
    for (std::int64_t id : locations) {
        // Points are credited only when an entry goes from false to true. With 2 points a check
        // and the ids 7 (false), 8 (true) and 9 (no entry), the total grows by 2; a second 7 in
        // the same span adds nothing.
        auto [it, inserted] = client.location_checked.try_emplace(id, true);
        if (!inserted && !it->second) {
            it->second = true;
            client.hint_points = add_points(client.hint_points, client.location_check_points);
        }
    }
    return {};
}

oneshot::Receiver<ScoutResult> scout_locations(Client& client, std::vector<std::int64_t> locations,
                                               protocol::CreateAsHint create_as_hint) {
    auto [tx, rx] = oneshot::channel<ScoutResult>();
    if (auto ok = validate(client.own_game(), locations); !ok) {
        // The error goes through the channel, so the caller finds it in the receiver it would have
        // waited on anyway.
        tx.send(std::unexpected(std::move(ok.error())));
        return std::move(rx);
    }
    if (auto sent = client.send(protocol::LocationScouts{std::move(locations), create_as_hint}); !sent) {
        tx.send(std::unexpected(std::move(sent.error())));
        return std::move(rx);
    }
    // Queued only once the send succeeded, so the list holds no sender for a request that failed,
    // and its order is the order of sending.
    client.pending_scouts.push_back(std::move(tx));
    return std::move(rx);
}

std::expected<void, error::Error> create_hints(Client& client, std::span<const std::int64_t> locations) {
    auto g = slot_game(client, client.slot);
    if (!g) return std::unexpected(std::move(g.error()));
    if (auto ok = validate(**g, locations); !ok) return ok;
    return client.send(protocol::CreateHints{{locations.begin(), locations.end()}, client.slot, 0});
}

std::expected<void, error::Error> create_hints_for(Client& client, std::int64_t location, HintOptions options) {
    std::uint32_t target = options.player.value_or(client.slot);
    auto g = slot_game(client, target);
    if (!g) return std::unexpected(std::move(g.error()));
    // The id is checked against the target player's game, which may differ from this client's own.
    if (auto ok = validate(**g, std::span<const std::int64_t>(&location, 1)); !ok) return ok;
    return client.send(protocol::CreateHints{{location}, target, options.status});
}

oneshot::Receiver<GetResult> get_keys(Client& client, std::string key) {
    auto [tx, rx] = oneshot::channel<GetResult>();
    if (auto sent = client.send(protocol::Get{{std::move(key)}}); !sent) {
        tx.send(std::unexpected(std::move(sent.error())));
        return std::move(rx);
    }
    client.pending_gets.push_back(std::move(tx));
    return std::move(rx);
}

std::expected<void, error::Error> update_tags(Client& client, const std::vector<InternedText>& tags) {
    std::vector<std::string> list;
    list.reserve(tags.size());
    for (InternedText t : tags) list.emplace_back(t.view());
    return client.send(protocol::ConnectUpdate{std::nullopt, std::move(list)});
}

void event_replace_text(DeathLinkRequest& request, std::string cause) { request.cause = std::move(cause); }

std::expected<void, error::Error> send_death_link(Client& client, DeathLinkRequest request) {
    return send_death_link(client, std::move(request), ks_base::system_clock().wall_now());
}

std::expected<void, error::Error> send_death_link(Client& client, DeathLinkRequest request, util::SystemTime now) {
    std::set<std::string> tags = request.tags.value_or(std::set<std::string>{});
    // The tag is added to whatever the caller chose; as this is a set, a caller who already listed
    // it causes no duplicate.
    tags.emplace(death_link_tag().view());
    // The offset is the server's to make: one that shifts the time out of the clock's range
    // leaves the time as it is, as the receiving side does.
    const util::SystemTime local = request.time.value_or(now);
    // The offset is applied to a time given by the caller as well as to `now`.
    const util::SystemTime time =
        util::signed_duration::checked_offset_time_add(local, client.clock_offset).value_or(local);
    // The lookup that can panic runs only when the request names no source.
    std::string source = request.source ? std::move(*request.source) : player_by_team_slot_or_panic(client)->alias;
    protocol::Bounce bounce;
    bounce.games = std::move(request.games);
    bounce.slots = std::move(request.slots);
    bounce.tags = std::move(tags);
    bounce.data = protocol::DeathLink{time, std::move(request.cause), std::move(source)};
    return client.send(bounce);
}

const data::game::GameIndex* game_data_by_name(const Client& client, InternedText name) {
    // The room's own entry wins over the built-in one of the same name. The result points into
    // `client.games`, so it must not outlive that entry.
    if (auto it = client.games.find(name); it != client.games.end()) return &it->second;
    if (name == game::framework_game_name()) return &game::builtin_game_data();
    return nullptr;
}

}  // namespace tessary_rs::client
