/*
 * Follows one boss fight at a time, turning polled targets into start, sample and end events, and
 * words the log lines. track_target is fed the current target on each poll and hands back at most
 * one event, keeping its memory in the tracker passed in. track_sample is a separate gate that
 * holds back the first sample until the region has settled. The other functions judge the outcome
 * from the last sample and format text. Times are milliseconds and must come from one clock.
 */
#include "ks_logic/integrations/boss_fight_probe.hpp"

#include <fmt/format.h>

namespace ks_logic::boss_fight_probe {

namespace {

// Stops at 0 when the clock runs backwards, where a plain unsigned subtraction would wrap to a
// huge time.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Cuts off rather than rounds: 12349 ms gives 12.3.
std::string tenths(std::uint64_t ms) { return fmt::format("{}.{}", ms / 1000, (ms % 1000) / 100); }

TrackEvent end_of(BossFightTracker& tracker, std::uint64_t now) {
    // The fight is timed up to the last sighting and the gap since then is given apart: start
    // 1000, last seen 61000 and now 63000 give 60000 and 2000. The event must be built before the
    // tracker is reset.
    TrackEvent e{EventKind::End, tracker.target, since(tracker.last_seen, tracker.start), since(now, tracker.last_seen)};
    tracker = {};
    return e;
}

}  // namespace

TrackEvent track_target(BossFightTracker& tracker, std::uint64_t now, bool game_data_available, std::uint32_t target) {
    // Unreadable game data says nothing about the target, so the fight is left running and
    // untouched.
    if (!game_data_available) return {};
    if (now < tracker.start) {
        // A clock behind the fight's start cannot time it: the fight starts over.
        tracker = {};
        if (target == 0) return {};
    }
    if (target == 0) return tracker.active ? end_of(tracker, now) : TrackEvent{};
    if (!tracker.active) {
        // The count begins at 1 because the start takes the first of the kSampleCap places.
        tracker = {true, target, now, now, now, 1, false};
        return {EventKind::Start, target};
    }
    // Only one event fits in a call, so a change of target ends the old fight here and the next
    // call starts the new one.
    if (target != tracker.target) return end_of(tracker, now);
    tracker.last_seen = now;
    // next_sample holds the base time to which one period is added; the sum stops at the maximum
    // instead of wrapping to a time already past.
    const std::uint64_t due = tracker.next_sample + kSamplePeriodMs < tracker.next_sample
                                  ? UINT64_MAX
                                  : tracker.next_sample + kSamplePeriodMs;
    if (now < due) return {};
    if (tracker.samples <= kSampleCap - 1) {
        // A slightly late poll keeps the regular grid, while one late by a full period or more
        // restarts it at now, so skipped samples do not follow in a burst.
        tracker.next_sample = now - due >= kSamplePeriodMs ? now : due;
        ++tracker.samples;
        return {EventKind::Sample, target, since(now, tracker.start)};
    }
    if (tracker.capped) return {};
    tracker.capped = true;
    return {EventKind::Capped, target, since(now, tracker.start)};
}

// Returns 0 for the priming call, 1 once when the first sample may be taken, and 2 otherwise. A
// change of region restarts the wait.
int track_sample(RegionGate& gate, std::uint64_t now, std::optional<std::uint32_t> region) {
    auto hold = [&](std::uint32_t r) {
        gate.held = true;
        gate.region = r;
        gate.region_since = now;
        gate.pending = true;
    };
    if (!gate.primed) {
        gate.primed = true;
        if (!region) return 0;
        if (gate.held && gate.region == *region) return 0;
        hold(*region);
        return 0;
    }
    if (!region || gate.first_sample_done) return 2;
    if (!gate.held || gate.region != *region) hold(*region);
    if (gate.pending && since(now, gate.region_since) < kRegionSettleMs) return 2;
    gate.first_sample_done = true;
    return 1;
}

std::string_view verdict_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::BossDown: return "BOSS DOWN";
        case Outcome::PlayerDown: return "PLAYER DOWN";
        case Outcome::Unresolved: return "unresolved";
    }
    return "unresolved";
}

std::int64_t percent(std::int32_t hp, std::int32_t max) {
    if (max <= 0) return 0;
    // Widened to 64 bits first, as 30000000 * 100 exceeds 32 bits. The result is cut off, so 999
    // of 1000 is 99.
    return std::int64_t{hp < 0 ? 0 : hp} * 100 / max;
}

std::string sample_line(std::string_view label, std::uint64_t elapsed_ms, std::uint32_t target, std::int32_t npc_id,
                        std::optional<std::int32_t> region, HpPair boss, HpPair player) {
    return fmt::format("boss-fight {}: t={}s npc_param {} npc_id {} region {} boss {}/{} ({}%) player {}/{} ({}%)",
                       label, tenths(elapsed_ms), target, npc_id, region ? std::to_string(*region) : std::string("?"),
                       boss.hp, boss.max, percent(boss.hp, boss.max), player.hp, player.max,
                       percent(player.hp, player.max));
}

Outcome fight_outcome(const LastFightSample& last, bool player_down) {
    // The boss is tested first, so a fight in which both fall counts as won.
    if (last.present && last.boss.hp <= 0) return Outcome::BossDown;
    if (player_down) return Outcome::PlayerDown;
    return Outcome::Unresolved;
}

std::string end_text(std::uint32_t target, Outcome outcome, std::uint64_t fight_ms, std::uint64_t unseen_ms,
                     const LastFightSample& last) {
    const std::string tail =
        last.present ? fmt::format("last boss {}/{} ({}%) player {}/{} ({}%)", last.boss.hp, last.boss.max,
                                   percent(last.boss.hp, last.boss.max), last.player.hp, last.player.max,
                                   percent(last.player.hp, last.player.max))
                     : std::string("last unread (the boss was never found in the live sets)");
    // percent cuts off, so 100 here means the player's last reading was at or above the maximum.
    const bool fault = outcome == Outcome::PlayerDown && last.present && last.player.max > 0 &&
                       percent(last.player.hp, last.player.max) >= 100;
    return fmt::format("boss-fight END: npc_param {} outcome={} t={}s unseen={}s {}{}", target, verdict_text(outcome),
                       tenths(fight_ms), tenths(unseen_ms), tail,
                       fault ? " -- INSTRUMENT FAULT: outcome=PLAYER DOWN with the last player sample at 100% is "
                               "impossible; the player HP channel did not measure this fight (client#201)"
                             : "");
}

}  // namespace ks_logic::boss_fight_probe
