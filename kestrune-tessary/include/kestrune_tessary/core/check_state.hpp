#pragma once
// The found checks on their way to the server, and the flag poll that finds them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ks_logic/checks/collect_cue.hpp"
#include "ks_logic/checks/flagpoll.hpp"
#include "ks_logic/checks/sweep_watch.hpp"
#include "ks_base/clock.hpp"

namespace kestrune_tessary::core {

// A boss of the seed whose defeat is a check ("Felled: " and the boss name).
struct BossLockDef {
    std::string name;
    std::int64_t location = 0;
    std::uint32_t defeat_flag = 0;
};

// A region that attunes when enough of its locations are checked.
struct AttunementGate {
    std::unordered_set<std::int64_t> members;
    std::uint32_t threshold = 0;
};

// The flag poll's tables and state for one seed (cleared by the per-seed reset).
struct FlagPollState {
    // Tables, installed with the slot data.
    ks_logic::flagpoll::FlagSweepGroups flag_sweeps;
    ks_logic::flagpoll::LocationSweepGroups location_sweeps;
    std::vector<BossLockDef> boss_locks;
    std::map<std::string, AttunementGate> attunement_gates;
    std::map<std::string, std::vector<std::uint32_t>> bloom_flags;
    std::unordered_map<std::int64_t, std::string> location_regions;
    std::unordered_map<std::int64_t, std::uint32_t> key_item_guard;
    // The location-flag table's entries as a list, shared with the polls that walk it.
    std::shared_ptr<const std::vector<std::pair<std::int64_t, std::uint32_t>>> entries;

    // What the polls have shown, once per seed.
    std::unordered_set<std::uint32_t> felled_bosses;
    std::unordered_set<std::uint32_t> sweep_banners_shown;
    std::unordered_set<std::uint32_t> implied_terminal_logged;
    std::map<std::uint32_t, bool> sweep_census;
    ks_logic::sweep_watch::SweepWatchState sweep_watch;
    // The last poll's group observations and the guarding flags of the checked locations it
    // handed the pickup sync: a poll that reads the same again (nearly every poll) has nothing
    // to rebuild.
    std::vector<ks_logic::sweep_watch::SweepObservation> observed_groups;
    std::vector<std::uint32_t> synced_collected;
    // The entries table `synced_collected` was read from, in whose order it stands.
    std::shared_ptr<const std::vector<std::pair<std::int64_t, std::uint32_t>>> synced_entries;

    // Swept members' flags not yet confirmed set, and the burst that drains them.
    struct FlushBurst {
        ks_base::Clock::Monotonic started;
        std::size_t peak = 0;
        std::uint32_t ticks = 0;
    };
    std::vector<std::uint32_t> owed_sweep_flags;
    std::optional<FlushBurst> flush_burst;

    bool attunement_primed = false;
    std::set<std::string> attuned_regions;

    // A poll under way: a large table is read over several ticks (flag_poll).
    struct PollPass;
    std::shared_ptr<PollPass> pass;
};

// The checks found and reported, and the flag poll's state (written by the check report and
// the flag poll).
struct CheckState {
    std::unordered_set<std::uint32_t> flag_poll_baseline;
    std::unordered_set<std::uint32_t> flag_poll_seen;
    FlagPollState flag_poll;
    // The checks found and on their way to the server.
    std::set<std::int64_t> pending_checks;  // found, not yet confirmed as sent
    // Checks handed to a connection and not yet seen as checked by the server, and the driver's
    // connection they were last matched against: a connection that dies with a report unsent or
    // unprocessed must not lose it.
    std::set<std::int64_t> reported_checks;
    std::uint64_t reported_checks_connection = 0;
    ks_logic::collect_cue::CollectCueState collect_cue;
    bool flag_poll_baseline_held = false;
    bool report_deferred = false;
};

}  // namespace kestrune_tessary::core
