/*
 * Follows a boss fight, logs the HP of the player and the boss, and closes with a line on the
 * outcome. tick() drives it: a word of game data goes to the tracker, and the event that comes
 * back decides what is reset, sampled or logged. census() finds the boss among the live
 * characters, stores the HP pair and writes the sample lines. The stored pair lets the End event
 * judge the fight after the boss has gone.
 */
#include "kestrune_tessary/integrations/boss_fight_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/integrations/probes.hpp"
#include "ks_logic/gameplay/scaling.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace kestrune_tessary::boss_fight_probe {

namespace {

namespace bf = ks_logic::boss_fight_probe;
namespace mem = platform::host::memory;

constexpr std::string_view kTarget = "kestrune_tessary::boss_fight_probe";

// Limits the ON or OFF line to the first tick.
std::atomic<bool> Announced{false};
// Set once the missing boss has been logged; a Start event clears it, so the next fight can state
// it again.
std::atomic<bool> NotLiveStated{false};
// Remembers a death from the tick that saw it until the End event, which is handled on a tick with
// the player alive.
std::atomic<bool> PlayerDown{false};

// Each mutex guards the object declared after it. No two of them are held at once here, so there
// is no lock order to keep; nesting them would create one.
std::mutex tracker_mutex;
bf::BossFightTracker tracker;
std::mutex gate_mutex;
bf::RegionGate gate;
std::mutex throttle_mutex;
SampleThrottle throttle;
std::mutex last_mutex;
bf::LastFightSample last_sample;

std::mutex clock_mutex;
std::optional<ks_base::Clock::Monotonic> clock_zero;

// Whole milliseconds since the probe first looked at the clock; a clock that went back reads 0.
std::uint64_t probe_now(const ks_base::Clock& clock) {
    const auto now = clock.now();
    std::lock_guard lock(clock_mutex);
    // The first call sets the zero point and therefore returns 0.
    if (!clock_zero) clock_zero = now;
    if (now <= *clock_zero) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *clock_zero).count());
}

// chr is the first character that matched, or 0 for none; matches counts all of them.
struct Found {
    std::uintptr_t chr = 0;
    std::uint32_t matches = 0;
};

Found find_boss(std::uint32_t target) {
    Found found;
    const std::uintptr_t world = chr_set::world_chr_man();
    if (world == 0) return found;
    chr_set::for_each_world_character(world, [&](std::uintptr_t chr, std::uint8_t) {
        if (static_cast<std::uint32_t>(chr_set::npc_param_id(chr)) != target) return;
        // The old count is tested, so the first match sets chr and later ones only raise the
        // count.
        if (found.matches++ == 0) found.chr = chr;
    });
    return found;
}

std::string id_list(const std::vector<std::int32_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

}  // namespace

// Decides whether a sample is due and, if it is, makes it the new reference. A change in one of
// the four HP values is due at once; an unchanged set must wait kRepeatThrottleMs. A refusal
// leaves the reference alone, so repeated calls do not restart the wait.
bool sample_due(SampleThrottle& t, std::uint64_t now, std::int32_t boss_hp, std::int32_t boss_max,
                std::int32_t player_hp, std::int32_t player_max) {
    const bool same = t.valid && t.boss_hp == boss_hp && t.boss_max == boss_max && t.player_hp == player_hp &&
                      t.player_max == player_max;
    // A time before the last sample counts as 0 elapsed; the plain unsigned difference would wrap
    // and look like a very long wait.
    const std::uint64_t since = now > t.last ? now - t.last : 0;
    if (same && since < bf::kRepeatThrottleMs) return false;
    t = {true, boss_hp, boss_max, player_hp, player_max, now};
    return true;
}

// Scaling ids go into first and the rest into second, both in their original order.
std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> split_speffects(const std::vector<std::int32_t>& ids) {
    std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> out;
    for (const auto id : ids) {
        (ks_logic::scaling::is_scaling_speffect(static_cast<std::uint32_t>(id)) ? out.first : out.second).push_back(id);
    }
    return out;
}

