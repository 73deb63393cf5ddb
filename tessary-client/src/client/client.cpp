/*
 * Turns server messages into changes of the Client and into ClientEvents, one frame at a time.
 * update polls the connection sequence until it yields a Client; from then on it moves inbound
 * results into held_back, and events_from_held_back works through them in arrival order. Long item
 * messages and runs of prints are resolved on the blocking pool from copied or shared tables and
 * return through one-shot channels; until they do, later messages stay in held_back. Long scout
 * replies go to the pool too, but nothing waits for them. The pool's jobs touch no Client, only
 * the tables handed to them.
 */
#include "tessary_rs/client/client.hpp"

#include "tessary_rs/client/connection_sequence.hpp"
#include "tessary_rs/client/rich_text.hpp"

#include "blocking_pool.hpp"

#include "ks_base/clock.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <limits>
#include <set>

namespace tessary_rs::client {
namespace {

using error::Error;
using error::ProtocolError;
namespace game = data::game;

// Wraps one of ProtocolError's inner kinds twice, so that handlers can return or raise it as the
// general Error.
template <class T>
Error protocol_error(T&& inner) {
    return Error(ProtocolError(std::forward<T>(inner)));
}

Error missing_player(std::uint32_t team, std::uint32_t slot) {
    return protocol_error(ProtocolError::MissingPlayer{team, slot});
}

Version version_of(const protocol::NetworkVersion& v) { return Version{v.major, v.minor, v.build}; }

// Builds the record for slot 0 of a team, which stands for the server itself. Items and locations
// that name player 0 resolve through it like those of any other player.
PlayerPtr server_player(std::uint32_t team) {
    auto p = std::make_shared<PlayerRecord>();
    p->alias = std::string(game::framework_game_name().view());
    p->name = game::framework_game_name();
    p->game = game::framework_game_name();
    p->team = team;
    p->slot = 0;
    return p;
}

// Gives nullptr for an unknown team and slot; callers choose whether that is a protocol error, an
// argument error or a panic.
PlayerPtr find_player(const Client& client, std::uint32_t team, std::uint32_t slot) {
    auto it = client.players.find(TeamSlot{team, slot});
    return it == client.players.end() ? nullptr : it->second;
}

// Compares ids, flags and the sender's team and slot. Names are left out because they are derived
// from the ids, and the sender is compared by key rather than by pointer, since a rename replaces
// the record while held items keep the old one.
bool same_item(const ReceivedItem& held, const ReceivedItem& sent) {
    const LocatedItem& a = held.item;
    const LocatedItem& b = sent.item;
    return a.item.id == b.item.id && a.location.id == b.location.id && a.flags == b.flags &&
           a.sender->team == b.sender->team && a.sender->slot == b.sender->slot;
}

// Asks the server for the whole item list. An empty result means the request was handed to the
// link; the only event it can give is the failure to send.
std::optional<ClientEvent> send_sync(Client& client) {
    if (auto sent = client.send(protocol::Sync{}); !sent) return event::Error{std::move(sent.error())};
    return std::nullopt;
}

// Merges resolved items into the list. With 5 items held, a message at index 3 carrying 4 items
// has positions 3 and 4 compared and 5 and 6 appended. The caller has already made sure that
// message.index is not beyond the end of the list.
std::optional<ClientEvent> apply_received_items(Client& client, const protocol::ReceivedItems& message,
                                                std::vector<ReceivedItem> resolved_items) {
    if (message.index == 0) {
        // The whole list anew: the resolved items are it, position for position.
        client.received_items = std::move(resolved_items);
        return event::ReceivedItems{message.index};
    }
    auto resolved = &resolved_items;

    // Positions already held are compared, never appended again, so that each position of the
    // list stays the server's stream position of its item.
    bool differs = false;
    bool appended = false;
    for (ReceivedItem& item : *resolved) {
        // item.index is the absolute position in the stream, not the position within this message.
        if (item.index < client.received_items.size()) {
            differs = differs || !same_item(client.received_items[item.index], item);
        } else {
            // Positions in a message are consecutive and start no later than the end of the list,
            // so the item lands exactly at its own index.
            client.received_items.push_back(std::move(item));
            appended = true;
        }
    }
    if (differs) {
        ks_base::log::warn(kLogTarget,
                          "ReceivedItems from index {} disagrees with the items already held; asking the "
                          "server to resend the list",
                          message.index);
        // The held items are left as they are: the resent list arrives with index 0 and replaces
        // them. When the request cannot be sent, that error is returned in place of the event for
        // any items appended above.
        if (auto failed = send_sync(client)) return failed;
    }
    if (message.index == 0 || appended) return event::ReceivedItems{message.index};
    return std::nullopt;
}

// What resolving received items reads of the client: copied or shared, so that it can be done
// on the blocking pool while the client goes on.
struct ItemsView {
    // A copy of the map, so a rename on the frame while the job runs does not alter what the job
    // reads. The records themselves are shared.
    PlayerMap players;
    std::uint32_t team = 0;
    // Shared ownership keeps the table alive for the job, and with it the entry that own_game
    // points to, even if the client is gone before the job ends.
    std::shared_ptr<const game::GameMap> games;
    const game::GameIndex* own_game = nullptr;  // inside `games`
    PlayerPtr own;
};

// Must be called on the thread that owns the client, before the job is handed over. It panics if
// the client's own player is missing.
ItemsView items_view(const Client& client) {
    return ItemsView{client.players, client.team, client.games.share(), &client.own_game(),
                     player_by_team_slot_or_panic(client)};
}

// Reads the tables it is given: the client's own on the frame, a view's copies on the pool.
Client::ResolveResult resolve_items(const PlayerMap& players, std::uint32_t team, const game::GameMap& games,
                                    const game::GameIndex& own_game, const PlayerPtr& own,
                                    const std::vector<protocol::NetworkItem>& items, std::uint64_t index) {
    // All or nothing: the first item that fails to resolve discards those already built, so the
    // list is not changed by half a message.
    std::vector<ReceivedItem> out;
    out.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        const protocol::NetworkItem& item = items[k];
        // For a received item, item.player is the one who found it, looked up within the client's
        // own team. An entry holding a null record counts as missing.
        auto found = players.find(TeamSlot{team, item.player});
        if (found == players.end() || !found->second) return std::unexpected(missing_player(team, item.player));
        PlayerPtr sender = found->second;
        // The location belongs to the sender's game while the item belongs to the client's own, so
        // two game tables are needed for the names.
        auto location_game = game::game_of_player(games, *sender);
        if (!location_game) return std::unexpected(Error(location_game.error()));
        // Each item gets its absolute position: with index 40, the third item (k = 2) is stored as
        // 42.
        out.push_back(ReceivedItem{game::resolve_item_names(item, std::move(sender), own, **location_game, own_game),
                                   index + k});
    }
    return out;
}

// The form used with a view. It reads nothing but the view and its arguments, so it can run on any
// thread.
Client::ResolveResult resolve_items(const ItemsView& view, const std::vector<protocol::NetworkItem>& items,
                                    std::uint64_t index) {
    return resolve_items(view.players, view.team, *view.games, *view.own_game, view.own, items, index);
}

// The outcome of resolving a message's items.
std::optional<ClientEvent> received_items_resolved(Client& client, const protocol::ReceivedItems& message,
                                                   Client::ResolveResult resolved) {
    if (!resolved) {
        // A full resend that cannot be resolved still replaces the list: nothing is kept that
        // the server no longer stands behind.
        if (message.index == 0) client.received_items.clear();
        // For an index other than 0 the list stays as it was. If a message of 2 items at index 5
        // fails, 5 items remain held, so the next message, at index 7, is seen as a gap and leads
        // to a Sync.
        return event::Error{std::move(resolved.error())};
    }
    return apply_received_items(client, message, std::move(*resolved));
}

// `pool`: a long message may be resolved on the blocking pool (it then waits in
// items_in_progress); otherwise it is resolved at once.
std::optional<ClientEvent> on_received_items(Client& client, protocol::ReceivedItems message, bool pool) {
    // A ReceivedItems message that could be read re-arms the single resync that on_receive_error
    // may ask for.
    client.resync_on_unreadable = true;
    const std::uint64_t held = client.received_items.size();
    // An index equal to the held count is the normal append, and a lower one overlaps. With 5
    // held, index 5 appends and index 6 shows that position 5 was missed.
    if (message.index > held) {
        // Items are missing between what we hold and this message: ask for the whole list.
        return send_sync(client);
    }
    // Copying the player map for a view costs more than a short message is worth, so only messages
    // of at least kResolveOnPoolItems items go to the pool.
    if (!pool || message.items.size() < kResolveOnPoolItems) {
        // A short message is resolved against the client's own tables: no view is copied for it.
        auto resolved = resolve_items(client.players, client.team, client.games, client.own_game(),
                                      player_by_team_slot_or_panic(client), message.items, message.index);
        return received_items_resolved(client, message, std::move(resolved));
    }
    auto [tx, rx] = oneshot::channel<Client::ResolveResult>();
    // std::function needs a callable that can be copied, so the job's state, including the sender,
    // sits behind a shared pointer and the lambda captures only that.
    auto job = std::make_shared<std::tuple<ItemsView, std::vector<protocol::NetworkItem>, std::uint64_t,
                                           oneshot::Sender<Client::ResolveResult>>>(
        items_view(client), std::move(message.items), message.index, std::move(tx));
    detail::run_blocking([job] {
        auto& [view, items, index, sender] = *job;
        sender.send(resolve_items(view, items, index));
    });
    // The items have moved into the job. The message is kept for its index, which decides between
    // replacing and appending once the result is in.
    message.items.clear();
    // While this is set, events_from_held_back takes no further message, so the held count checked
    // above is still right when the result is applied.
    client.items_in_progress.emplace(Client::ItemsInProgress{std::move(message), std::move(rx)});
    return std::nullopt;
}

// The message in progress: nothing while the pool is still at it, else its outcome.
std::optional<std::optional<ClientEvent>> continue_received_items(Client& client) {
    // The outer optional says whether the job is done, the inner one whether it produced an event:
    // a finished message that changed nothing gives a filled outer and an empty inner value.
    // items_in_progress must be set on entry.
    auto got = client.items_in_progress->resolved.try_recv();
    if (!got && got.error() == oneshot::RecvError::Empty) return std::nullopt;
    // Taken out and reset before the result is applied, so the message is not picked up a second
    // time whatever its outcome.
    auto done = std::move(*client.items_in_progress);
    client.items_in_progress.reset();
    // A resolution that panicked was reported by the panic hook.
    if (!got) return std::optional<ClientEvent>(event::Error{Error(error::ConnectionInterrupted{})});
    return received_items_resolved(client, done.message, std::move(*got));
}

// Reads the tables it is given, so that the frame can pass the client's own and the pool a
// view's copies.
ScoutResult resolve_scouted(const PlayerMap& players, std::uint32_t team, const game::GameMap& games,
                            const game::GameIndex& own_game, const PlayerPtr& own,
                            const std::vector<protocol::NetworkItem>& items) {
    // The mirror image of resolve_items: here item.player is the receiver and the client's own
    // player is the sender. The item's name therefore comes from the receiver's game and the
    // location's name from the client's own game.
    std::vector<LocatedItem> out;
    out.reserve(items.size());
    for (const protocol::NetworkItem& item : items) {
        auto found = players.find(TeamSlot{team, item.player});
        // One unknown receiver fails the whole reply, and the requester gets the error instead of
        // a partial list.
        if (found == players.end() || !found->second) return std::unexpected(missing_player(team, item.player));
        PlayerPtr receiver = found->second;
        auto item_game = game::game_of_player(games, *receiver);
        if (!item_game) return std::unexpected(Error(item_game.error()));
        out.push_back(game::resolve_item_names(item, own, std::move(receiver), own_game, **item_game));
    }
    return out;
}

// `pool`: a long reply is resolved on the blocking pool; its requester's receiver gets it from
// there (no event waits on it, and the next reply answers the next request either way).
std::optional<ClientEvent> on_location_info(Client& client, protocol::LocationInfo message, bool pool) {
    // Replies carry no request id here; they are matched to requests by order alone, the oldest
    // pending scout taking the next reply. A reply with nothing pending is reported as a protocol
    // error.
    if (client.pending_scouts.empty())
        return event::Error{protocol_error(ProtocolError::ResponseWithoutRequest{"LocationInfo"})};
    auto sender = std::move(client.pending_scouts.front());
    // Removed before resolving, so even a reply that fails to resolve uses up its request and the
    // next reply meets the right one.
    client.pending_scouts.pop_front();
    if (!pool || message.locations.size() < kResolveOnPoolScouts) {
        sender.send(resolve_scouted_items(client, message.locations));  // a receiver that gave up drops it
        return std::nullopt;
    }
    // The sender travels with the job and answers the requester straight from the pool's thread,
    // so no field of the client tracks this work.
    auto job = std::make_shared<std::tuple<ItemsView, std::vector<protocol::NetworkItem>, oneshot::Sender<ScoutResult>>>(
        items_view(client), std::move(message.locations), std::move(sender));
    detail::run_blocking([job] {
        auto& [view, items, tx] = *job;
        tx.send(resolve_scouted(view.players, view.team, *view.games, *view.own_game, view.own, items));
    });
    return std::nullopt;
}

// Applies a partial update: only the fields present in the message change. Each change put in the
// event carries the value from before, or for locations the newly checked ones, while the client
// already holds the new state when the event is seen.
std::optional<ClientEvent> on_room_update(Client& client, protocol::RoomUpdate message) {
    // Resolve first; apply nothing when either resolution fails.
    std::vector<game::LocationEntry> newly;
    // The names are looked up before anything is written, because an id that has no name and no
    // placeholder must reject the whole update.
    if (message.checked_locations) {
        newly.reserve(message.checked_locations->size());
        for (std::int64_t id : *message.checked_locations) {
            auto entry = game::location_name_or_placeholder(client.own_game(), id);
            if (!entry)
                return event::Error{protocol_error(ProtocolError::MissingLocation{id, client.own_game().name})};
            newly.push_back(std::move(*entry));
        }
    }
    std::vector<std::pair<TeamSlot, PlayerPtr>> renamed;
    if (message.players) {
        for (const protocol::NetworkPlayer& p : *message.players) {
            PlayerPtr current = find_player(client, p.team, p.slot);
            if (!current) return event::Error{missing_player(p.team, p.slot)};
            // make_player gives null when the alias is the same, so players listed without a real
            // change do not appear among the replaced ones.
            if (PlayerPtr updated = make_player(current, p.alias))
                renamed.emplace_back(TeamSlot{p.team, p.slot}, std::move(updated));
        }
    }

    event::RoomUpdated ev;
    if (message.tags) {
        ev.changes.push_back(change::Tags{std::exchange(client.tags, std::move(*message.tags))});
    }
    if (message.permissions) {
        ev.changes.push_back(change::Permissions{std::exchange(client.permissions, *message.permissions)});
    }
    if (message.hint_cost || message.location_check_points) {
        // The price before this update, in points: hint_cost is a percentage of the number of
        // locations. At 10 percent of 250 locations it is 25; at 10 percent of 57 it is 5, as the
        // division rounds down. The 64-bit operand keeps the product from overflowing 32 bits.
        std::uint64_t price = std::uint64_t{client.hint_cost} * client.location_checked.size() / 100;
        ev.changes.push_back(change::HintCost{price, client.location_check_points});
        // Overwritten only after the change was recorded, since the event reports the old price
        // and the old points per check.
        if (message.hint_cost) client.hint_cost = *message.hint_cost;
        if (message.location_check_points) client.location_check_points = *message.location_check_points;
    }
    if (message.hint_points) {
        ev.changes.push_back(change::HintPoints{std::exchange(client.hint_points, *message.hint_points)});
    }
    if (message.players) {
        change::Players players;
        // The snapshot that prints are rendered with holds the old aliases. Dropping it makes
        // start_prints build a new one; a job already running keeps its own reference to the old.
        if (!renamed.empty()) client.print_tables.reset();
        for (auto& [key, record] : renamed) {
            PlayerPtr& slot = client.players[key];
            // The map entry is pointed at a new record instead of being edited in place. Items and
            // events that hold the old record go on showing the alias they were made with.
            players.replaced.push_back(std::exchange(slot, std::move(record)));
        }
        ev.changes.push_back(std::move(players));
    }
    if (message.checked_locations) {
        for (std::int64_t id : *message.checked_locations) client.checked_locations.insert(id);
        change::CheckedLocations checked;
        for (game::LocationEntry& entry : newly) {
            // operator[] adds an unknown id as unchecked, so a location first heard of here is
            // reported as newly checked too.
            bool& flag = client.location_checked[entry.id];
            // Ids already checked, or repeated within the message, are left out of the event: for
            // 7, 7, 9 with 9 already checked, only 7 is reported, once.
            if (!flag) {
                flag = true;
                checked.locations.push_back(std::move(entry));
            }
        }
        ev.changes.push_back(std::move(checked));
    }
    return ev;
}

std::optional<ClientEvent> on_bounced(Client& client, protocol::Bounced message) {
    // The message data is either a DeathLink or optional raw JSON. The first becomes its own
    // event; everything else is passed on as it came.
    if (auto* death = std::get_if<protocol::DeathLink>(&message.data)) {
        event::DeathLink ev;
        ev.source = std::move(death->source);
        ev.cause = std::move(death->cause);
        // A DeathLink event has a plain set of tags, so absent tags become an empty set; the
        // general Bounced event below keeps the difference between absent and empty.
        ev.tags = message.tags.value_or(std::set<std::string>{});
        ev.games = std::move(message.games);
        ev.slots = std::move(message.slots);
        ev.sent_time = death->time;
        // The time comes from another client; one at the very edge of the clock's range is kept
        // as sent rather than allowed to overflow.
        ev.time = util::signed_duration::checked_offset_time_sub(death->time, client.clock_offset)
                      .value_or(death->time);
        return ev;
    }
    event::Bounced ev;
    ev.data = std::move(std::get<std::optional<boost::json::value>>(message.data));
    ev.games = std::move(message.games);
    ev.slots = std::move(message.slots);
    ev.tags = std::move(message.tags);
    return ev;
}

std::optional<ClientEvent> on_set_reply(Client& client, protocol::SetReply message) {
    event::SetReply ev;
    // A reply without a slot is valid and leaves ev.player null, so readers of the event must
    // check it. A slot that is given but unknown is an error.
    if (message.slot) {
        ev.player = find_player(client, client.team, *message.slot);
        if (!ev.player) return event::Error{missing_player(client.team, *message.slot)};
    }
    ev.key = std::move(message.key);
    ev.value = std::move(message.value);
    ev.original_value = std::move(message.original_value);
    return ev;
}

// False for a result holding an error, which lets start_prints dereference whatever passes this
// test.
bool is_print(const ReceiveResult& r) {
    return r && (std::holds_alternative<protocol::PlainPrint>(*r) || std::holds_alternative<protocol::NetworkPrint>(*r));
}

// A print's log line: clipped to the log's line length, the cut text freed here, and its writing
// for the log file. The message of a chat print that may be a relayed command ("@name ...") is
// left whole: the relay reads it, and clips it after.
ClientEvent print_line(RichText text, const PrintTables& tables, LocationDescriberFn describe,
                       PrintLineWriterFn write) {
    // Points into text.fields when the print is a player's or the server's chat, and stays null
    // for other kinds, which are always clipped.
    std::string* message = nullptr;
    if (auto* chat = std::get_if<print::Chat>(&text.fields)) message = &chat->message;
    if (auto* server = std::get_if<print::ServerChat>(&text.fields)) message = &server->message;
    std::string kept;
    const bool relayed = message != nullptr && message->starts_with('@');
    // The message is lifted out so that clipping sees an empty string, then put back whole. The
    // line is built after that, so it contains the full command.
    if (relayed) kept = std::exchange(*message, std::string());
    clip_rich_text(text);
    if (relayed) *message = std::move(kept);
    std::string line = describe ? rich_text_line(tables, text, describe) : to_string(text);
    // With a writer installed the line is written here, on the calling thread, and the event
    // carries only a flag saying so. Without one the line travels in the event.
    if (write) {
        write(line);
        return event::Print{std::move(text), std::nullopt, true};
    }
    return event::Print{std::move(text), std::move(line)};
}

// The run of prints at the front of `held_back` (at most kPrintsPerJob) goes to the blocking pool,
// which renders each through the client's tables as they stand now and writes its log line.
void start_prints(Client& client) {
    // The snapshot is built once and shared by later jobs until a rename resets it, so a burst of
    // prints copies the player map a single time.
    if (!client.print_tables) {
        auto tables = std::make_shared<PrintTables>();
        tables->players = client.players;
        tables->team = client.team;
        tables->slot = client.slot;
        tables->games = client.games;
        tables->slot_data = client.slot_data;
        client.print_tables = std::move(tables);
    }
    std::vector<protocol::ServerMessage> prints;
    // Stops at the first result that is not a print, so a rename queued behind these prints is
    // applied only after they were rendered with the old alias. Prints beyond kPrintsPerJob stay
    // queued for the next job.
    while (prints.size() < kPrintsPerJob && !client.held_back.empty() && is_print(client.held_back.front())) {
        prints.push_back(std::move(*client.held_back.front()));
        client.held_back.pop_front();
    }
    auto [tx, rx] = oneshot::channel<RenderedPrints>();
    auto job = std::make_shared<std::tuple<std::shared_ptr<const PrintTables>, std::vector<protocol::ServerMessage>,
                                           oneshot::Sender<RenderedPrints>>>(client.print_tables, std::move(prints),
                                                                             std::move(tx));
    detail::run_blocking([job] {
        auto& [tables, run, sender] = *job;
        const LocationDescriberFn describe = log_line_describer();
        const PrintLineWriterFn write = print_line_writer();
        RenderedPrints out;
        out.reserve(run.size());
        for (protocol::ServerMessage& m : run) {
            if (auto* plain = std::get_if<protocol::PlainPrint>(&m)) {
                out.push_back(print_line(rich_text_from_string(std::move(plain->text)), *tables, describe, write));
                continue;
            }
            auto text = render_print_json(std::move(std::get<protocol::NetworkPrint>(m)), *tables);
            if (!text) {
                // A print that cannot be rendered takes its place in the order as an error event,
                // and the rest of the run goes on.
                out.push_back(event::Error{std::move(text.error())});
                continue;
            }
            out.push_back(print_line(std::move(*text), *tables, describe, write));
        }
        // What the prints held is let go here, not where the events are taken.
        run = {};
        sender.send(std::move(out));
    });
    client.prints_in_progress.emplace(std::move(rx));
}

// True for the two errors that mean a frame arrived but its content could not be read. Other
// errors lose no message that a Sync could bring back.
bool unreadable_frame(const Error& e) {
    const auto* p = e.get_if<ProtocolError>();
    return p && (p->get_if<ProtocolError::Deserialize>() || p->get_if<ProtocolError::BinaryMessage>());
}

// Reports the error and, when items may have been lost with the frame, asks for the list again.
// Clearing the flag first stops a stream of unreadable frames from setting off a Sync for each
// one.
std::optional<ClientEvent> on_receive_error(Client& client, Error error) {
    if (unreadable_frame(error) && client.resync_on_unreadable) {
        // The frame may have carried received items: ask for the list again, once until the
        // next ReceivedItems arrives.
        client.resync_on_unreadable = false;
        if (auto sent = client.send(protocol::Sync{}); !sent) {
            // Only one error can be returned. The failed send takes precedence, so the original
            // one is logged here or it would be lost.
            ks_base::log::warn(kLogTarget, "{}", error);
            return event::Error{std::move(sent.error())};
        }
    }
    return event::Error{std::move(error)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::expected<void, error::Error> Client::send(const protocol::ClientMessage& message) {
    // A Client has no link until build_connected_client gives it one as nearly its last step.
    if (!link) return std::unexpected(Error(error::ClientDisconnected{}));
    return link->send(message);
}

// The three constructors match the three states a session can be in: connecting, connected and
// disconnected with the error that ended it.
ClientState::ClientState(std::unique_ptr<ConnectionSequence> sequence) : state(Connecting{std::move(sequence)}) {}
ClientState::ClientState(Client client) : state(std::move(client)) {}
ClientState::ClientState(error::Error error) : state(Disconnected{std::move(error)}) {}
// The special members are defaulted here, where ConnectionSequence is a complete type; the
// unique_ptr that owns it needs that to destroy it.
ClientState::ClientState(ClientState&&) noexcept = default;
ClientState& ClientState::operator=(ClientState&&) noexcept = default;
ClientState::~ClientState() = default;

// The step the host runs each frame. It does not wait for the pool or for the attempt: when
// nothing is ready it returns no events. A closed session stays in Disconnected and yields none
// either.
std::vector<ClientEvent> update(ClientState& st) {
    std::vector<ClientEvent> events;
    if (auto* connecting = std::get_if<ClientState::Connecting>(&st.state)) {
        std::optional<std::expected<Client, Error>> done;
        // Whatever is thrown in the attempt (a broken invariant, or memory that ran out) ends
        // the attempt, never the frame that polled it: the lock that frame holds would be left
        // poisoned. It has been reported through the panic hook.
        if (!ks_base::catch_at_entry("connection attempt", [&] { done = connecting->sequence->poll(); })) {
            // Overwrites whatever poll had stored, so an attempt that threw is seen as failed and
            // not as still running.
            done.emplace(std::unexpected(Error(error::ConnectionInterrupted{})));
        }
        if (!done) return events;
        if (!*done) {
            // The real error is kept in the state, and the event carries Elsewhere to point there,
            // so the error has a single owner.
            st.state = ClientState::Disconnected{std::move(done->error())};
            events.push_back(event::Error{Error(error::Elsewhere{})});
            return events;
        }
        // This destroys the Connecting state and the sequence in it, so `connecting` must not be
        // used from here on. The new client lives in `done`, a local, and is unaffected.
        st.state = std::move(**done);
        events.push_back(event::Connected{});
        // Messages that came with Connected are handled in this same frame.
        auto more = update(st);
        std::move(more.begin(), more.end(), std::back_inserter(events));
        return events;
    }
    if (Client* client = st.connected()) {
        // The same for the connection itself: it ends, the session goes on.
        if (!ks_base::catch_at_entry("connection update", [&] {
                // The order matters: data is read from the link, then queued behind what earlier
                // frames left in held_back, and only then turned into events.
                client->link->receive_all();
                client->link->take_inbound_into(client->held_back);
                events = events_from_held_back(*client);
            })) {
            st.state = ClientState::Disconnected{Error(error::ConnectionInterrupted{})};
            events.clear();
            events.push_back(event::Error{Error(error::Elsewhere{})});
            return events;
        }
        // An error is the connection's end only when nothing came after it: the results behind work
        // still on the pool (a run of prints) came after it too.
        const bool pending = !client->held_back.empty() || client->prints_in_progress || client->items_in_progress;
        if (!events.empty() && !pending) {
            // Only the last event is looked at. An error followed by further events did not end
            // the connection, and an error that is not fatal leaves the client connected.
            if (auto* last = std::get_if<event::Error>(&events.back()); last && error::is_fatal(last->error)) {
                // The error is taken out of the event before the state is replaced, leaving
                // Elsewhere in its place as for a failed attempt.
                Error kept = std::exchange(last->error, Error(error::Elsewhere{}));
                st.state = ClientState::Disconnected{std::move(kept)};
            }
        }
    }
    return events;
}

// Checks the server's opening messages against each other and builds the Client from them. The
// link belongs to this call, so each early return destroys it along with the half-built client.
std::expected<Client, error::Error> build_connected_client(std::unique_ptr<Link> link, protocol::RoomInfo room_info,
                                                           protocol::Connected connected,
                                                           std::unordered_map<std::string, protocol::GameData> packages,
                                                           const ks_base::Clock& clock) {
    Client c;
    // The gap between the server's time in RoomInfo and the local wall clock. on_bounced subtracts
    // it from the times of DeathLinks.
    c.clock_offset = util::signed_duration::difference(room_info.time, clock.wall_now());

    if (connected.players.empty()) return std::unexpected(protocol_error(ProtocolError::EmptyPlayers{}));
    // Team numbers are the server's to choose: one server player for each team that appears, not
    // for every number below the highest.
    std::set<std::uint32_t> teams{connected.team};
    for (const auto& p : connected.players) teams.insert(p.team);

    for (protocol::NetworkPlayer& p : connected.players) {
        auto info = connected.slot_info.find(p.slot);
        if (info == connected.slot_info.end())
            return std::unexpected(protocol_error(ProtocolError::MissingSlotInfo{p.slot}));
        auto record = std::make_shared<PlayerRecord>();
        // Members are looked up among the players added so far, so a group has to come after its
        // members in the list; otherwise this gives MissingPlayer.
        for (std::uint32_t member : info->second.group_members) {
            PlayerPtr m = find_player(c, p.team, member);
            if (!m) return std::unexpected(missing_player(p.team, member));
            record->group_members.push_back(std::move(m));
        }
        record->alias = std::move(p.alias);
        record->name = p.name;
        record->game = info->second.game;
        record->team = p.team;
        record->slot = p.slot;
        c.players.insert_or_assign(TeamSlot{p.team, p.slot}, std::move(record));
    }
    // Added last, so the server's record replaces any slot 0 that the list may have contained.
    for (std::uint32_t team : teams) c.players.insert_or_assign(TeamSlot{team, 0}, server_player(team));
    // Establishes what player_by_team_slot_or_panic relies on. Later updates replace records in
    // the map but remove none, so the client's own player stays present.
    if (!c.players.contains(TeamSlot{connected.team, connected.slot}))
        return std::unexpected(missing_player(connected.team, connected.slot));

    game::index_data_package(std::move(packages), c.games.edit());
    // Games in the room without a data package get an entry with no data, so looking up the game
    // of one of their players still finds something.
    for (InternedText name : room_info.games)
        if (!c.games.contains(name)) c.games.edit().emplace(name, game::GameIndex{name, std::nullopt});

    auto own_info = connected.slot_info.find(connected.slot);
    if (own_info == connected.slot_info.end())
        return std::unexpected(protocol_error(ProtocolError::MissingSlotInfo{connected.slot}));
    auto own = c.games.find(own_info->second.game);
    if (own == c.games.end())
        return std::unexpected(protocol_error(ProtocolError::MissingGameData{own_info->second.game}));
    // Points into c.games, so it is taken only after the table has been filled. The location
    // checks below need it.
    c.own_game_ = &own->second;

    c.location_checked.reserve(connected.missing_locations.size() + connected.checked_locations.size());
    c.checked_locations.reserve(connected.checked_locations.size());
    for (std::int64_t id : connected.missing_locations) {
        if (auto ok = game::require_location(*c.own_game_, id); !ok) return std::unexpected(Error(ok.error()));
        c.location_checked.insert_or_assign(id, false);
    }
    // Runs after the missing locations, so an id listed in both ends up as checked. An id unknown
    // to the client's own game rejects the connection.
    for (std::int64_t id : connected.checked_locations) {
        if (auto ok = game::require_location(*c.own_game_, id); !ok) return std::unexpected(Error(ok.error()));
        c.location_checked.insert_or_assign(id, true);
        c.checked_locations.insert(id);
    }

    c.link = std::move(link);
    c.seed_name = std::move(room_info.seed_name);
    c.tags = std::move(room_info.tags);
    c.location_check_points = room_info.location_check_points;
    c.server_version = version_of(room_info.version);
    c.generator_version = version_of(room_info.generator_version);
    c.password = room_info.password;
    c.permissions = room_info.permissions;
    c.hint_cost = room_info.hint_cost;
    c.slot_data = std::move(connected.slot_data);
    c.hint_points = connected.hint_points;
    c.team = connected.team;
    c.slot = connected.slot;
    return c;
}

// For team and slot numbers that come from the server: an unknown pair is reported as a protocol
// error.
std::expected<PlayerPtr, error::Error> player_by_team_slot(const Client& client, std::uint32_t team,
                                                           std::uint32_t slot) {
    if (PlayerPtr p = find_player(client, team, slot)) return p;
    return std::unexpected(missing_player(team, slot));
}

// The client's own player is an invariant set up at connection time, so its absence is a broken
// program state and not an error to return.
PlayerPtr player_by_team_slot_or_panic(const Client& client) {
    PlayerPtr p = find_player(client, client.team, client.slot);
    if (!p) ks_base::panic("no entry found for key");
    return p;
}

// For slot numbers chosen by the caller, within the client's own team: an unknown one is an
// argument error rather than the server's fault.
std::expected<PlayerPtr, error::Error> slot_info(const Client& client, std::uint32_t slot) {
    if (PlayerPtr p = find_player(client, client.team, slot)) return p;
    return std::unexpected(Error(error::ArgumentError(error::ArgumentError::InvalidSlot{slot})));
}

// Gives a renamed copy, or null when the alias is already the same. Records are shared by items,
// events and print snapshots, so they are copied and not changed; `current` must not be null.
PlayerPtr make_player(const PlayerPtr& current, const std::string& alias) {
    if (current->alias == alias) return nullptr;
    auto copy = std::make_shared<PlayerRecord>(*current);
    copy->alias = alias;
    return copy;
}

// The id must be a location of this slot. An unknown one panics instead of counting as unchecked,
// so ids from outside have to be checked before the call.
bool is_location_checked(const Client& client, std::int64_t location) {
    auto it = client.location_checked.find(location);
    if (it == client.location_checked.end())
        ks_base::panic(fmt::format("Tessary location ID {} doesn't exist for {}", location, client.own_game().name));
    return it->second;
}

// Drops the checked locations from the caller's set in place. An id that is not a location of this
// slot panics, as in is_location_checked.
void retain_unchecked(const Client& client, std::unordered_set<std::int64_t>& locations) {
    std::erase_if(locations, [&](std::int64_t id) { return is_location_checked(client, id); });
}

void retain_unchecked(const Client& client, std::set<std::int64_t>& locations) {
    std::erase_if(locations, [&](std::int64_t id) { return is_location_checked(client, id); });
}

// Resolves items without touching the client's list. It goes through a view, so it copies the
// player map on each call.
std::expected<std::vector<ReceivedItem>, error::Error> resolve_received_items(
    const Client& client, const std::vector<protocol::NetworkItem>& items, std::uint64_t index) {
    return resolve_items(items_view(client), items, index);
}

// Runs on the caller's thread against the client's own tables, without copying them.
// on_location_info uses it for short replies.
std::expected<std::vector<LocatedItem>, error::Error> resolve_scouted_items(
    const Client& client, const std::vector<protocol::NetworkItem>& items) {
    return resolve_scouted(client.players, client.team, client.games, client.own_game(),
                           player_by_team_slot_or_panic(client), items);
}

// Gives text such as "item 5 (Sword) at location 12 (Cave) from Ann for Bob". Both sender and
// receiver must be set.
std::string fmt_located_item(const LocatedItem& item) {
    return fmt::format("item {} ({}) at location {} ({}) from {} for {}", item.item.id, item.item.name,
                       item.location.id, item.location.name, item.sender->alias, item.receiver->alias);
}

namespace {

// One result's handling; with `pool`, a long ReceivedItems message is only started.
std::optional<ClientEvent> dispatch(Client& client, ReceiveResult result, bool pool) {
    // A failed receive travels in the same queue as messages, so its error event keeps its place
    // among them.
    if (!result) return on_receive_error(client, std::move(result.error()));
    protocol::ServerMessage& message = *result;
    return std::visit(
        [&](auto&& m) -> std::optional<ClientEvent> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, protocol::RoomInfo> || std::is_same_v<M, protocol::ConnectionRefused> ||
                          std::is_same_v<M, protocol::Connected> || std::is_same_v<M, protocol::DataPackage>) {
                // Only the connection sequence asks for these.
                return event::Error{protocol_error(
                    ProtocolError::ResponseWithoutRequest{std::string(protocol::server_message_kind(message))})};
            } else if constexpr (std::is_same_v<M, protocol::ReceivedItems>) {
                return on_received_items(client, std::move(m), pool);
            } else if constexpr (std::is_same_v<M, protocol::LocationInfo>) {
                return on_location_info(client, std::move(m), pool);
            } else if constexpr (std::is_same_v<M, protocol::RoomUpdate>) {
                return on_room_update(client, std::move(m));
            } else if constexpr (std::is_same_v<M, protocol::PlainPrint>) {
                return event::Print{rich_text_from_string(std::move(m.text))};
            } else if constexpr (std::is_same_v<M, protocol::NetworkPrint>) {
                // Reached only through handle_server_message: events_from_held_back sends prints
                // to the pool before it calls dispatch. The event made here has no prepared log
                // line.
                auto text = render_print_json(std::move(m), client);
                if (!text) return event::Error{std::move(text.error())};
                return event::Print{std::move(*text)};
            } else if constexpr (std::is_same_v<M, protocol::Bounced>) {
                return on_bounced(client, std::move(m));
            } else if constexpr (std::is_same_v<M, protocol::InvalidPacket>) {
                return event::Error{Error(error::InvalidPacket{std::move(m.text)})};
            } else if constexpr (std::is_same_v<M, protocol::Retrieved>) {
                // Matched by order, as with scouts: the oldest pending get receives the next
                // Retrieved.
                if (client.pending_gets.empty())
                    return event::Error{protocol_error(ProtocolError::ResponseWithoutRequest{"Retrieved"})};
                auto sender = std::move(client.pending_gets.front());
                client.pending_gets.pop_front();
                sender.send(GetResult(std::move(m.keys)));
                return std::nullopt;
            } else {
                static_assert(std::is_same_v<M, protocol::SetReply>);
                return on_set_reply(client, std::move(m));
            }
        },
        message);
}

}  // namespace

// Handles one result entirely on the calling thread, whatever its length, so its effects are
// complete on return. It does not look at held_back or at work in progress.
std::optional<ClientEvent> handle_server_message(Client& client, ReceiveResult result) {
    return dispatch(client, std::move(result), false);
}

std::vector<ClientEvent> messages_to_events(Client& client, std::deque<ReceiveResult> results) {
    std::vector<ClientEvent> events;
    for (ReceiveResult& r : results)
        if (auto ev = handle_server_message(client, std::move(r))) events.push_back(std::move(*ev));
    return events;
}

// The new results join the back of the queue, behind any left from earlier calls, so the order of
// arrival is kept across frames.
std::vector<ClientEvent> messages_to_events_sliced(Client& client, std::deque<ReceiveResult> results) {
    for (ReceiveResult& r : results) client.held_back.push_back(std::move(r));
    return events_from_held_back(client);
}

// Works until the queue is empty or a pool job is unfinished. For two prints followed by a
// RoomUpdate, the first pass starts a job and returns if it is not done; a later call collects
// both print events and then handles the RoomUpdate.
std::vector<ClientEvent> events_from_held_back(Client& client) {
    std::vector<ClientEvent> events;
    for (;;) {
        if (client.items_in_progress) {
            auto done = continue_received_items(client);
            // The message is still being resolved. Returning keeps everything behind it queued,
            // while events gathered earlier in this call are delivered now.
            if (!done) return events;
            if (*done) events.push_back(std::move(**done));
            continue;
        }
        if (client.prints_in_progress) {
            auto got = client.prints_in_progress->try_recv();
            if (!got && got.error() == oneshot::RecvError::Empty) return events;
            client.prints_in_progress.reset();
            // A job that panicked was reported by the panic hook.
            if (!got) {
                // One error stands for the whole run of prints, since the job sends its events
                // only when all are rendered. The messages queued behind it are still handled.
                events.push_back(event::Error{Error(error::ConnectionInterrupted{})});
                continue;
            }
            for (ClientEvent& ev : *got) events.push_back(std::move(ev));
            continue;
        }
        if (client.held_back.empty()) return events;
        if (is_print(client.held_back.front())) {
            // The job may finish at once, so the loop goes round and asks for its result in the
            // same call.
            start_prints(client);
            continue;
        }
        ReceiveResult r = std::move(client.held_back.front());
        client.held_back.pop_front();
        if (auto ev = dispatch(client, std::move(r), true)) events.push_back(std::move(*ev));
    }
}

// Interned on the first call and kept for the life of the process; later calls return the same
// text without interning it again.
InternedText death_link_tag() {
    static const InternedText tag = intern(protocol::death_link_tag);
    return tag;
}

}  // namespace tessary_rs::client
