/*
 * Carries a respec from a request to a closed and checked menu. A call of run() notes which
 * character is present, passes a waiting request through check_request(), and turns what the host
 * shows into an Observation that moves the watch in watch_step(); on_event() then reports the step
 * and compares the stats from before and after. The working state is per thread, so run() has to
 * stay on one thread to follow a request to its end. The result is published through the
 * RespecHold and RespecActive atomics and a single notice kept under a mutex.
 */
#include "kestrune_tessary/progression/respec.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <vector>

#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::respec {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::respec";
namespace mem = platform::host::memory;

// Where the host keeps what the respec reads.
constexpr std::uintptr_t kPlayerInstanceKey = 0x08;  // two u32 words
constexpr std::uintptr_t kPlayerRiding = 0x6F0;      // two u8 flags
constexpr std::uintptr_t kGameManTravel = 0xA98;     // u8
constexpr std::uintptr_t kSessionWordA = 0x0C;       // u32
constexpr std::uintptr_t kSessionWordB = 0x10;       // u32
constexpr std::uintptr_t kStatsAttributes = 0x3C;    // eight i32
constexpr std::uintptr_t kStatsLevel = 0x68;         // i32
constexpr std::uintptr_t kStatsClass = 0xBF;         // u8

constexpr std::int32_t kRebirthCommand = 113;
constexpr std::uint64_t kQuietMs = 1999;
// Tested with > where kCleanupWaitMs is tested with >=, so both waits end at 5000 ms elapsed.
constexpr std::uint64_t kOpenWaitMs = 4999;
constexpr std::uint64_t kCleanupWaitMs = 5000;
constexpr std::uint64_t kCooldownMs = 1999;

// Gives 0 both for a singleton that is not found and for an implausible pointer, so callers have
// one value to test before they add an offset.
std::uintptr_t singleton(std::string_view class_name) {
    auto found = platform::host::current().find_singleton(class_name);
    if (!found || !mem::plausible_pointer(*found)) return 0;
    return *found;
}

// Equality covers all three fields: the same key at a new address counts as a change, while two
// absent identities are equal.
struct Identity {
    bool present = false;
    std::uint64_t key = 0;
    std::uintptr_t address = 0;
    bool operator==(const Identity&) const = default;
};

Identity read_identity() {
    const std::uintptr_t player = game::main_player();
    if (player == 0) return {};
    return {true, mem::read<std::uint64_t>(player + kPlayerInstanceKey), player};
}

// Empty when GameMan cannot be found. Callers read that differently: check_request() refuses,
// run() restarts the quiet time, and observe() takes it as not travelling.
std::optional<bool> travelling() {
    const std::uintptr_t game_man = singleton("GameMan");
    if (game_man == 0) return std::nullopt;
    return mem::read<std::uint8_t>(game_man + kGameManTravel) != 0;
}

struct RespecState {
    std::optional<std::chrono::steady_clock::time_point> clock_base;
    Identity seen;
    std::uint64_t seen_since_ms = 0;
    RespecWatch watch;
    std::unique_ptr<platform::host::EsdEnvironment> env;
    std::optional<Stats> before;
    Identity at_request;
    // Latched by observe() and cleared only when the next request is taken, so returning to the
    // same character does not resume an interrupted respec.
    bool world_changed = false;
};

thread_local RespecState t_state;

std::mutex g_notice_mutex;
std::optional<std::string> g_notice;

// Milliseconds since the first call on this thread. A clock that falls behind the base moves the
// base, and counting starts again from 0.
std::uint64_t now_ms(RespecState& s) {
    const auto now = platform::host::current().clock().now();
    if (!s.clock_base || now < *s.clock_base) s.clock_base = now;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.clock_base).count());
}

bool callback_pending(const platform::host::EsdEnvironment& env) {
    const auto words = env.pending_callback();
    return words[0] != 0 || words[1] != 0;
}

