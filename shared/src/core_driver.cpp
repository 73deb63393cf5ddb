#include "shared/core_driver.hpp"
#include "ks_base/debug_text.hpp"
#include "shared/frame_trace.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "ks_logic/checks/sweep_clause.hpp"
#include "platform/os/thread.hpp"
#include "ks_base/log.hpp"
#include "shared/logging.hpp"
#include "ks_base/panic.hpp"
#include "shared/probes.hpp"
#include "tessary_rs/client/requests.hpp"

#ifndef KS_PUBLIC_ROOM_HOST
#define KS_PUBLIC_ROOM_HOST ""
#endif

namespace shared::core {

const std::string_view kPublicRoomHost = KS_PUBLIC_ROOM_HOST;

namespace {

namespace tc = tessary_rs::client;
namespace te = tessary_rs::error;

enum class Phase { Connecting, Connected, Disconnected };

Phase phase_of(const tc::ClientState& state) {
    if (state.connecting()) return Phase::Connecting;
    if (state.connected()) return Phase::Connected;
    return Phase::Disconnected;
}

tc::ConnectionSettings settings_of(const config::RawConfig& config) {
    return tc::ConnectionSettings{config.url, config.slot, config.password};
}

// What a connect or reconnect hands off the game's frame: the configuration file's save (written
// and synced) and the drop of the client it replaces (which waits for its reader thread). One
// thread runs them one at a time, in the order handed, so saves land in the order they were made
// and a client is dropped only after the save made with it. Lives for the process.
class DriverJobs {
public:
    static DriverJobs& instance() {
        static auto* jobs = new DriverJobs();  // a job may still run while statics are destroyed
        return *jobs;
    }

    // Started where the driver is built, off the frame: a frame never pays for the thread.
    void start() {
        std::lock_guard lock(mutex_);
        start_locked();
    }

    void run_off_frame(std::function<void()> job) {
        platform::os::JobThread* thread = nullptr;
        {
            std::lock_guard lock(mutex_);
            start_locked();
            thread = thread_.get();
        }
        // No thread could be started: the job runs here, as it would have without one.
        if (!thread) {
            ks_base::catch_at_entry("connection driver jobs", job);
            return;
        }
        thread->submit(std::move(job));
    }

    void drain() {
        platform::os::JobThread* thread = nullptr;
        {
            std::lock_guard lock(mutex_);
            thread = thread_.get();
        }
        if (thread) thread->drain();
    }

private:
    void start_locked() {
        if (started_) return;
        started_ = true;
        auto started = platform::os::JobThread::start(
            "ks-driver-jobs", [](std::function<void()>& job) { ks_base::catch_at_entry("connection driver jobs", job); });
        if (started) thread_ = std::move(*started);
    }