void store_state(const bf::LastFightSample& sample) {
    std::lock_guard lock(last_mutex);
    last_sample = sample;
}

// Leaves an empty sample behind, so the HP of one fight cannot be reported for the next.
bf::LastFightSample take_state() {
    std::lock_guard lock(last_mutex);
    return std::exchange(last_sample, bf::LastFightSample{});
}

// Samples the boss with this param id. Sample mode writes one line if the throttle allows it; Full
// mode writes that line regardless and adds two with the boss's speffects, split by the scaling
// filter.
void census(std::string_view label, std::uint32_t target, std::uint64_t elapsed_ms, std::int32_t player_hp,
            std::int32_t player_max, std::uint64_t now, CensusMode mode) {
    const Found found = find_boss(target);
    if (found.chr == 0) {
        if (!NotLiveStated.exchange(true)) {
            ks_base::log::info(kTarget,
                              "boss-fight {}: npc_param {} has a healthbar but is not in the live character sets -- HP "
                              "unreadable this tick. Stated once per fight; the series resumes if it comes back.",
                              label, target);
        }
        // The stored sample is left as it was, so End can still use the HP from before the boss
        // dropped out.
        return;
    }
    const auto npc_id = static_cast<std::int32_t>(chr_set::npc_id(found.chr));
    const bf::HpPair boss{chr_set::hp(found.chr), chr_set::max_hp(found.chr)};
    const auto words = chr_set::instance_key(found.chr);
    const std::uint64_t instance = ks_logic::scaling::InstanceKey{words.low, words.high}.hash();
    // Stored before the throttle can return, so End knows the newest HP even when no line was
    // written for it.
    store_state({true, boss, {player_hp, player_max}});
    {
        std::lock_guard lock(throttle_mutex);
        // Asked in Full mode too, although the answer is ignored there: it records the values, so
        // an equal sample soon afterwards counts as a repeat.
        const bool due = sample_due(throttle, now, boss.hp, boss.max, player_hp, player_max);
        if (mode == CensusMode::Sample && !due) return;
    }
    // Stays empty without a player or a readable region, and the line is still written.
    std::optional<std::int32_t> region;
    if (game::main_player() != 0) {
        if (const auto r = game::play_region_id()) region = static_cast<std::int32_t>(*r);
    }
    ks_base::log::info(kTarget, "{} instance {} row_matches {}",
                      bf::sample_line(label, elapsed_ms, target, npc_id, region, boss, {player_hp, player_max}),
                      instance, found.matches);
    if (mode != CensusMode::Full) return;
    const auto [carried, other] = split_speffects(probes::collect_speffect_ids(found.chr));
    ks_base::log::info(kTarget,
                      "boss-fight {} carried: instance {} npc_param {} npc_id {} speffects {} (scaling rungs + "
                      "down-states only, the same filter the enemy-scaling census uses)",
                      label, instance, target, npc_id, id_list(carried));
    ks_base::log::info(kTarget,
                      "boss-fight {} speffects OTHER: instance {} npc_param {} npc_id {} {} entr(ies) {} -- everything "
                      "the filter above drops. A row here CAN carry maxHpRate (e.g. 4410 = 2.0x), so expected HP is "
                      "NpcParam.hp x those rates x the rung, never NpcParam.hp x the rung alone",
                      label, instance, target, npc_id, other.size(), id_list(other));
}