// Returns the reason for refusing, or nothing when the respec may go ahead. The plain memory reads
// come first; the environment is created and queried only once they have all passed.
std::optional<std::string> check_request(RespecState& s, std::uint64_t now) {
    if (s.watch.state == WatchState::Closed) return "Respec just finished; try again in a moment.";
    // Only Failed gets this far, because take_request() has already turned away the states with a
    // live menu.
    if (s.watch.state != WatchState::Idle) return "Respec is unavailable after an interrupted menu; restart the game.";
    if (game::main_player() == 0) return "Load a character before respeccing.";
    const std::uintptr_t player = game::main_player();
    if (player == 0) return "Player unavailable.";
    const auto hp = game::GameAccess().player_hp();
    if (!hp || *hp < 1) return "Wait until you are alive before respeccing.";
    if (mem::read<std::uint8_t>(player + kPlayerRiding) != 0 || mem::read<std::uint8_t>(player + kPlayerRiding + 1) != 0) {
        return "Dismount before respeccing.";
    }
    const auto travel = travelling();
    if (!travel) return "Game state unavailable.";
    if (*travel) return "Wait until travel has finished.";
    const std::uintptr_t session = singleton("CSSessionManager");
    if (session == 0) return "Session state unavailable.";
    if (mem::read<std::uint32_t>(session + kSessionWordA) != 0 || mem::read<std::uint32_t>(session + kSessionWordB) != 0) {
        return "Respec is unavailable during game multiplayer.";
    }
    // A word that cannot be read counts as 1, so the request is refused rather than let through.
    if (game::game_data_word_cc().value_or(1) != 0) return "Respec is unavailable during a boss fight.";
    if (!deadline_passed()) return "Finish the current conversation, then try again.";
    const Identity current = read_identity();
    // run() refreshes s.seen before it takes a request, so this mostly tests the time: 1999 ms
    // after the last change is refused, 2000 ms is accepted.
    if (!current.present || current != s.seen || now - s.seen_since_ms <= kQuietMs) {
        return "Wait for the character to finish loading, then try again.";
    }

    // The environment outlives characters; it is bound to the one standing here now.
    if (!s.env) {
        // Made on the first request that gets this far and then kept. A failed creation leaves env
        // empty, so the next request tries again.
        auto created = platform::host::current().create_esd_environment(-1, 1000);
        if (!created) return created.error().message;
        s.env = std::move(*created);
    }
    s.env->bind(player);
    // One open menu is enough to refuse, and so is a query that fails or gives an unexpected
    // result.
    for (const std::int32_t menu : {11, 12, 13, 23, 25, 26, 30, 31, 36, 63}) {
        const auto open = guard_menu_query(*s.env, 25, {menu});
        if (!open) return open.error();
        if (*open) return "Close the current game menu before respeccing.";
    }
    const auto enemies = guard_menu_query(*s.env, 0, {0});
    if (!enemies) return enemies.error();
    if (*enemies) return "Move away from enemies before respeccing.";
    return std::nullopt;
}

void take_request(RespecState& s, std::uint64_t now) {
    if (s.watch.state != WatchState::Idle && s.watch.state != WatchState::Closed &&
        s.watch.state != WatchState::Failed) {
        // The menu of this respec is still live; the request means nothing new.
        ks_base::log::debug(kTarget, "respec: request ignored while the menu is under way");
        return;
    }
    if (auto refusal = check_request(s, now)) return log_status(std::move(*refusal));
    auto stats = read_player_stats();
    if (!stats) return log_status("Player stats unavailable.");
    // Both snapshots must be taken before the command runs: on_event() compares the final stats
    // with this one, and observe() compares the character with at_request.
    s.before = stats;
    s.at_request = read_identity();
    s.world_changed = false;
    ks_base::log::info(kTarget, "respec: requesting command 113; before={}", debug_form(*stats));
    // Raised before the command so that the hold is already in place when the menu starts. If the
    // command fails, the watch stays Idle and run() lowers the hold again at the end of the same
    // call.
    RespecHold.store(true, std::memory_order_release);
    if (auto ran = s.env->command(kRebirthCommand); !ran) return log_status(ran.error().message);
    // The time stored here starts the wait for the menu to open.
    if (s.watch.state == WatchState::Idle) s.watch = {WatchState::Requested, false, now};
}

Observation observe(RespecState& s) {
    const Identity current = read_identity();
    const auto hp = game::GameAccess().player_hp();
    // Death, travel, or a missing or different character each end the respec. An unreadable hp
    // counts as death.
    if (!current.present || current != s.at_request || travelling().value_or(false) || !hp || *hp < 1) {
        s.world_changed = true;
    }
    if (s.world_changed || !s.env) return Observation::WorldChanged;
    // A failed watch no longer asks about the menu; only the callback words decide whether effects
    // stay held.
    if (s.watch.state == WatchState::Failed) {
        return callback_pending(*s.env) ? Observation::ClosedPending : Observation::ClosedClean;
    }
    const std::array<std::int32_t, 2> args{19, 0};
    const auto open = s.env->query(59, args);
    // A failed query must not pass for a clean close, which would retire the respec, so it is
    // reported as still pending.
    if (!open) return Observation::ClosedPending;
    if (*open != 0) return Observation::Open;
    return callback_pending(*s.env) ? Observation::ClosedPending : Observation::ClosedClean;
}

