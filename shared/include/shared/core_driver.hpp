#pragma once
// The connection driver: the one owner of the protocol client inside the session. Once per frame
// the host's task thread pumps it (`update`): what the client reports becomes lines of the
// connection log, chat commands this player addressed to their own slot are queued and run, the
// connection tags follow the seed's options, and then the core tick gets its turn. The overlay
// uses the same driver under the same lock to connect, read the log and pick the DeathLink tag.
//
// Log target: "shared::core" (the log's lines are mirrored there as "[TYC] ..." and "[TYS] ...").

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_base/clock.hpp"
#include "shared/config.hpp"
#include "shared/core.hpp"
#include "ks_base/error.hpp"
#include "tessary_rs/client/client.hpp"
#include "tessary_rs/client/connection_sequence.hpp"
#include "tessary_rs/client/events.hpp"
#include "tessary_rs/client/rich_text.hpp"
#include "tessary_rs/interned_text.hpp"

namespace shared::core {

inline constexpr std::string_view kLogTarget = "shared::core";

// The static-randomizer version this client was built for; a configuration file that names
// another one halts the core.
inline constexpr std::string_view CONTRACT_VERSION = "1.0.0";

// The connection log never holds more lines than this.
inline constexpr std::size_t kConnectionLogCapacity = 1000;

// A frame's pump appends at most this many lines to the connection log (and so to the log window
// that draws it, and to the console's output there); the rest wait for the next frames, in order.
// A server's burst of prints then costs each frame, and each overlay frame that lays the new
// lines out, a bounded share.
inline constexpr std::size_t kLogLinesPerFrame = 32;

// While this many lines wait, the pump takes nothing more from the client: what the server sends
// meanwhile waits in the connection, whose read-ahead budget holds the server back.
inline constexpr std::size_t kLinesWaitingMost = 1024;

// Lines the full log lets go are gathered and freed off the frame this many at a time.
inline constexpr std::size_t kFreeDroppedLinesAt = 256;

// The core tick waits this long after the player character enters the world.
inline constexpr std::chrono::seconds kWorldEntryHold{10};

// The host name of the public room-hosting site that the "connection refused" explanation and the
// connection form's hint name: a build setting (`KS_PUBLIC_ROOM_HOST`); empty when the build names
// none, and then the texts leave the host out.
extern const std::string_view kPublicRoomHost;

struct LogEntry {
    tessary_rs::client::RichText text;
    ks_base::Clock::Monotonic appended_at;
};

// Oldest line first.
using ConnectionLog = std::deque<LogEntry>;

// A chat command waiting for `update`.
struct QueuedCommand {
    std::string command;  // begins with "!"
    std::optional<std::string> argument;
    friend bool operator==(const QueuedCommand&, const QueuedCommand&) = default;
};

// How the driver reaches the world outside: the clock, the configuration file and new
// connections. `production()` gives the real ones; tests put a fake clock, a scratch folder and
// their own connector in their place.
struct DriverServices {
    const ks_base::Clock* clock = nullptr;
    std::function<std::expected<config::RawConfig, ks_base::Error>()> load_config;
    // The save of a connect (the url and slot; the password stays where the player wrote it).
    std::function<std::expected<void, ks_base::Error>(const config::RawConfig&)> save_config;
    // The save of a connection the server accepted: the password moves into the credential store
    // and out of the file.
    std::function<std::expected<void, ks_base::Error>(const config::RawConfig&)> save_accepted;
    // A new Connecting client, or nothing when the url or slot cannot be used.
    std::function<std::optional<tessary_rs::client::ClientState>(std::optional<tessary_rs::InternedText> game,
                                                                 const tessary_rs::client::ConnectionSettings&)>
        start_connection;

    static DriverServices production();
};

class ConnectionDriver {
public:
    // Starts the first connection from `config` at once, without a log line.
    ConnectionDriver(tessary_rs::InternedText game, config::RawConfig config, DriverServices services);

    ConnectionDriver(ConnectionDriver&&) noexcept = default;
    ConnectionDriver& operator=(ConnectionDriver&&) noexcept = default;

    // Whether the client exists and is connected.
    bool connected() const { return client && client->connected() != nullptr; }
    tessary_rs::client::Client* connected_client() { return client ? client->connected() : nullptr; }
    const ks_base::Clock& clock() const { return *services.clock; }

