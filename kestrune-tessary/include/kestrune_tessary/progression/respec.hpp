#pragma once
// Respec: opens the game's own rebirth menu through its talk scripts when that is safe, watches it
// until it closes and verifies that level and attribute total came out unchanged. While a respec
// is requested or under way, every feature that changes the player's state holds its work.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace platform::host {
class EsdEnvironment;
}

namespace kestrune_tessary::respec {

// Set by the "!respec" command and the settings row; the respec step takes it.
inline std::atomic<bool> RespecRequested{false};
// Set from just before the menu command until the watch is idle again (or, after a failure, while
// the menu or its callback may still be live): features hold their effects meanwhile.
inline std::atomic<bool> RespecHold{false};
// Set while the menu is requested, open or closing; the overlay then passes all input to the game.
inline std::atomic<bool> RespecActive{false};

// The player's numbers as the game keeps them.
struct Stats {
    std::int32_t level = 0;
    std::uint8_t character_class = 0;
    std::array<std::int32_t, 8> attributes{};
    bool operator==(const Stats&) const = default;
};
// "Stats { level: .., class: .., attributes: [..] }"
std::string debug_form(const Stats& stats);
std::string debug_form(const std::optional<Stats>& stats);

enum class WatchState : std::uint8_t { Idle = 0, Requested = 1, Open = 2, Closing = 3, Closed = 4, Failed = 5 };

struct RespecWatch {
    WatchState state = WatchState::Idle;
    bool held = false;
    std::uint64_t since_ms = 0;
};

enum class Observation : std::uint8_t { WorldChanged, Open, ClosedClean, ClosedPending };
enum class WatchEvent : std::uint8_t { Opened, Retired, OpenNotConfirmed, CleanupNotConfirmed, Interrupted };

// One step of the menu watch; at most one event.
std::optional<WatchEvent> watch_step(RespecWatch& watch, Observation observation, std::uint64_t now_ms);

// The per-frame step, before the core lock is taken, on the host's task thread.
void run();

// Logs "respec: {}" and leaves the text for the overlay.
void log_status(std::string text);
std::optional<std::string> take_pending_notice();

std::optional<Stats> read_player_stats();
// A menu query's answer: 0 false, 1 true; any other result, or a query that failed, is a refusal
// text.
std::expected<bool, std::string> guard_menu_query(platform::host::EsdEnvironment& env, std::int32_t query,
                                                  std::initializer_list<std::int32_t> arguments);
// True when no talk command has been seen, or the last one is more than 1999 ms old.
bool deadline_passed();

namespace test_support {
// The task thread's respec state, the flags and the notice as a new process has them.
void reset();
WatchState watch_state();
}  // namespace test_support

}  // namespace kestrune_tessary::respec