void on_event(RespecState& s, WatchEvent event) {
    switch (event) {
        case WatchEvent::Opened:
            ks_base::log::info(kTarget, "respec: native menu observed open");
            return;
        case WatchEvent::Retired: {
            const auto after = read_player_stats();
            ks_base::log::info(kTarget, "respec: native menu retired; before={}; after={}", debug_form(s.before),
                              debug_form(after));
            if (!s.before || !after) return log_status("Respec menu closed; stat read-back unavailable.");
            // Summed in 64 bits, so eight 32-bit attributes cannot overflow the total.
            const auto total = [](const Stats& st) {
                return std::accumulate(st.attributes.begin(), st.attributes.end(), std::int64_t{0});
            };
            // Single attributes may differ, since a respec moves points between them: 10 and 20
            // turned into 15 and 15 still total 30. Class, level and total must stay the same.
            if (s.before->character_class == after->character_class && s.before->level == after->level &&
                total(*s.before) == total(*after)) {
                return log_status("Respec menu closed; level and attribute total verified.");
            }
            // watch_step() has already set Closed. Replacing it with Failed skips the cooldown
            // back to Idle, so later requests are refused.
            s.watch.state = WatchState::Failed;
            s.watch.held = false;
            return log_status("Respec stat verification failed. Stop testing and inspect the respec log.");
        }
        case WatchEvent::OpenNotConfirmed:
            return log_status("Respec opening could not be confirmed. Restart the game before retrying.");
        case WatchEvent::CleanupNotConfirmed:
            return log_status(
                "Respec callback cleanup could not be confirmed. Restart the game before retrying; TY effects remain "
                "held.");
        case WatchEvent::Interrupted:
            return log_status("Respec interrupted by a world change. Restart the game before retrying.");
    }
}

}  // namespace

std::string debug_form(const Stats& stats) {
    return fmt::format("Stats {{ level: {}, class: {}, attributes: [{}] }}", stats.level, stats.character_class,
                       fmt::join(stats.attributes, ", "));
}

std::string debug_form(const std::optional<Stats>& stats) {
    return stats ? fmt::format("Some({})", debug_form(*stats)) : std::string("None");
}