    std::mutex mutex_;
    bool started_ = false;
    std::unique_ptr<platform::os::JobThread> thread_;  // never destroyed, as the jobs object
};

std::atomic<int> g_saves_pending{0};
std::atomic<std::uint64_t> g_saves_started{0};

void run_on_driver_jobs(std::function<void()> job) { DriverJobs::instance().run_off_frame(std::move(job)); }

using SaveConfig = std::function<std::expected<void, ks_base::Error>(const config::RawConfig&)>;

// A save of the settings now in force. A failure is logged and changes nothing else: the
// connection goes on with the settings in memory.
void save_off_frame(ConnectionDriver& d, const SaveConfig& save_config) {
    g_saves_pending.fetch_add(1, std::memory_order_acq_rel);
    g_saves_started.fetch_add(1, std::memory_order_acq_rel);
    run_on_driver_jobs([save = save_config, config = d.config] {
        struct Done {
            ~Done() { g_saves_pending.fetch_sub(1, std::memory_order_acq_rel); }
        } done;
        if (!save) return;
        if (auto saved = save(config); !saved) ks_base::log::error(kLogTarget, "Failed to save config: {}", saved.error().chain());
    });
}

// Cut-away text this large is freed on the jobs thread: a print can carry tens of MiB, whose
// freeing alone takes milliseconds; smaller leftovers cost less to free than to hand over.
constexpr std::size_t kFreeOffFrameBytes = 64u << 10;

// Clips a line for the log; the text cut from a long one is let go off the frame.
void clip_for_log(tc::RichText& text) {
    std::vector<std::string> cut;
    if (!tc::clip_rich_text(text, cut)) return;
    std::size_t bytes = 0;
    for (const std::string& s : cut) bytes += s.capacity();
    if (bytes < kFreeOffFrameBytes) return;
    run_on_driver_jobs([held = std::make_shared<std::vector<std::string>>(std::move(cut))] { held->clear(); });
}

// The own world's locations in log lines name the bosses whose sweeps grant them.
std::string describe_own_location(std::string_view name, std::int64_t id, const boost::json::value& slot_data) {
    return ks_logic::sweep_clause::sweep_form_label(name, id, slot_data);
}

// A print's line in the log file, written by the worker that rendered it: a burst of prints then
// costs the frame no formatting and no log writes.
void write_print_line(std::string_view line) {
    if (ks_base::log::level_enabled(ks_base::log::Level::Info)) ks_base::log::info(kLogTarget, "[TYS] {}", line);
}

void reset_tag_state(ConnectionDriver& d) {
    d.sent_death_link = false;
    d.sent_trap_link = false;
    d.sent_region_sync = false;
    d.death_link_override.reset();
    d.tag_warning.reset();
    d.tag_warning_shown = false;
}

// The lines the full log let go are freed on the jobs thread, a batch at a time: a line holds a
// handful of blocks and shared player records, and a flood lets a thousand go in a second.
void free_dropped_lines(ConnectionDriver& d) {
    if (d.dropped_lines.empty()) return;
    run_on_driver_jobs([held = std::make_shared<std::vector<LogEntry>>(std::exchange(d.dropped_lines, {}))] {
        held->clear();
    });
    d.dropped_lines.reserve(kFreeDroppedLinesAt);
}

void append_now(ConnectionDriver& d, tc::RichText text) {
    if (d.log.size() >= kConnectionLogCapacity) {
        d.dropped_lines.push_back(std::move(d.log.front()));
        d.log.pop_front();
        if (d.dropped_lines.size() >= kFreeDroppedLinesAt) free_dropped_lines(d);
    }
    d.log.push_back(LogEntry{std::move(text), d.clock().now()});
    ++d.log_appended;
}

// Every entry is held to a few KiB: a peer's print or error text can be megabytes, and the log
// keeps a thousand of them. Lines written to the log file are cut before they are written.
void append_entry(ConnectionDriver& d, tc::RichText text) {
    tc::clip_rich_text(text);
    if (!d.waiting_lines.empty()) {
        d.waiting_lines.push_back(std::move(text));
        return;
    }
    append_now(d, std::move(text));
}

// A line of the pump: it waits for the frame's share (`append_waiting_lines`).
void queue_line(ConnectionDriver& d, tc::RichText text) {
    tc::clip_rich_text(text);
    d.waiting_lines.push_back(std::move(text));
}

void append_waiting_lines(ConnectionDriver& d) {
    for (std::size_t n = 0; n < kLogLinesPerFrame && !d.waiting_lines.empty(); ++n) {
        append_now(d, std::move(d.waiting_lines.front()));
        d.waiting_lines.pop_front();
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// `None`, or `Some("...")` with quotes, backslashes and control characters escaped.
std::string debug_optional(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(" + ks_base::debug_quoted(*text) + ")";
}

// The operating system's wording of one error number, as the socket layer reports it.
bool is_os_error(const te::Error& error, std::errc which) {
    const auto code = std::make_error_code(which);
    if (const auto* io = error.get_if<te::IoError>()) return io->code == which;
    if (const auto* ws = error.get_if<te::WebSocketError>()) {
        return ws->kind == te::WebSocketError::Kind::Io &&
               (ws->detail == code.message() || ws->detail == std::system_category().message(code.value()));
    }
    return false;
}

// A relayed command as views into the chat message: its argument is copied only when the
// command is queued (a peer's message can be megabytes, and most are dropped).
struct RelayedCommand {
    std::string_view word;  // the command without its "!"
    std::optional<std::string_view> argument;

    std::string command() const { return "!" + std::string(word); }
    QueuedCommand take() const {
        QueuedCommand out{command(), std::nullopt};
        if (argument) out.argument = std::string(*argument);
        return out;
    }
};

std::optional<RelayedCommand> find_relayed_command(std::string_view message, std::string_view slot_name) {
    if (slot_name.empty() || !message.starts_with('@')) return std::nullopt;
    message.remove_prefix(1);
    if (!message.starts_with(slot_name)) return std::nullopt;
    message.remove_prefix(slot_name.size());
    if (!message.starts_with(' ')) return std::nullopt;
    std::string_view rest = trim(message.substr(1));
    if (rest.empty()) return std::nullopt;
    if (auto space = rest.find(' '); space != std::string_view::npos) {
        return RelayedCommand{rest.substr(0, space), trim(rest.substr(space + 1))};
    }
    return RelayedCommand{rest, std::nullopt};
}

// The chat relay for one print. Only this player may run commands in their own game through
// chat: a command addressed to this slot by anyone else, or by the server, is not relayed.
void relay_chat(ConnectionDriver& d, const tc::RichText& print) {
    const auto* chat = std::get_if<tc::print::Chat>(&print.fields);
    const auto* server_chat = std::get_if<tc::print::ServerChat>(&print.fields);
    if (!chat && !server_chat) return;
    const std::string& message = chat ? chat->message : server_chat->message;
    auto found = find_relayed_command(message, d.config.slot);
    if (!found) return;

    if (server_chat) {
        ks_base::log::debug(kLogTarget, "chat-relay: dropped {} from server chat: only this slot may run commands",
                   found->command());
        return;
    }
    const tc::Client* own = d.connected_client();
    const bool from_self = own && chat->player && chat->player->team == own->team && chat->player->slot == own->slot;
    if (!from_self) {
        if (chat->player) {
            ks_base::log::debug(kLogTarget, "chat-relay: dropped {} from {} (team {}, slot {}): only this slot may run commands",
                       found->command(), chat->player->alias, chat->player->team, chat->player->slot);
        } else {
            ks_base::log::debug(kLogTarget, "chat-relay: dropped {} from an unknown sender: only this slot may run commands",
                       found->command());
        }
        return;
    }
    auto command = found->take();
    ks_base::log::info(kLogTarget, "chat-relay: queued command {} (arg {})", command.command, debug_optional(command.argument));
    d.commands.push_back(std::move(command));
}

// Walks the batch the last poll took, in order, handling at most `most_prints` of its prints; what
// is left waits in `unhandled` for the next call. The driver consumes Connected, Print and Error;
// every other event goes to the core tick's queue when the connection was up.
void handle_batch(ConnectionDriver& d, std::size_t most_prints) {
    Phase phase = static_cast<Phase>(d.unhandled_phase);
    std::vector<tc::ClientEvent> left;
    std::size_t prints = 0;
    while (!d.unhandled.empty()) {
        if (std::holds_alternative<tc::event::Print>(d.unhandled.front()) && prints == most_prints) break;
        tc::ClientEvent event = std::move(d.unhandled.front());
        d.unhandled.pop_front();
        if (std::holds_alternative<tc::event::Connected>(event)) {
            phase = Phase::Connected;
            ++d.connections;
            // A password moves out of the file only under an address whose server accepted it:
            // one saved at a mistyped address would be lost to the mended one.
            if (std::exchange(d.save_when_accepted, false)) save_off_frame(d, d.services.save_accepted);
        } else if (auto* print = std::get_if<tc::event::Print>(&event)) {
            ++prints;
            relay_chat(d, print->text);
            clip_for_log(print->text);
            if (!print->written && ks_base::log::level_enabled(ks_base::log::Level::Info)) {
                if (print->line) {
                    ks_base::log::info(kLogTarget, "[TYS] {}", *print->line);
                } else {
                    const tc::Client* live = d.connected_client();
                    ks_base::log::info(kLogTarget, "[TYS] {}",
                              live ? tc::rich_text_line(*live, print->text, describe_own_location)
                                   : tc::to_string(print->text));
                }
            }
            queue_line(d, std::move(print->text));
        } else if (auto* failure = std::get_if<tc::event::Error>(&event)) {
            if (!te::is_fatal(failure->error)) {
                tc::RichText line = tc::rich_text_from_string(te::to_string(failure->error));
                clip_for_log(line);
                if (ks_base::log::level_enabled(ks_base::log::Level::Info)) ks_base::log::info(kLogTarget, "[TYC] {}", tc::to_string(line));
                queue_line(d, std::move(line));
                continue;
            }
            // The event only marks the end; the error itself stays with the disconnected client.
            const te::Error ended_by_client{te::ClientDisconnected{}};
            const te::Error* shown = nullptr;
            if (d.client) shown = d.client->disconnected() ? d.client->disconnected() : &ended_by_client;
            tc::RichText line = explain_connection_end(shown, phase == Phase::Connected);
            tc::clip_rich_text(line);
            ks_base::log::write_held_back();
            ks_base::log::info(kLogTarget, "[TYC] {}", tc::to_string(line));
            queue_line(d, std::move(line));
            d.events.clear();
        } else {
            left.push_back(std::move(event));
        }
    }
    d.unhandled_phase = static_cast<int>(phase);
    if (phase == Phase::Connected) {
        std::move(left.begin(), left.end(), std::back_inserter(d.events));
    }
}

// Replaces the client with `fresh`; the old one is dropped off the frame. What the old client has
// received is handled first, in order, while it is still the driver's client: the rest of its last
// poll's batch is walked to its end (a batch holds at most one run of rendered prints, whose lines
// then wait for their frames as any others do), and the events waiting for the core tick are
// handed to the session now. Nothing of the old connection waits for the new one: its ticks, of
// another slot or room perhaps, would take the old events for their own.
void replace_client(ConnectionDriver& d, std::optional<tc::ClientState> fresh) {
    if (d.client) handle_batch(d, std::numeric_limits<std::size_t>::max());
    d.unhandled.clear();
    if (!d.events.empty() && !d.fatal_error && d.handle_events_before_replace) d.handle_events_before_replace(d);
    d.events.clear();
    auto old = std::make_shared<std::optional<tc::ClientState>>(std::exchange(d.client, std::move(fresh)));
    if (!old->has_value()) return;
    run_on_driver_jobs([old] { old->reset(); });
}

void reconcile_tags(Session& session, ConnectionDriver& d) {
    const std::optional<SeedTags> seed = session.seed_tags();
    std::optional<bool> want_death_link = d.death_link_override;
    if (!want_death_link && seed) want_death_link = seed->death_link;
    std::optional<bool> want_trap_link = seed ? std::optional(seed->trap_link) : std::nullopt;
    std::optional<bool> want_region_sync = seed ? std::optional(seed->region_sync) : std::nullopt;

    auto differs = [](std::optional<bool> want, bool sent) { return want && *want != sent; };
    if (!differs(want_death_link, d.sent_death_link) && !differs(want_trap_link, d.sent_trap_link) &&
        !differs(want_region_sync, d.sent_region_sync)) {
        return;
    }
    const bool death_link = want_death_link.value_or(d.sent_death_link);
    const bool trap_link = want_trap_link.value_or(d.sent_trap_link);
    const bool region_sync = want_region_sync.value_or(d.sent_region_sync);

    std::vector<tessary_rs::InternedText> tags;
    if (death_link) tags.push_back(tessary_rs::intern("DeathLink"));
    if (trap_link) tags.push_back(tessary_rs::intern("TrapLink"));
    if (region_sync) tags.push_back(tessary_rs::intern("RegionSync"));

    auto sent = tc::update_tags(*d.connected_client(), tags);
    if (sent) {
        d.sent_death_link = death_link;
        d.sent_trap_link = trap_link;
        d.sent_region_sync = region_sync;
        d.tag_warning_shown = false;
        ks_base::log::info(kLogTarget, "connection tags reconciled (DeathLink={}, TrapLink={}, RegionSync={})", death_link,
                  trap_link, region_sync);
        return;
    }
    std::string text =
        fmt::format("connection tags could not reach the server ({}) -- retrying", te::to_string(sent.error()));
    ks_base::log::warn(kLogTarget, "{} next tick", text);
    if (!d.tag_warning_shown) {
        d.tag_warning = std::move(text);
        d.tag_warning_shown = true;
    }
}

}  // namespace

DriverServices DriverServices::production() {
    DriverServices s;
    s.clock = &ks_base::system_clock();
    s.load_config = [] { return config::load_beside_dll(); };
    s.save_config = [](const config::RawConfig& c) { return config::save_address_beside_dll(c); };
    s.save_accepted = [](const config::RawConfig& c) { return config::save_beside_dll(c); };
    s.start_connection = [](std::optional<tessary_rs::InternedText> game, const tc::ConnectionSettings& settings) {
        return tc::connect(game, settings);
    };
    return s;
}

ConnectionDriver::ConnectionDriver(tessary_rs::InternedText game_name, config::RawConfig loaded, DriverServices svc)
    : config(std::move(loaded)), game(game_name), services(std::move(svc)) {
    if (!services.clock) services.clock = &ks_base::system_clock();
    DriverJobs::instance().start();
    tc::set_log_line_describer(&describe_own_location);
    tc::set_print_line_writer(&write_print_line);
    dropped_lines.reserve(kFreeDroppedLinesAt);
    if (auto problem = file_logging_problem()) log_string(*this, fmt::format("No log file this session: {}", *problem));
    report_unusable_address(*this, config.url, "tyconfig.json: ");
    client = services.start_connection(game, settings_of(config));
}

std::expected<ConnectionDriver, ks_base::Error> connect_from_config(std::string_view game, DriverServices services) {
    auto loaded = services.load_config();
    if (!loaded) return std::unexpected(loaded.error());
    probes::set_from_config(loaded->probes);
    return ConnectionDriver(tessary_rs::intern(game), std::move(*loaded), std::move(services));
}

std::expected<void, ks_base::Error> connect(ConnectionDriver& d, std::string_view url, std::string_view slot,
                                            std::optional<std::string> password) {
    if (report_unusable_address(d, url)) return std::unexpected(unusable_address_error(url));
    // Repeats counted so far belong before the change: a refusal counted under the old settings
    // must not read as one of the new connection.
    ks_base::log::write_held_back();
    if (!d.client || d.client->disconnected()) log_str(d, "Connecting...");
    d.config.url = std::string(url);
    d.config.slot = std::string(slot);
    d.config.password = std::move(password);
    d.save_when_accepted = true;
    save_off_frame(d, d.services.save_config);
    auto started = d.services.start_connection(d.game, settings_of(d.config));
    const bool none = !started.has_value();
    replace_client(d, std::move(started));
    reset_tag_state(d);
    if (none) return std::unexpected(ks_base::Error(fmt::format("no connection could be started to {} as {}",
                                                              ks_base::debug_quoted(url), ks_base::debug_quoted(slot))));
    return {};
}

ks_base::Error unusable_address_error(std::string_view url) {
    const auto why = ks_base::config::unusable_address(url);
    return ks_base::Error(fmt::format("server address {} is unusable: {}", ks_base::debug_quoted(url),
                                      why ? *why : std::string_view("unknown")));
}

bool config_save_pending() { return g_saves_pending.load(std::memory_order_acquire) > 0; }

std::uint64_t config_saves_started() { return g_saves_started.load(std::memory_order_acquire); }

void wait_for_driver_jobs() { DriverJobs::instance().drain(); }

void run_off_frame(std::function<void()> job) { run_on_driver_jobs(std::move(job)); }

bool report_unusable_address(ConnectionDriver& d, std::string_view url, std::string_view context) {
    if (trim(url).empty()) return false;
    const auto why = ks_base::config::unusable_address(url);
    if (!why) return false;
    std::string instead = "not connecting";
    if (d.client && d.client->connected()) {
        instead = fmt::format("the connection to {} stays", ks_base::debug_quoted(d.config.url));
    } else if (d.client && d.client->connecting()) {
        instead = fmt::format("the connection attempt to {} goes on", ks_base::debug_quoted(d.config.url));
    }
    log_string(d, fmt::format("{}server address {} is unusable: {} -- {}", context, ks_base::debug_quoted(url), *why, instead));
    return true;
}

void log_rich(ConnectionDriver& d, tc::RichText text) {
    clip_for_log(text);
    if (ks_base::log::level_enabled(ks_base::log::Level::Info)) ks_base::log::info(kLogTarget, "[TYC] {}", tc::to_string(text));
    append_entry(d, std::move(text));
}

void log_string(ConnectionDriver& d, std::string text) { log_rich(d, tc::rich_text_from_string(std::move(text))); }

void log_str(ConnectionDriver& d, std::string_view text) { log_rich(d, tc::rich_text_from_str(text)); }

std::optional<QueuedCommand> parse_relayed_command(std::string_view message, std::string_view slot_name) {
    auto found = find_relayed_command(message, slot_name);
    if (!found) return std::nullopt;
    return found->take();
}

tc::RichText explain_connection_end(const te::Error* error, bool was_connected, std::string_view room_host) {
    tc::RichText line;
    auto red = [](std::string text) { return tc::part::Color{std::move(text), tessary_rs::protocol::TextColor::Red}; };
    if (error && is_os_error(*error, std::errc::connection_refused)) {
        line.parts.emplace_back(red("Connection refused. "));
        const std::string where = room_host.empty() ? std::string("a hosting site") : std::string(room_host);
        line.parts.emplace_back(tc::part::Plain{fmt::format(
            "The host answered but nothing is listening on that port. Check the port number, and if the room is "
            "on {} open its page -- a room parked after a few hours idle resumes when the page is loaded. The "
            "address itself resolved, so the host name is not the problem.",
            where)});
        return line;
    }
    if (error && is_os_error(*error, std::errc::timed_out)) {
        line.parts.emplace_back(red("Connection timed out. "));
        line.parts.emplace_back(tc::part::Plain{
            "The packets went nowhere -- nothing answered on that port. This is almost always something on this "
            "machine blocking the game: an outbound firewall rule on the game's executable, antivirus network "
            "protection, or a VPN with split tunnelling. The address resolved and the slot details were never "
            "sent, so the URL, slot name and password are NOT the cause. Worth trying: the standalone Tessary "
            "text client from this same machine -- if that connects and this does not, it is the game process "
            "being blocked."});
        return line;
    }
    line.parts.emplace_back(red(was_connected ? "Connection failed: " : "Disconnected: "));
    line.parts.emplace_back(tc::part::Plain{error ? te::to_string(*error) : std::string()});
    return line;
}

std::size_t pump_client_events(ConnectionDriver& d) {
    struct Append {
        ConnectionDriver& d;
        ~Append() {
            frame_trace::mark("poll's batch let go");
            append_waiting_lines(d);
            frame_trace::mark("waiting lines appended");
        }
    } append{d};
    if (!d.client) return 0;
    // A backlog of lines holds the client's events back too: they come after those lines.
    if (d.waiting_lines.size() >= kLinesWaitingMost) return 0;
    // A poll's batch can carry hundreds of prints (a release in a big room), each costing the
    // frame its handling: a frame handles a log's share of them, and the rest of the batch waits,
    // in order, for the next frames before the client is polled again.
    std::size_t polled = 0;
    if (d.unhandled.empty()) {
        d.unhandled_phase = static_cast<int>(phase_of(*d.client));
        std::vector<tc::ClientEvent> batch = tc::update(*d.client);
        polled = batch.size();
        std::move(batch.begin(), batch.end(), std::back_inserter(d.unhandled));
    }
    frame_trace::mark("client poll");
    handle_batch(d, kLogLinesPerFrame);
    frame_trace::mark("events sorted, prints logged");
    return polled;
}

void update(Session& session, bool not_in_world) {
    ConnectionDriver* driver = session.connection_driver();
    if (!driver) ks_base::panic("the connection driver's update ran for a session without a driver");
    ConnectionDriver& d = *driver;

    const std::size_t polled = pump_client_events(d);
    d.last_polled = polled;
    frame_trace::mark("connection poll");
    frame_trace::count("events polled", polled);
    if (d.fatal_error) {
        // A halted driver's tick never runs again: nothing would ever take these.
        d.events.clear();
        return;
    }
    session.watch_config();
    frame_trace::mark("configuration watch");
    if (!d.connected()) return;

    reconcile_tags(session, d);

    std::vector<QueuedCommand> queued = std::exchange(d.commands, {});
    for (const QueuedCommand& c : queued) {
        std::optional<std::string_view> argument;
        if (c.argument) argument = *c.argument;
        if (!session.handle_command(c.command, argument)) {
            log_string(d, fmt::format("chat-relay: unknown command {}", c.command));
        }
    }

    const ks_base::Clock::Monotonic now = d.clock().now();
    if (not_in_world) {
        d.in_world_since.reset();
    } else {
        if (!d.in_world_since) d.in_world_since = now;
        if (now - *d.in_world_since < kWorldEntryHold) {
            // A configuration of another randomizer version halts the core once the hold is over.
            if (!d.config.client_version || *d.config.client_version == CONTRACT_VERSION) session.world_entry_hold_frame();
            return;
        }
    }

    if (d.config.client_version && *d.config.client_version != CONTRACT_VERSION) {
        d.fatal_error = ks_base::Error(fmt::format(
            "Your tyconfig.json was generated using static randomizer v{}, but this client is v{}. Re-run the "
            "static randomizer with the current version.",
            *d.config.client_version, CONTRACT_VERSION));
        return;
    }
    if (polled >= kTickWaitsAfterEvents && !d.tick_waited) {
        d.tick_waited = true;
        return;
    }
    d.tick_waited = false;
    frame_trace::mark("tags, commands and the world-entry hold");
    session.core_tick();
}

}  // namespace shared::core

namespace tessary_rs::client {

void reconnect(shared::core::ConnectionDriver& d) {
    if (shared::core::report_unusable_address(d, d.config.url)) return;
    ks_base::log::write_held_back();
    if (!d.client || d.client->disconnected()) shared::core::log_str(d, "Reconnecting...");
    shared::core::replace_client(
        d, d.services.start_connection(d.game, ConnectionSettings{d.config.url, d.config.slot, d.config.password}));
    shared::core::reset_tag_state(d);
}

ConnectionOptions clone_connection_options(const shared::core::ConnectionDriver& d) {
    return ConnectionOptions{d.config.url, d.config.slot, d.config.password};
}

}  // namespace tessary_rs::client