void tick(const ks_base::Clock& clock) {
    const bool on = shared::probes::is_enabled("KS_BOSSFIGHT_PROBE", "boss_fight");
    // The load avoids a write on later ticks. This comes before the test of the switch so that OFF
    // is announced as well.
    if (!Announced.load() && !Announced.exchange(true)) {
        ks_base::log::info(kTarget, "{}", on ? "boss-fight probe: ON (opt-in). Samples player and boss HP ~2 Hz while a boss "
                                        "healthbar is up"
                                      : "boss-fight probe: OFF (default). Set KS_BOSSFIGHT_PROBE=1 or "
                                        "probes.boss_fight=true to enable it");
    }
    if (!on) return;
    if (chr_set::world_chr_man() == 0) return;
    const std::uintptr_t player = game::main_player();
    if (player == 0) return;
    const std::int32_t player_hp = chr_set::hp(player);
    const std::int32_t player_max = chr_set::max_hp(player);
    // Only the player's half of the sample is replaced, so the boss keeps the HP of its last
    // census. The return skips the tracker, so events wait until the player has HP again.
    if (player_hp <= 0) {
        {
            std::lock_guard lock(last_mutex);
            last_sample.player = {player_hp, player_max};
        }
        PlayerDown.store(true);
        return;
    }
    const std::uint64_t now = probe_now(clock);
    const auto word = game::game_data_word_cc();
    bf::TrackEvent event;
    {
        std::lock_guard lock(tracker_mutex);
        // An unreadable word is passed as false with 0, which keeps it apart from a word that
        // really is 0.
        event = bf::track_target(tracker, now, word.has_value(), word.value_or(0));
    }
    switch (event.kind) {
        case bf::EventKind::None: break;
        case bf::EventKind::Start: {
            // The leftovers of the previous fight must go before the census below, which writes to
            // the same state; clearing afterwards would lose the first sample.
            NotLiveStated.store(false);
            PlayerDown.store(false);
            store_state({});
            {
                std::lock_guard lock(throttle_mutex);
                throttle = {};
            }
            {
                std::lock_guard lock(gate_mutex);
                gate = {};
            }
            // Written at once, without asking the region gate. The plain START line comes later,
            // from a Sample event that the gate lets through.
            census("START raw", event.target, 0, player_hp, player_max, now, CensusMode::Full);
            break;
        }
        case bf::EventKind::Sample: {
            int result = 0;
            bool first_done = false;
            {
                // The answer and the flag are copied out under the lock, so census runs without
                // holding it.
                std::lock_guard lock(gate_mutex);
                result = bf::track_sample(gate, now, game::play_region_id());
                first_done = gate.first_sample_done;
            }
            // A result of 1 gives the full START census. Otherwise a SAMPLE line needs
            // first_sample_done, so events before that write nothing.
            if (result == 1) {
                census("START", event.target, event.elapsed_ms, player_hp, player_max, now, CensusMode::Full);
            } else if (first_done) {
                census("SAMPLE", event.target, event.elapsed_ms, player_hp, player_max, now, CensusMode::Sample);
            }
            break;
        }
        case bf::EventKind::Capped:
            ks_base::log::info(kTarget,
                              "boss-fight CAPPED: npc_param {} has been on screen for {} ms and has hit the per-fight "
                              "sample cap ({} lines). Sampling stops here; the fight is still being timed and END will "
                              "report its true length.",
                              event.target, event.elapsed_ms, bf::kSampleCap);
            break;
        case bf::EventKind::End: {
            const bf::LastFightSample last = take_state();
            // Reading the flag also clears it, so this death is not counted against the next
            // fight.
            const bool down = PlayerDown.exchange(false);
            ks_base::log::info(kTarget, "{}",
                              bf::end_text(event.target, bf::fight_outcome(last, down), event.elapsed_ms,
                                           event.unseen_ms, last));
            break;
        }
    }
}

namespace test_support {
// Returns the probe to its state at process start, so the next tick announces the switch again and
// time starts anew from 0.
void reset() {
    Announced.store(false);
    NotLiveStated.store(false);
    PlayerDown.store(false);
    {
        std::lock_guard lock(tracker_mutex);
        tracker = {};
    }
    {
        std::lock_guard lock(gate_mutex);
        gate = {};
    }
    {
        std::lock_guard lock(throttle_mutex);
        throttle = {};
    }
    store_state({});
    std::lock_guard lock(clock_mutex);
    clock_zero.reset();
}
}  // namespace test_support

}  // namespace kestrune_tessary::boss_fight_probe
