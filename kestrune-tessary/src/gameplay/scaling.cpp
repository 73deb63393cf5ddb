/*
 * Sweeps the world's characters and swaps their scaling SpEffects for the ones the region's tier
 * calls for, spread over several ticks. tick drives it: it waits until a warp or region change has
 * settled, checks whether a sweep is due, and parks the new sweep in sweep_run. Later ticks carry
 * that through a census walk, an apply walk and a closing step that logs and sets the next
 * interval. Configuration, console commands and warps raise an epoch, by which tick recognises a
 * parked sweep as stale. The shared state sits behind poisonable locks or in atomics.
 */
#include "kestrune_tessary/gameplay/scaling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrune_tessary/gameplay/rune_rewards.hpp"
#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "ks_logic/core/options.hpp"
#include "platform/host/host.hpp"
#include "shared/crash_registries.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "shared/probes.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::scaling {

namespace {

namespace ks = ks_logic::scaling;
namespace rw = ks_logic::rescale_watch;
namespace mem = platform::host::memory;

constexpr std::string_view kTarget = "kestrune_tessary::scaling";
// Both settle times are compared with a strict greater-than, so at whole milliseconds the first
// values that pass are 2500 after a warp and 1500 after a region change.
constexpr std::uint64_t kWarpSettleMs = 2499;
constexpr std::uint64_t kRegionSettleMs = 1499;
// Counted in ticks, not milliseconds. It is the floor between two sweeps as well as the starting
// interval.
constexpr unsigned kBaseInterval = 30;
constexpr std::uint32_t kPartnerNpcId = 8000;
// finish_sweep takes characters of the player and summon sets for scaling by these types; the
// others in those sets are left alone.
constexpr std::uint32_t kHostilePhantomTypes[] = {2, 8, 15, 16, 18, 20, 21};

// What the settle check knows. An empty last_warp_ms counts as settled, so a session without a
// warp is held back by the region time alone. flaps counts region changes since the last warp and
// stops at UINT32_MAX instead of wrapping.
struct Settle {
    std::optional<std::uint64_t> last_warp_ms;
    std::optional<std::int32_t> region;
    std::optional<std::uint64_t> region_changed_ms;
    std::uint32_t flaps = 0;
};

// Decides when the next sweep is due. Emptying last_sweep_tick makes one due at once, which is how
// a dropped sweep gets its replacement without waiting out the interval.
struct RepeatGate {
    std::optional<std::uint32_t> last_sweep_tick;
    unsigned interval = kBaseInterval;
    std::optional<std::uint64_t> last_fingerprint;
};

// Remembers the area tier a census gave, for one region at a time. A sweep in another region
// replaces it.
struct AreaLatch {
    bool valid = false;
    std::int32_t region = 0;
    std::optional<unsigned> tier;
};

using Signature = std::vector<std::uint32_t>;

struct State {
    ks_base::Poisonable<std::optional<ks::ScalingConfig>> config;
    std::atomic<std::uint32_t> coop{0};
    // An encoded ScalingOverride in a single word, so current_override can read it without a lock.
    std::atomic<std::int32_t> override_word{-2};
    ks_base::Poisonable<Settle> settle;
    ks_base::Poisonable<RepeatGate> gate;
    std::atomic<std::uint32_t> tick_counter{0};
    ks_base::Poisonable<AreaLatch> latch;
    // This text, like shown_texts, last_unscaled, partners, signature and settle_release_logged,
    // remembers what was last reported, so that repeated sweeps do not repeat their lines.
    ks_base::Poisonable<std::optional<std::string>> phantom_census;
    ks_base::Poisonable<std::vector<std::string>> shown_texts;
    ks_base::Poisonable<std::optional<std::int32_t>> last_unscaled;
    std::atomic<std::uint32_t> partners{0};
    ks_base::Poisonable<std::optional<Signature>> signature;
    ks_base::Poisonable<bool> settle_release_logged{false};
    ks_base::Poisonable<rw::RescaleWatch> watch;
    // One counter for each load status from 0 to 5, zeroed when a sweep becomes due.
    std::array<std::atomic<std::uint32_t>, 6> load_counts{};
    ks_base::Poisonable<std::optional<HostTables>> host_tables;
};

State& state() {
    static State s;
    return s;
}

std::uint64_t now_ms() {
    const auto since = platform::host::current().clock().now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

HostTables host_tables() {
    // Tables handed in through test_support::set_host_tables win over the ones of ks_logic.
    if (auto g = state().host_tables.lock(); g && **g) return ***g;
    return HostTables{ks::named_scaling_areas(), ks::npc_native_tier_table(), ks::area_scale_excluded_npcs()};
}

// The named area of a region: the host world's, or that of the tables handed in.
std::optional<std::string_view> area_name(std::int32_t region) {
    if (auto g = state().host_tables.lock(); g && **g) return ks::scaling_area_name((***g).areas, region);
    return ks::scaling_area_name(region);
}

void clear_shown_texts() {
    if (auto g = state().shown_texts.lock()) (*g)->clear();
}

bool samples_on() {
    // Sampling is on by default: an unset variable counts as on, and just the exact values "false"
    // and "0" turn it off, so "FALSE" leaves it on.
    const char* v = std::getenv("KS_SCALING_SAMPLE");
    if (v == nullptr) return true;
    const std::string_view s(v);
    return s != "false" && s != "0";
}

// One entry of a walk: counted by its load status.
void visit(std::uint8_t status) { count_load_status(status); }

struct SettleReport {
    std::uint64_t since_warp = 0;
    std::uint64_t since_change = 0;
    std::uint32_t flaps = 0;
};

// The tier a sweep aims at, with the facts its summary prints. Under a forced override the tier
// alone is filled in.
struct TierOfSweep {
    unsigned tier = 0;
    std::optional<std::int32_t> sphere_target;
    std::int32_t max_target = 0;
    bool dlc = false;
    std::optional<std::string> toast;
};

// The co-op bump: partners in the summon set raise the region's tier.
unsigned coop_bump(std::uintptr_t world, unsigned tier) {
    // A bump of 0 per partner means co-op difficulty is off, and the walk over the summon set is
    // spared.
    const std::uint32_t per = state().coop.load(std::memory_order_acquire);
    if (per == 0) return tier;
    std::uint32_t partners = 0;
    chr_set::for_each_entry(chr_set::named_set(world, chr_set::SetName::Summon), [&](std::uintptr_t chr, std::uint8_t s) {
        visit(s);
        if (chr_set::npc_id(chr) == kPartnerNpcId) ++partners;
    });
    if (partners == 0) {
        // exchange hands back the previous count, so this line appears on the change from some
        // partners to none and not on each sweep without them.
        if (state().partners.exchange(0) != 0) {
            ks_base::log::info(kTarget,
                              "enemy-scaling: co-op difficulty armed but no partners in world -- vanilla region tier "
                              "this sweep");
        }
        return tier;
    }
    // The product is taken in 64 bits, where two 32-bit factors and the tier cannot overflow, and
    // is capped afterwards. With 2 partners, 3 tiers each and a region tier of 5 the sum is 11,
    // lowered to kTopTier if that is smaller.
    const std::uint64_t bumped = std::uint64_t{partners} * per + tier;
    const auto result = static_cast<unsigned>(std::min<std::uint64_t>(bumped, ks::kTopTier));
    if (state().partners.exchange(partners) != partners) {
        ks_base::log::info(kTarget,
                          "enemy-scaling: co-op difficulty engaged -- {} partner(s) x +{} tier(s) each -> region tier "
                          "bumped to {}",
                          partners, per, result);
    }
    return result;
}

// The area toast: the region's area text, once until the shown list is emptied.
std::optional<std::string> area_toast(const ks::ScalingConfig& config, std::int32_t region, unsigned region_tier) {
    // A region without a name has no toast.
    const auto name = area_name(region);
    if (!name) return std::nullopt;
    std::string text = ks::area_status_text(name, region_tier, config.effective_floor(), config.effective_ceiling());
    auto g = state().shown_texts.lock();
    if (!g) return std::nullopt;
    // The whole text is compared, not the region, so a visit to the same area with another tier or
    // other bounds in its text is shown again.
    if (std::find((*g)->begin(), (*g)->end(), text) != (*g)->end()) return std::nullopt;
    (*g)->push_back(text);
    return text;
}

// The sweep's tier; nothing when the region is not scaled.
std::optional<TierOfSweep> tier_of_sweep(ks::ScalingOverride ov, std::uintptr_t world, std::int32_t region) {
    // A forced tier needs no configuration. It also bypasses the co-op bump, the area toast and
    // the unscaled-region line.
    if (ov.kind == ks::ScalingOverride::Kind::Forced) {
        return TierOfSweep{std::min(ov.tier, ks::kTopTier), std::nullopt, 0, false, std::nullopt};
    }
    // Carries the result out of the block below, so that the unscaled line is logged after the
    // configuration lock is released.
    bool unscaled = false;
    std::optional<TierOfSweep> out;
    {
        auto g = state().config.lock();
        if (!g) ks_base::panic("enemy-scaling: the configuration lock is poisoned");
        const auto& config = **g;
        if (!config) return std::nullopt;
        const auto tier = ks::region_tier(*config, region);
        if (!tier) {
            unscaled = true;
        } else {
            TierOfSweep t;
            // The bump changes the tier the sweep applies, whereas the toast below is given the
            // region's own tier. Players therefore read the tier without the co-op part.
            t.tier = coop_bump(world, *tier);
            t.sphere_target = ks::region_target(*config, region);
            t.max_target = config->max_target;
            t.dlc = ks::is_dlc_region(*config, region);
            t.toast = area_toast(*config, region, *tier);
            out = std::move(t);
        }
    }
    if (unscaled) {
        // Compared with the last unscaled region, which scaled regions do not clear: going from
        // unscaled A to a scaled region and back to A logs A once, while A, then unscaled B, then
        // A logs three lines.
        if (auto g = state().last_unscaled.lock(); g && **g != region) {
            **g = region;
            ks_base::log::info(kTarget, "{}", ks::unscaled_region_line(region));
        }
    }
    return out;
}

// The census of one character: the rung it carries beside a native SpEffect with a native tier.
void census_character(std::uintptr_t chr, ks::SweepStats& stats) {
    // A character counts when it carries both a ladder rung and an effect with a native tier;
    // either alone says nothing to this census. If several rungs are found, the last one visited
    // is counted.
    std::optional<unsigned> rung;
    bool native = false;
    chr_set::for_each_speffect(chr, [&](std::uint32_t id) {
        if (!ks::in_census_range(id)) return;
        if (auto t = ks::ladder_tier(id)) rung = t;
        if (ks::native_tier(id)) native = true;
    });
    if (rung && native) ks::bump(stats.census[*rung]);
}

void log_phantom_census(std::uintptr_t world, std::uint8_t player_team) {
    // The entries are joined into one text that doubles as the change check: the line is logged
    // when it differs from the last one. player_team is printed but is not part of the comparison.
    std::string list = "[";
    bool first = true;
    const std::pair<chr_set::SetName, std::string_view> sets[] = {
        {chr_set::SetName::Player, "player"}, {chr_set::SetName::Ghost, "ghost"}, {chr_set::SetName::Summon, "summon"}};
    for (const auto& [set, name] : sets) {
        chr_set::for_each_entry(chr_set::named_set(world, set), [&](std::uintptr_t chr, std::uint8_t) {
            if (!first) list += ", ";
            first = false;
            list += fmt::format("({},{},{},{})", name, chr_set::npc_id(chr), chr_set::chr_type(chr),
                                chr_set::team_type(chr));
        });
    }
    list += "]";
    auto g = state().phantom_census.lock();
    if (!g || **g == list) return;
    ks_base::log::info(kTarget, "enemy-scaling: phantom census (set,npc_id,chr_type,team) player_team={}: {}",
                      player_team, list);
    **g = std::move(list);
}

// Condenses a sweep's outcome into numbers that finish_sweep compares with the previous sweep's. A
// counter left out here could change without a new summary being logged.
Signature signature_of(std::int32_t region, std::uint32_t rung, const ks::SweepStats& s) {
    Signature sig{static_cast<std::uint32_t>(region), rung, s.rescaled, s.rescaled_unloaded, s.down_scaled,
                  s.settled, s.kept, s.area_down, s.cleared, s.unrunged, s.left_vanilla, s.up_scaled_native,
                  s.recompute_confirmed, s.recompute_failed_loaded, s.other_in_range, s.band_only, s.band_rung,
                  s.residue, s.area_placed};
    sig.insert(sig.end(), s.census.begin(), s.census.end());
    return sig;
}

// A sweep stores the value it started under. Once the counter has moved on, tick discards that
// sweep instead of continuing it.
std::atomic<std::uint64_t>& sweep_epoch() {
    static std::atomic<std::uint64_t> epoch{0};
    return epoch;
}

// Whatever sweep is under way is dropped; the next due tick starts a new one from the top.
void abandon_sweep() { sweep_epoch().fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

// --- configuration ----------------------------------------------------------------------------------

void configure(const boost::json::value& slot) {
    auto& st = state();
    st.override_word.store(ks::ScalingOverride{}.encode());
    abandon_sweep();
    // Kept apart from the parsed configuration to tell two empty results apart: scaling was asked
    // for but gave no usable configuration, which is an error, or it was not asked for.
    const bool requested = ks::scaling_requested(slot);
    auto config = ks::parse_completion_scaling(slot);
    st.coop.store(ks_logic::options::coop_difficulty(slot), std::memory_order_release);
    if (config) {
        ks_base::log::info(kTarget, "{}", ks::enabled_line(*config));
    } else if (requested) {
        ks_base::log::error(kTarget, "{}", ks::kNoTargetsLine);
    } else {
        ks_base::log::info(kTarget, "{}", ks::kDisabledLine);
    }
    {
        // The configuration is moved into the shared state here, so the log line that reads it has
        // to come earlier.
        auto g = st.config.lock();
        if (!g) ks_base::panic("enemy-scaling: the configuration lock is poisoned");
        **g = std::move(config);
    }
    // The area texts and the latched census tier belong to the previous configuration. Emptying
    // both lets toasts appear again and makes the next census start afresh.
    clear_shown_texts();
    if (auto g = st.latch.lock()) **g = AreaLatch{};
}

bool ceiling_feature_armed() {
    // A poisoned lock and a missing configuration both read as not armed.
    auto g = state().config.lock();
    if (!g || !**g) return false;
    return (**g)->ceiling_tier < ks::kTopTier;
}

ks::ScalingOverride current_override() { return ks::ScalingOverride::decode(state().override_word.load()); }

// --- warp resets -------------------------------------------------------------------------------------

void reset_on_warp() {
    auto& st = state();
    const std::uint64_t now = now_ms();
    // Restarts the settle wait and the flap count but keeps the region, so arriving in the same
    // region is not taken for a region change.
    if (auto g = st.settle.lock()) {
        (*g)->last_warp_ms = now;
        (*g)->flaps = 0;
    }
    // Allows one settle release line per warp.
    if (auto g = st.settle_release_logged.lock()) **g = false;
    // Pending maximum HP checks from before the warp are dropped, so they are not judged against
    // characters met after it.
    if (auto g = st.watch.lock()) rw::clear(**g);
    abandon_sweep();
}

// Empties the shown list alone, so area texts can be toasted again; the sweep, the settle times
// and the watch are untouched.
void reset_on_warp_lines() { clear_shown_texts(); }

// --- command and overlay ----------------------------------------------------------------------------

std::string console_command(std::string_view argument) {
    const auto outcome = ks::parse_command(argument);
    // Bad input returns the usage text and changes nothing. An argument that sets nothing falls
    // through to the status text below.
    if (outcome.usage) return ks::usage_line();
    if (outcome.set) {
        state().override_word.store(outcome.set->encode());
        abandon_sweep();
        // Makes a sweep under the new override due without waiting out the interval. The settle
        // times still apply.
        if (auto g = state().gate.lock()) (*g)->last_sweep_tick.reset();
        clear_shown_texts();
    }
    return ks::override_status_text(current_override());
}

std::optional<std::string> overlay_status(std::int32_t region) {
    const auto ov = current_override();
    // An override's text takes precedence over the area's. The area text uses the region tier
    // without the co-op bump, the same tier the toast shows.
    if (auto text = ks::overlay_override_text(ov)) return text;
    auto g = state().config.lock();
    if (!g || !**g) return std::nullopt;
    const auto& config = ***g;
    return ks::area_status_text(area_name(region), ks::region_tier(config, region),
                                config.effective_floor(), config.effective_ceiling());
}

// --- one character ----------------------------------------------------------------------------------

void apply_to_character(std::uintptr_t chr, std::uint8_t load_status, const SweepContext& ctx, ks::SweepStats& stats) {
    // The player is recognised by the instance key taken when the sweep began, not by address,
    // since a sweep spans frames. Without this skip the player would be scaled like an enemy.
    const auto words = chr_set::instance_key(chr);
    if (words.low == ctx.player_key_low && words.high == ctx.player_key_high) return;

    // The scaling effects are copied out first. The decision and the removals below work on this
    // list, so the character's effects are not changed while they are being walked, and effects
    // outside the scaling set stay untouched.
    std::vector<std::uint32_t> collected;
    chr_set::for_each_speffect(chr, [&](std::uint32_t id) {
        if (ks::is_scaling_speffect(id)) collected.push_back(id);
    });
    const std::uint64_t key = ks::InstanceKey{words.low, words.high}.hash();
    const std::int32_t npc = chr_set::npc_param_id(chr);
    const std::int32_t max_hp = chr_set::max_hp(chr);

    if (ctx.sample && stats.samples.size() < ks::SweepStats::kSampleCap) {
        stats.samples.push_back(
            {load_status, key, npc, chr_set::npc_id(chr), chr_set::hp(chr), max_hp, collected});
    }

    // Judges the rescale that an earlier visit recorded for this key, before this visit makes a
    // change of its own. A failure on a loaded character is counted and its npc remembered; one on
    // an unloaded character is just logged.
    if (auto g = state().watch.lock()) {
        auto result = rw::check(**g, key, max_hp, load_status != 0, ctx.now_ms, ks::load_status_name(load_status));
        switch (result.outcome) {
            case rw::Outcome::Confirmed: ks::bump(stats.recompute_confirmed); break;
            case rw::Outcome::Unloaded: ks_base::log::info(kTarget, "{}", result.text); break;
            case rw::Outcome::FailedWhileLoaded:
                ks_base::log::warn(kTarget, "{}", result.text);
                ks::bump(stats.recompute_failed_loaded);
                stats.recompute_failed_set.insert(static_cast<std::uint32_t>(npc));
                break;
            case rw::Outcome::None: break;
        }
    }

    // Nothing is left to do when the target rung is the one scaling effect carried, even in
    // several copies. The empty check matters because all_of is true for an empty list, which
    // would skip every character that has no scaling effect yet.
    const bool all_target = !collected.empty() && std::all_of(collected.begin(), collected.end(),
                                                               [&](std::uint32_t id) { return id == ctx.target_rung; });
    if (all_target) return;
    // The target rung is present, but beside others. This is counted as residue and the character
    // still goes on to the decision below.
    if (std::find(collected.begin(), collected.end(), ctx.target_rung) != collected.end()) {
        ++stats.residue;
        for (std::uint32_t id : collected) {
            if (id != ctx.target_rung) stats.other_in_range_set.insert(id);
        }
    }

    bool has_band = false;
    bool has_rung = false;
    std::uint32_t rung_id = 0;
    bool native_seen = false;
    std::optional<unsigned> best_native;
    std::uint32_t best_native_id = 0;
    // Sorts the collected effects into the flags the decision needs. Of several rungs the last one
    // is kept for the pair report. Of several native effects the highest tier wins, and on a tie
    // the first one found stays, because the comparison is strict.
    for (std::uint32_t id : collected) {
        switch (ks::classify_speffect(id)) {
            case ks::SpEffectClass::Band: has_band = true; break;
            case ks::SpEffectClass::Rung:
                has_rung = true;
                rung_id = id;
                break;
            case ks::SpEffectClass::Native:
                stats.other_in_range_set.insert(id);
                native_seen = true;
                if (auto t = ks::native_tier(id); t && (!best_native || *t > *best_native)) {
                    best_native = t;
                    best_native_id = id;
                }
                break;
            case ks::SpEffectClass::Other: break;
        }
    }
    const HostTables& tables = ctx.tables;
    if (native_seen) ++stats.other_in_range;
    // Bookkeeping for the log: a native tier beside a rung is recorded as a distinct pair, up to
    // kPairCap, and one without a rung is counted as band_only. Neither affects the decision.
    if (best_native) {
        if (has_rung) {
            ++stats.band_rung;
            const std::pair<std::uint32_t, std::uint32_t> pair{rung_id, best_native_id};
            if (stats.band_rung_pairs.size() < ks::SweepStats::kPairCap &&
                std::find(stats.band_rung_pairs.begin(), stats.band_rung_pairs.end(), pair) ==
                    stats.band_rung_pairs.end()) {
                stats.band_rung_pairs.push_back(pair);
            }
        } else {
            ++stats.band_only;
        }
        // Collects the tier the character carries next to the one the table lists for its npc, so
        // the two can be compared in the output.
        if (auto table_tier = ks::npc_native_tier(tables.native_tiers, npc);
            table_tier && stats.band_vs_table.size() < ks::SweepStats::kPairCap) {
            stats.band_vs_table.emplace_back(*best_native, *table_tier);
        }
    }
    if (!has_rung) {
        ++stats.unrunged;
        stats.unrunged_set.insert(static_cast<std::uint32_t>(npc));
    }

    // The choice is made in ks_logic from plain values; the switch below carries it out on the
    // character and counts it. area_tier means something just when area_tier_known is true, as 0
    // stands in otherwise.
    const auto decision = ks::decide(has_rung, has_band, npc, ctx.tier, ctx.area_tier_known, ctx.area_tier,
                                     ks::NpcTables{tables.native_tiers, tables.excluded});
    const auto remove_all = [&] {
        for (std::uint32_t id : collected) chr_set::remove_speffect(chr, id);
    };
    switch (decision.decision) {
        case ks::Decision::Rerung:
        case ks::Decision::UpScale: {
            // The order matters: the old effects go first, then the maximum HP is read, then the
            // new rung is added. The recorded value is thus taken before the new rung, and a later
            // visit checks against it whether the rescale took hold.
            remove_all();
            const std::int32_t before = chr_set::max_hp(chr);
            chr_set::add_speffect(chr, ctx.target_rung);
            ++stats.rescaled;
            if (load_status == 0) ++stats.rescaled_unloaded;
            if (auto g = state().watch.lock()) rw::record(**g, key, ctx.now_ms, npc, before);
            if (decision.decision == ks::Decision::UpScale) {
                ++stats.up_scaled_native;
                if (decision.on_area_tier) {
                    ks::bump(stats.area_placed);
                    stats.area_moved_set.insert(static_cast<std::uint32_t>(npc));
                }
            }
            break;
        }
        case ks::Decision::DownScale: {
            // A band can consist of several effects. It is in place when the sizes match and each
            // id is present in either order: for a band of A and B, carrying B and A is settled,
            // while A alone, A twice, or A, B and C is rebuilt. Without this check the band would
            // be removed and added again on each sweep.
            const auto ids = decision.band->ids();
            const bool in_place = collected.size() == ids.size() &&
                                  std::all_of(ids.begin(), ids.end(), [&](std::uint32_t id) {
                                      return std::find(collected.begin(), collected.end(), id) != collected.end();
                                  });
            if (in_place) {
                ++stats.settled;
                break;
            }
            remove_all();
            for (std::uint32_t id : ids) chr_set::add_speffect(chr, id);
            ++stats.down_scaled;
            if (decision.on_area_tier) {
                ks::bump(stats.area_down);
                stats.area_down_set.insert(static_cast<std::uint32_t>(npc));
            }
            break;
        }
        case ks::Decision::KeepBand: ++stats.kept; break;
        // Takes the scaling effects away and puts nothing in their place.
        case ks::Decision::ClearBand:
            remove_all();
            ++stats.cleared;
            break;
        case ks::Decision::LeaveVanilla:
            ++stats.left_vanilla;
            stats.left_vanilla_set.insert(static_cast<std::uint32_t>(npc));
            break;
    }
}

// --- the tick ----------------------------------------------------------------------------------------

namespace {

// Where a sliced walk over the main set and the 196 world-block sets stopped: set 0 is the main
// set, sets 1..196 the blocks. Host addresses do not outlive a frame, so a walk resumes by
// position; a set that shrank in between is left at its new end.
struct WalkCursor {
    std::size_t set = 0;
    std::uint32_t entry = 0;
    bool done() const { return set > chr_set::kWorldBlockSets; }
};

// Visits characters from the cursor on until `budget` of them were visited or the walk ends.
template <class Fn>
void walk_slice(std::uintptr_t world, WalkCursor& cursor, std::size_t budget, Fn&& fn) {
    std::size_t visited = 0;
    while (!cursor.done() && visited < budget) {
        // Set 1 of the cursor is block 0, hence the subtraction.
        const std::uintptr_t set = cursor.set == 0 ? chr_set::named_set(world, chr_set::SetName::Main)
                                                   : chr_set::block_set(world, cursor.set - 1);
        // A set whose pointers are implausible keeps a count of 0, so the walk steps over it to
        // the next set instead of stopping there.
        std::uint32_t count = 0;
        std::uintptr_t entries = 0;
        if (mem::plausible_pointer(set)) {
            entries = mem::read_pointer(set + chr_set::kSetEntries);
            if (mem::plausible_pointer(entries)) count = mem::read<std::uint32_t>(set + chr_set::kSetCount);
        }
        while (cursor.entry < count && visited < budget) {
            const std::uintptr_t entry = entries + std::uintptr_t{cursor.entry} * chr_set::kEntrySize;
            // Advanced before the pointer check, so an empty slot cannot hold the walk in place.
            // Such slots do not use up the budget either, which counts visited characters.
            ++cursor.entry;
            const std::uintptr_t chr = mem::read_pointer(entry);
            if (!mem::plausible_pointer(chr)) continue;
            ++visited;
            fn(chr, mem::read<std::uint8_t>(entry + chr_set::kEntryLoadStatus));
        }
        // Also true when the budget ran out on the set's last entry, so the next slice begins with
        // the following set. A set that shrank below the cursor is left in the same way.
        if (cursor.entry >= count) {
            ++cursor.set;
            cursor.entry = 0;
        }
    }
}

// A sweep under way: what its first frame decided, and how far its walks came.
struct SweepRun {
    // The order is fixed. The census has to finish before the first change, because it reads the
    // rungs that Apply replaces and gives the area tier that Apply's decisions use.
    enum class Phase : std::uint8_t { Census, Apply, Finish };
    std::uint64_t epoch = 0;
    std::int32_t region = 0;
    unsigned tier = 0;
    std::uint32_t rung = 0;
    std::optional<std::int32_t> sphere_target;
    std::int32_t max_target = 0;
    bool dlc = false;
    bool sample = false;
    chr_set::InstanceWords player_key;
    SettleReport report;
    std::uint64_t fingerprint = 0;
    // The fingerprint of the sweep before this one. finish_sweep compares the two to tell whether
    // the world stayed the same.
    std::optional<std::uint64_t> last_fingerprint;
    unsigned interval = kBaseInterval;
    Phase phase = Phase::Census;
    WalkCursor cursor;
    ks::SweepStats stats;
    std::optional<unsigned> area_tier;
    std::string_view source = " UNKNOWN";
};

// Holds the sweep between ticks. It is empty while tick is working on one, because tick moves the
// sweep out and puts it back if it is unfinished.
ks_base::Poisonable<std::optional<SweepRun>>& sweep_run() {
    static ks_base::Poisonable<std::optional<SweepRun>> run;
    return run;
}

void drop_run() {
    // The gate is reopened just when there was a sweep to drop. Starting it had already stamped
    // last_sweep_tick, and without the reset its replacement would wait as though it had finished.
    if (auto g = sweep_run().lock(); g && **g) {
        **g = std::nullopt;
        if (auto gate = state().gate.lock()) (*gate)->last_sweep_tick.reset();
    }
}

// The area tier: the host's own tier of the region, else this sweep's census, else one the
// census gave earlier in this region.
void settle_area_tier(SweepRun& run) {
    const auto median = run.stats.census_median();
    std::optional<unsigned> latched;
    if (auto g = state().latch.lock()) {
        AreaLatch& l = **g;
        // A latch from another region is replaced before use. Say a census here gave tier 4: a
        // later sweep here without a median falls back on 4, but not once a sweep in another
        // region has come between.
        if (!l.valid || l.region != run.region) l = AreaLatch{true, run.region, std::nullopt};
        if (median) l.tier = median;
        latched = l.tier;
    }
    // The baked tier has precedence even when a census median exists. The latch above has been
    // updated by then all the same.
    if (auto baked = ks::baked_area_tier(ks::baked_area_tier_table(), run.region)) {
        run.area_tier = baked;
        run.source = " BAKED";
    } else if (median) {
        run.area_tier = median;
        run.source = "";
    } else if (latched) {
        run.area_tier = latched;
        run.source = " LATCHED";
    }
}

// The last frame of a sweep: the small player and summon sets, then its lines and the next interval.
void finish_sweep(SweepRun& run, std::uintptr_t world, std::uint8_t player_team, const SweepContext& ctx) {
    auto& st = state();
    ks::SweepStats& stats = run.stats;
    log_phantom_census(world, player_team);

    // walk_slice covers the main and block sets, so hostile phantoms in these two sets are reached
    // here. Both sets are walked in a single frame.
    for (auto set : {chr_set::SetName::Player, chr_set::SetName::Summon}) {
        chr_set::for_each_entry(chr_set::named_set(world, set), [&](std::uintptr_t chr, std::uint8_t status) {
            visit(status);
            const std::uint32_t type = chr_set::chr_type(chr);
            if (std::find(std::begin(kHostilePhantomTypes), std::end(kHostilePhantomTypes), type) ==
                std::end(kHostilePhantomTypes)) {
                return;
            }
            // apply_to_character reports through the counters, so a rise in rescaled is how this
            // loop learns that the phantom was changed.
            const std::uint32_t before = stats.rescaled;
            apply_to_character(chr, status, ctx, stats);
            if (stats.rescaled > before) {
                ks_base::log::info(kTarget, "enemy-scaling: scaled hostile phantom (chr_type={} team={} npc_id={})",
                                  type, chr_set::team_type(chr), chr_set::npc_id(chr));
            }
        });
    }

    if (auto g = st.settle_release_logged.lock(); g && !**g) {
        **g = true;
        // The counts cover the whole sweep so far. A character met in both the census and the
        // apply walk is counted twice, and the co-op walk adds the summon set.
        const auto c = load_status_counts();
        ks_base::log::info(kTarget,
                          "enemy-scaling: settle release after {}ms (region stable {}ms, flaps {}); swept {}; "
                          "chr_load_status seen unloaded={} init={} active={} netinit={} ready={} unloading={}",
                          run.report.since_warp, run.report.since_change, run.report.flaps, stats.rescaled, c[0], c[1],
                          c[2], c[3], c[4], c[5]);
    }

    if (auto g = st.signature.lock()) {
        auto sig = signature_of(run.region, run.rung, stats);
        // An outcome equal to the last one keeps the samples, the summary and the id probe quiet,
        // so a steady world does not fill the log.
        if (**g != sig) {
            **g = std::move(sig);
            if (run.sample && !stats.samples.empty()) {
                ks_base::log::info(kTarget, "{}", ks::samples_line(run.region, run.rung, stats.samples));
            }
            // A sweep that rescaled, lowered, kept and cleared nobody gets no summary line, though
            // its signature has been stored.
            if (stats.rescaled != 0 || stats.down_scaled != 0 || stats.kept != 0 || stats.cleared != 0) {
                shared::crash_handler::stamp_scaling_sweep(stats.rescaled, stats.rescaled_unloaded,
                                                           stats.recompute_failed_loaded);
                rw::Summary watch;
                if (auto w = st.watch.lock()) watch = rw::summary(**w, ctx.now_ms);
                ks::SummaryFacts facts{run.region,   run.tier,      run.sphere_target, run.max_target,
                                       run.dlc,      watch.entries, watch.stale,       watch.cap_dropped,
                                       run.area_tier, run.source};
                ks_base::log::info(kTarget, "{}", ks::summary_line(stats, facts));
            }
            if (shared::probes::is_enabled("KS_SCALING_IDS_PROBE", "scaling_ids")) {
                for (const auto& line : ks::ids_probe_lines(stats, run.region)) ks_base::log::info(kTarget, "{}", line);
            }
        }
    }

    // Quiet means that no effect was changed and the fingerprint equals the previous sweep's. The
    // first sweep has no earlier fingerprint and so is not quiet. A band found in place counts as
    // settled and does not disturb this.
    const bool quiet = stats.rescaled == 0 && stats.down_scaled == 0 && stats.cleared == 0 &&
                       run.last_fingerprint == run.fingerprint;
    const unsigned next = ks::next_interval(run.interval, quiet);
    // Written at the end, so a sweep dropped halfway changes neither the interval nor the
    // fingerprint that the next one is measured against.
    if (auto g = st.gate.lock()) {
        (*g)->interval = next;
        (*g)->last_fingerprint = run.fingerprint;
    }
    if (next != run.interval) ks_base::log::info(kTarget, "{}", ks::interval_line(run.interval, next));
}

// One frame's share of a sweep under way; true once it has finished.
bool continue_sweep(SweepRun& run, std::uintptr_t world, std::uint8_t player_team, std::uint64_t now) {
    // A phase that completes hands over on the next tick instead of running on. With the tick that
    // sets it up, a sweep therefore takes at least four: start, census, apply and finish.
    if (run.phase == SweepRun::Phase::Census) {
        walk_slice(world, run.cursor, kCensusSlice, [&](std::uintptr_t chr, std::uint8_t status) {
            visit(status);
            // The player's own effects must not weigh on the area tier.
            if (chr_set::instance_key(chr) == run.player_key) return;
            census_character(chr, run.stats);
        });
        if (!run.cursor.done()) return false;
        settle_area_tier(run);
        run.phase = SweepRun::Phase::Apply;
        // The apply walk starts again from the main set.
        run.cursor = WalkCursor{};
        return false;
    }
    // Rebuilt on each tick from the stored run, with the current time for the rescale watch and
    // the tables of the moment.
    const SweepContext ctx{run.area_tier.has_value(), run.area_tier.value_or(0), run.player_key.low,
                           run.player_key.high,       run.tier,                 run.rung,
                           run.sample,                now,                      host_tables()};
    if (run.phase == SweepRun::Phase::Apply) {
        walk_slice(world, run.cursor, kApplySlice, [&](std::uintptr_t chr, std::uint8_t status) {
            visit(status);
            apply_to_character(chr, status, ctx, run.stats);
        });
        if (!run.cursor.done()) return false;
        run.phase = SweepRun::Phase::Finish;
        return false;
    }
    finish_sweep(run, world, player_team, ctx);
    return true;
}

}  // namespace

// Returns the area toast on the tick that sets up a sweep, and nothing on the others. Calls are
// expected once per frame, since the intervals are counted in calls and each call does one slice
// of work.
std::optional<std::string> tick() {
    auto& st = state();
    const auto ov = current_override();
    // Pausing drops the sweep under way; effects already placed on characters stay.
    if (ov.kind == ks::ScalingOverride::Kind::Paused) {
        drop_run();
        return std::nullopt;
    }
    // Without a configuration the seed's mode has nothing to scale by. A forced tier does not need
    // one and passes on.
    if (ov.kind == ks::ScalingOverride::Kind::Seed) {
        bool configured = false;
        {
            auto g = st.config.lock();
            if (!g) ks_base::panic("enemy-scaling: the configuration lock is poisoned");
            configured = (**g).has_value();
        }
        if (!configured) {
            drop_run();
            return std::nullopt;
        }
    }
    // Counted after the mode checks, so paused ticks do not use up the interval. The counter may
    // wrap: the unsigned subtractions below still give the right distance.
    const std::uint32_t tick_no = st.tick_counter.fetch_add(1);

    const std::uintptr_t world = chr_set::world_chr_man();
    const std::uintptr_t player = game::main_player();
    // With no world, no player or a dead player, the sweep is dropped rather than kept for later.
    if (world == 0 || player == 0 || chr_set::hp(player) < 1) {
        drop_run();
        return std::nullopt;
    }
    // The seed's targets and the host's area tiers are keyed by the folded id, not the raw one.
    const auto region = static_cast<std::int32_t>(kestrune_tessary::region::folded_play_region_of(player));
    const auto player_key = chr_set::instance_key(player);
    const std::uint8_t player_team = chr_set::team_type(player);
    const std::uint64_t now = now_ms();

    // The world must have settled after a warp and a region change before a sweep.
    SettleReport report;
    bool region_changed = false;
    {
        auto g = st.settle.lock();
        if (!g) return std::nullopt;
        Settle& s = **g;
        // On the first tick there is no region yet; that starts the region time but is not counted
        // as a flap.
        if (!s.region || *s.region != region) {
            if (s.region && s.flaps != UINT32_MAX) ++s.flaps;
            s.region = region;
            s.region_changed_ms = now;
            region_changed = true;
        }
        // A missing time or a clock that stepped back gives 0, which does not pass the settle
        // check, instead of a huge unsigned difference.
        const auto since = [now](std::optional<std::uint64_t> at) { return at && now > *at ? now - *at : 0; };
        const bool warp_settled = !s.last_warp_ms || since(s.last_warp_ms) > kWarpSettleMs;
        const bool region_settled = !s.region_changed_ms || since(s.region_changed_ms) > kRegionSettleMs;
        report = {since(s.last_warp_ms), since(s.region_changed_ms), s.flaps};
        // Dropped here, a sweep cannot go on with the tier of a region the player has just left.
        if (!(warp_settled && region_settled)) {
            drop_run();
            return std::nullopt;
        }
    }

    // A sweep under way goes on where the last frame left it, unless a warp, a new override or a
    // new configuration came in between (the region is settled, so it is still the sweep's).
    {
        // Moved out under the lock and worked on without it, so the lock is not held during a
        // walk.
        std::optional<SweepRun> run;
        if (auto g = sweep_run().lock(); g && **g) {
            run = std::move(**g);
            **g = std::nullopt;
        }
        if (run) {
            if (run->epoch == sweep_epoch().load(std::memory_order_acquire) && run->region == region) {
                if (!continue_sweep(*run, world, player_team, now)) {
                    if (auto g = sweep_run().lock()) **g = std::move(run);
                }
                return std::nullopt;
            }
            // A stale sweep is not put back. With the gate reopened, this same tick can go on to
            // start its replacement.
            if (auto gate = st.gate.lock()) (*gate)->last_sweep_tick.reset();
        }
    }

    // Within the base interval of the last sweep none is due whatever the characters are: the
    // walk for their fingerprint waits until one may be.
    {
        auto g = st.gate.lock();
        if (!g) return std::nullopt;
        RepeatGate& gate = **g;
        if (region_changed) gate.interval = kBaseInterval;
        // After a sweep stamped at tick 100, ticks 101 to 129 end here, and 130 is the first to go
        // on to the fingerprint.
        if (gate.last_sweep_tick && tick_no - *gate.last_sweep_tick < kBaseInterval) return std::nullopt;
    }

    ks::Fingerprint fp;
    // This walk covers the characters and their load status in one frame, without slices, but does
    // not feed the load status counters.
    chr_set::for_each_world_character(world, [&](std::uintptr_t chr, std::uint8_t status) { fp.add(chr, status); });
    const std::uint64_t fingerprint = fp.value();

    unsigned interval = kBaseInterval;
    std::optional<std::uint64_t> last_fingerprint;
    {
        auto g = st.gate.lock();
        if (!g) return std::nullopt;
        RepeatGate& gate = **g;
        if (region_changed) gate.interval = kBaseInterval;
        if (gate.last_sweep_tick) {
            const std::uint32_t since = tick_no - *gate.last_sweep_tick;
            const unsigned wait = std::max(kBaseInterval, gate.interval);
            // A longer interval holds while the characters stay the same. With an interval of 120
            // and a sweep stamped at tick 100, tick 150 returns on an equal fingerprint and sweeps
            // on a different one; from tick 220 on a sweep is due either way.
            if (since < wait && (since < kBaseInterval || gate.last_fingerprint == fingerprint)) return std::nullopt;
        }
        // Stamped before the tier is known, so a region that is not scaled is also looked at again
        // after the base interval at the earliest, not on the next tick.
        gate.last_sweep_tick = tick_no;
        interval = gate.interval;
        last_fingerprint = gate.last_fingerprint;
    }
    // Has to come before tier_of_sweep, whose co-op walk already counts towards this sweep.
    zero_load_status_counts();

    // Read before the tier is worked out, so a change that raises the epoch in between leaves this
    // sweep stale instead of letting it run with outdated values.
    const std::uint64_t epoch = sweep_epoch().load(std::memory_order_acquire);
    auto sweep = tier_of_sweep(ov, world, region);
    if (!sweep) return std::nullopt;
    const unsigned tier = std::min(sweep->tier, ks::kTopTier);

    // The rune rewards may rewrite thousands of rows: this frame walks no characters.
    rune_rewards::apply_scaling(tier);

    SweepRun run;
    run.epoch = epoch;
    run.region = region;
    run.tier = tier;
    // The SpEffect that apply_to_character aims for, fixed for the whole sweep.
    run.rung = ks::rung(tier).speffect;
    run.sphere_target = sweep->sphere_target;
    run.max_target = sweep->max_target;
    run.dlc = sweep->dlc;
    run.sample = samples_on();
    run.player_key = player_key;
    run.report = report;
    run.fingerprint = fingerprint;
    run.last_fingerprint = last_fingerprint;
    run.interval = interval;
    // No character is changed on this tick; the census begins with the next one.
    if (auto g = sweep_run().lock()) **g = std::move(run);
    return std::move(sweep->toast);
}

// --- shared counters and test support --------------------------------------------------------------

void count_load_status(std::uint8_t status) {
    // The check keeps unexpected values inside the bounds of the six counters. Relaxed order is
    // enough, since the counts guard no other data.
    if (status < 6) state().load_counts[status].fetch_add(1, std::memory_order_relaxed);
}

std::array<std::uint32_t, 6> load_status_counts() {
    std::array<std::uint32_t, 6> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = state().load_counts[i].load(std::memory_order_relaxed);
    return out;
}

void zero_load_status_counts() {
    for (auto& c : state().load_counts) c.store(0, std::memory_order_relaxed);
}

void reset_for_test() {
    // Goes through lock_ignore_poison, so a test that left a lock poisoned can still be cleaned up
    // after.
    auto& st = state();
    *st.config.lock_ignore_poison() = std::nullopt;
    st.coop.store(0);
    // The same word that State starts with.
    st.override_word.store(-2);
    *st.settle.lock_ignore_poison() = Settle{};
    *st.gate.lock_ignore_poison() = RepeatGate{};
    st.tick_counter.store(0);
    *st.latch.lock_ignore_poison() = AreaLatch{};
    *st.phantom_census.lock_ignore_poison() = std::nullopt;
    st.shown_texts.lock_ignore_poison()->clear();
    *st.last_unscaled.lock_ignore_poison() = std::nullopt;
    st.partners.store(0);
    *st.signature.lock_ignore_poison() = std::nullopt;
    *st.settle_release_logged.lock_ignore_poison() = false;
    *st.watch.lock_ignore_poison() = rw::RescaleWatch{};
    zero_load_status_counts();
    *st.host_tables.lock_ignore_poison() = std::nullopt;
    *sweep_run().lock_ignore_poison() = std::nullopt;
    // The epoch is raised, not set back to 0, so a value held by an earlier sweep does not come
    // round again.
    abandon_sweep();
}

namespace test_support {

bool sweep_in_progress() {
    auto g = sweep_run().lock();
    // True between ticks while a sweep is parked, including one that has gone stale and is yet to
    // be discarded by tick.
    return g && **g;
}

// An empty argument goes back to the tables of ks_logic.
void set_host_tables(std::optional<HostTables> tables) { *state().host_tables.lock_ignore_poison() = tables; }

}  // namespace test_support

}  // namespace kestrune_tessary::scaling