    std::optional<tessary_rs::client::ClientState> client;
    config::RawConfig config;
    ConnectionLog log;
    // Lines ever appended to the log: a reader that remembers this count finds the lines added
    // since, also after the log has dropped its oldest.
    std::uint64_t log_appended = 0;
    // Lines waiting for their frame (at most kLogLinesPerFrame a pump), oldest first. While any
    // wait, every new line goes behind them.
    std::deque<tessary_rs::client::RichText> waiting_lines;
    // Lines the full log let go, waiting to be freed off the frame.
    std::vector<LogEntry> dropped_lines;
    // Events waiting for the core tick, in arrival order.
    std::vector<tessary_rs::client::ClientEvent> events;
    // The rest of the last poll's batch, oldest first, handled on the next frames: a frame handles
    // at most kLogLinesPerFrame prints, and the client is polled again only once the batch is
    // through (a replace of the client walks it to its end first). With the client's phase as the
    // batch's handling left it.
    std::deque<tessary_rs::client::ClientEvent> unhandled;
    int unhandled_phase = 0;
    // The session's handling of `events` when the connection they came from is replaced (a
    // connect or a reconnect): the core takes them then, under the connection and seed that
    // received them. What it leaves is dropped with that connection; the next one's ticks never
    // see an event of the old one. None: a driver without a session drops them.
    std::function<void(ConnectionDriver&)> handle_events_before_replace;
    std::vector<QueuedCommand> commands;
    // The first failed tag update of a failure streak, for the overlay to take.
    std::optional<std::string> tag_warning;
    std::optional<ks_base::Clock::Monotonic> in_world_since;
    // Set by a frame whose poll took a long batch and left the core tick to the next frame.
    bool tick_waited = false;
    // How many events this frame's poll took from the client (prints among them, whose lines may
    // reach the log frames later).
    std::size_t last_polled = 0;
    // Connections made so far: each one that reaches Connected adds one, so that state tied to a
    // connection can tell a new one from the one it last saw.
    std::uint64_t connections = 0;
    tessary_rs::InternedText game;
    // Once set, `update` only pumps; never cleared.
    std::optional<ks_base::Error> fatal_error;
    bool sent_death_link = false;
    bool sent_trap_link = false;
    bool sent_region_sync = false;
    bool tag_warning_shown = false;
    // The overlay's DeathLink choice for this connection; none follows the seed.
    std::optional<bool> death_link_override;
    // Set by a connect: the first connection the server accepts with these settings saves them
    // with their password (`DriverServices::save_accepted`).
    bool save_when_accepted = false;

    DriverServices services;
};

// Loads the configuration file, applies its probe switches and starts the first connection.
// Fails with the loader's error, building nothing.
std::expected<ConnectionDriver, ks_base::Error> connect_from_config(std::string_view game,
                                                           DriverServices services = DriverServices::production());

// The connection form's and the hot reload's connect: keeps the new url, slot and password and
// starts over with them. An unusable url is refused with a line that says why; the client and
// the settings stay as they were. The configuration is saved, and the client it replaces dropped, off the
// game's frame, in the order of the calls; a failed save is logged ("Failed to save config: ...")
// and the connection goes on with the settings in memory. The password is saved (moved into the
// credential store) only once a server accepts a connection made with it. What the replaced client
// received is handled before it goes, in order (`handle_events_before_replace`). Fails when no
// connection could be started (the unusable address, or no slot name), saying why.
std::expected<void, ks_base::Error> connect(ConnectionDriver& driver, std::string_view url, std::string_view slot,
                                            std::optional<std::string> password);

// Why `url` cannot be used for connecting, as a connect that refuses it says.
ks_base::Error unusable_address_error(std::string_view url);

// Whether a save that a connect handed off the frame has not finished yet (the configuration
// watch leaves the file alone meanwhile: it is the client's own write).
bool config_save_pending();

// How many saves of the configuration have been started in this process.
std::uint64_t config_saves_started();

// Waits until every save and drop handed off the frame so far has run.
void wait_for_driver_jobs();

// Runs `job` on the driver's jobs thread, after every job handed before it: file writes and other
// work a frame must not wait for.
void run_off_frame(std::function<void()> job);

// When `url` is not blank and cannot be used for connecting, says so in the connection log (the
// client window and the log file): which address, why, and what happens instead ("not
// connecting", or the connection in progress is kept). `context` goes in front of the line.
// True when the address was unusable.
bool report_unusable_address(ConnectionDriver& driver, std::string_view url, std::string_view context = {});

// One line appended to the connection log (and written to the log file at info level); behind the
// lines still waiting for their frame, when there are any.
void log_rich(ConnectionDriver& driver, tessary_rs::client::RichText text);
void log_string(ConnectionDriver& driver, std::string text);
void log_str(ConnectionDriver& driver, std::string_view text);

// The per-frame entry, with the session locked. `not_in_world`: no player character in the world.
void update(Session& session, bool not_in_world);

// Step one of `update`: polls the client once and sorts what it reports, then appends up to
// kLogLinesPerFrame waiting lines to the log. Returns the number of events the poll took.
std::size_t pump_client_events(ConnectionDriver& driver);

// A poll that takes this many events or more leaves the core tick to the next frame (never two
// frames in a row): the messages of a batch of checks and the tick that hands out what they
// brought would each cost a frame about as much as the rest of it.
inline constexpr std::size_t kTickWaitsAfterEvents = 8;

// The chat relay's reading of a chat message: the command addressed to `slot_name` by a message
// "@<slot_name> <command> [argument]", or nothing.
std::optional<QueuedCommand> parse_relayed_command(std::string_view message, std::string_view slot_name);

// The two-part line that explains why a connection ended. `was_connected`: the client was
// connected when the poll began (or connected in the same batch).
// `room_host`: the public room-hosting site's host name, or empty for none.
tessary_rs::client::RichText explain_connection_end(const tessary_rs::error::Error* error, bool was_connected,
                                                    std::string_view room_host = kPublicRoomHost);

}  // namespace shared::core

namespace tessary_rs::client {

// Starts the same connection again from the driver's saved settings ("Reconnecting..." first when
// there was no live attempt), dropping the old client (once what it received is handled, as
// `shared::core::connect` does) and resetting the tag state. When the saved address is unusable,
// only says why.
void reconnect(shared::core::ConnectionDriver& driver);

// The saved connection settings, for the slot-data application.
ConnectionOptions clone_connection_options(const shared::core::ConnectionDriver& driver);

}  // namespace tessary_rs::client