// Advances the watch by one observation and returns an event only for a step that has to be
// reported. It touches nothing but the watch, and time comes in as an argument.
std::optional<WatchEvent> watch_step(RespecWatch& watch, Observation observation, std::uint64_t now) {
    using S = WatchState;
    using O = Observation;
    // A time earlier than since_ms gives 0 instead of wrapping to a huge value that would end
    // every wait at once.
    const std::uint64_t elapsed = now >= watch.since_ms ? now - watch.since_ms : 0;
    switch (watch.state) {
        case S::Idle:
            return std::nullopt;
        case S::Failed:
            // Final for the process; only whether effects stay held follows the host.
            watch.held = observation == O::Open || observation == O::ClosedPending;
            return std::nullopt;
        default:
            break;
    }
    // Idle and Failed have returned above, so this covers the other four states, the cooldown in
    // Closed included.
    if (observation == O::WorldChanged) {
        watch.state = S::Failed;
        watch.held = false;
        return WatchEvent::Interrupted;
    }
    switch (watch.state) {
        case S::Requested:
            if (observation == O::Open) {
                watch.state = S::Open;
                return WatchEvent::Opened;
            }
            if (elapsed > kOpenWaitMs) {
                watch.state = S::Failed;
                // Open was handled above, so effects stay held here when a callback is still
                // pending or the world gave no clean close.
                watch.held = observation != O::ClosedClean;
                return WatchEvent::OpenNotConfirmed;
            }
            return std::nullopt;
        case S::Open:
            if (observation == O::ClosedClean) {
                watch = {S::Closed, false, now};
                return WatchEvent::Retired;
            }
            // Starts the cleanup wait from now. No event is returned, because the menu may still
            // come back or close cleanly.
            if (observation == O::ClosedPending) watch = {S::Closing, false, now};
            return std::nullopt;
        case S::Closing:
            if (observation == O::ClosedClean) {
                watch = {S::Closed, false, now};
                return WatchEvent::Retired;
            }
            if (observation == O::Open) {
                // A menu that reopens gives no second Opened event. since_ms can stay as it is,
                // because Open does not use it and the next move to Closing sets it afresh.
                watch.state = S::Open;
                return std::nullopt;
            }
            if (elapsed >= kCleanupWaitMs) {
                watch.state = S::Failed;
                watch.held = true;
                return WatchEvent::CleanupNotConfirmed;
            }
            return std::nullopt;
        case S::Closed:
            if (observation == O::Open) {
                watch.state = S::Open;
            } else if (observation == O::ClosedPending) {
                // A callback that turns up again restarts the cooldown, so Idle is reached only
                // after more than kCooldownMs without one.
                watch.since_ms = now;
            } else if (elapsed > kCooldownMs) {
                watch = {S::Idle, false, now};
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void run() {
    RespecState& s = t_state;
    const std::uint64_t now = now_ms(s);

    const Identity current = read_identity();
    const auto travel = travelling();
    // While travel lasts or cannot be read, the start time moves along with now, so the quiet time
    // begins only when travel is over.
    if (current != s.seen || !travel || *travel) {
        s.seen = current;
        s.seen_since_ms = now;
    }

    // The exchange uses up the request even when it is refused, so one request gives at most one
    // attempt.
    if (RespecRequested.exchange(false, std::memory_order_acq_rel)) take_request(s, now);

    if (s.watch.state != WatchState::Idle) {
        const Observation observation = observe(s);
        if (auto event = watch_step(s.watch, observation, now)) on_event(s, *event);
    }

    // Read after on_event(), which can still turn Closed into Failed.
    const auto state = s.watch.state;
    const bool live = state != WatchState::Idle;
    // Every state but Idle holds effects, the cooldown in Closed included; in Failed the held
    // field decides.
    RespecHold.store(live && (state != WatchState::Failed || s.watch.held), std::memory_order_release);
    RespecActive.store(state == WatchState::Requested || state == WatchState::Open || state == WatchState::Closing,
                       std::memory_order_release);
}

// Keeps only the newest text: a notice not yet taken is overwritten, though each one is logged.
void log_status(std::string text) {
    ks_base::log::info(kTarget, "respec: {}", text);
    std::lock_guard lock(g_notice_mutex);
    g_notice = std::move(text);
}

std::optional<std::string> take_pending_notice() {
    std::lock_guard lock(g_notice_mutex);
    return std::exchange(g_notice, std::nullopt);
}

std::optional<Stats> read_player_stats() {
    const std::uintptr_t data = game::player_game_data();
    if (data == 0) return std::nullopt;
    Stats stats;
    stats.level = mem::read<std::int32_t>(data + kStatsLevel);
    stats.character_class = mem::read<std::uint8_t>(data + kStatsClass);
    for (std::size_t i = 0; i < stats.attributes.size(); ++i) {
        // The attributes lie side by side, four bytes each: index 7 is read at 0x3C + 28 = 0x58.
        stats.attributes[i] = mem::read<std::int32_t>(data + kStatsAttributes + 4 * i);
    }
    return stats;
}

// Only 0 and 1 count as answers. Any other result becomes an error, so callers refuse instead of
// taking it as true.
std::expected<bool, std::string> guard_menu_query(platform::host::EsdEnvironment& env, std::int32_t query,
                                                  std::initializer_list<std::int32_t> arguments) {
    const std::vector<std::int32_t> args(arguments);
    auto result = env.query(query, args);
    if (!result) return std::unexpected(result.error().message);
    if (*result == 0) return false;
    if (*result == 1) return true;
    return std::unexpected(fmt::format("Unexpected menu query {} result {}; respec refused.", query, *result));
}

bool deadline_passed() {
    const std::uint64_t stamp = esd_probe::last_command_stamp();
    if (stamp == 0) return true;
    const std::uint64_t now = esd_probe::ms_since_base();
    // With a stamp of 5000 this first holds at now = 6999, since 7000 - 5000 = 2000 is above 1999.
    // The first test keeps a stamp ahead of the clock from wrapping the subtraction.
    return now + 1 > stamp && now + 1 - stamp > kQuietMs;
}

namespace test_support {
// Rebuilds the state of the calling thread only, so it has to run on the thread that calls run().
void reset() {
    // Destroyed and built again in place from an aggregate initialiser rather than assigned: the
    // client never assigns or default-constructs a whole state, and a member function made for
    // that here would be code only tests run.
    std::destroy_at(&t_state);
    ::new (static_cast<void*>(&t_state)) RespecState(RespecState{});
    RespecRequested.store(false);
    RespecHold.store(false);
    RespecActive.store(false);
    std::lock_guard lock(g_notice_mutex);
    g_notice.reset();
}

WatchState watch_state() { return t_state.watch.state; }
}  // namespace test_support

}  // namespace kestrune_tessary::respec
