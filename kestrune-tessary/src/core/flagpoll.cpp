#include "kestrune_tessary/core/flagpoll.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <utility>

#include "kestrune_tessary/core/check_reports.hpp"
#include "kestrune_tessary/core/bingo_progress.hpp"
#include "kestrune_tessary/checks/flagpoll.hpp"
#include "kestrune_tessary/checks/honeblade_lots.hpp"
#include "kestrune_tessary/core/honeblade_split.hpp"
#include "kestrune_tessary/core/core_helpers.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "ks_logic/checks/sweep.hpp"
#include "ks_logic/checks/sweep_watch.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "ks_logic/delivery/great_runes.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client/client.hpp"

namespace kestrune_tessary::core {

namespace {

constexpr std::uint32_t kPollEvery = 15;
constexpr std::string_view kFelledPrefix = "Felled: ";

// Whether the client lists the location as checked; one it does not know counts as not checked.
bool is_checked(const tessary_rs::client::Client& client, std::int64_t location) {
    auto it = client.location_checked.find(location);
    return it != client.location_checked.end() && it->second;
}

// A location of this seed the server does not hold as checked yet.
bool is_open(const SeedTables& seed, const tessary_rs::client::Client& client, std::int64_t location) {
    return seed.slot_locations.contains(location) && !is_checked(client, location);
}

void poll_console_line(const TickContext& ctx, std::string text) { shared::core::log_string(ctx.driver, std::move(text)); }

std::uint32_t effective_trigger(std::uint32_t trigger) {
    if (trigger >= kAliasedTriggerFirst && trigger <= kAliasedTriggerFirst + 2) return kAliasedTriggerTarget;
    return trigger;
}

}  // namespace

// What a poll found; outside the anonymous namespace, as the poll under way (FlagPollState) holds
// one between ticks.
struct SweptMember {
    std::int64_t location = 0;
    std::uint32_t flag = 0;
};

struct Banner {
    std::size_t taken = 0;
    std::uint32_t trigger = 0;
    std::int64_t last_member = 0;
};

struct PollFindings {
    std::vector<std::int64_t> candidates;
    std::unordered_set<std::int64_t> flag_found;
    std::vector<SweptMember> flush;
    std::vector<ks_logic::sweep_watch::SweepObservation> observations;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> implied;  // trigger, fired-on
    std::vector<Banner> banners;
};

namespace {

// The seed's own-location set is built (the map-progression phase latches it with its targets).
bool tables_built(const SeedTables& seed) { return seed.progression_targets_applied; }

std::uint32_t guarding_flag(const SeedTables& seed, std::int64_t location) {
    if (!seed.flag_poll_table) return 0;
    auto it = seed.flag_poll_table->find(location);
    return it == seed.flag_poll_table->end() ? 0 : it->second;
}

std::vector<std::string> reached_regions(const TickContext& ctx, const SeedTables& seed, const FlagPollState& fp) {
    std::vector<std::string> reached;
    const auto* client = connected_client(ctx);
    if (client == nullptr) return reached;
    for (const auto& [region, gate] : fp.attunement_gates) {
        std::uint64_t touched = 0;
        for (auto location : gate.members) {
            if (seed.slot_locations.contains(location) && is_checked(*client, location)) ++touched;
        }
        if (touched >= gate.threshold) reached.push_back(region);
    }
    return reached;
}

void bloom(const FlagPollState& fp, const std::string& region) {
    auto it = fp.bloom_flags.find(region);
    if (it == fp.bloom_flags.end()) return;
    for (auto flag : it->second) (void)event_flags::set_flag(flag, true);
}

void prime_attunement(const TickContext& ctx, const SeedTables& seed, FlagPollState& fp) {
    if (fp.attunement_primed || fp.attunement_gates.empty()) return;
    for (const auto& region : reached_regions(ctx, seed, fp)) {
        bloom(fp, region);
        fp.attuned_regions.insert(region);
    }
    fp.attunement_primed = true;
    ks_base::log::info(kLogTarget, "attunement primed: {} region(s) already attuned on connect (bloomed, banner suppressed)",
                      fp.attuned_regions.size());
}

// Members of a fired group that are still open become candidates and join the flush list.
std::size_t take_members(const SeedTables& seed, const tessary_rs::client::Client& client,
                         const std::vector<std::int64_t>& members, PollFindings& out, std::int64_t& last) {
    std::size_t taken = 0;
    for (auto member : members) {
        if (!is_open(seed, client, member)) continue;
        out.candidates.push_back(member);
        out.flush.push_back({member, guarding_flag(seed, member)});
        last = member;
        ++taken;
    }
    return taken;
}

void find_location_sweeps(const SeedTables& seed, const FlagPollState& fp, const tessary_rs::client::Client& client,
                          PollFindings& out) {
    for (const auto& [parent, members] : fp.location_sweeps) {
        auto it = seed.flag_poll_table->find(parent);
        if (it == seed.flag_poll_table->end() || !event_flags::get_flag(it->second)) continue;
        std::int64_t last = 0;
        take_members(seed, client, members, out, last);
    }
}

// One flag-sweep group: its observation, and its open members when it fired.
void find_flag_sweep(const SeedTables& seed, const FlagPollState& fp, const tessary_rs::client::Client& client,
                     std::uint32_t trigger, const std::vector<std::int64_t>& members, PollFindings& out,
                     event_flags::TickFlagReader& flags) {
    const std::uint32_t effective = effective_trigger(trigger);
    const bool own = flags.get(effective);
    bool fired = own;
    std::uint32_t fired_on = effective;
    if (!fired && effective == kImpliedGroupFlag) {
        for (auto implied : kImpliedTerminalFlags) {
            if (flags.get(implied)) {
                fired = true;
                fired_on = implied;
                break;
            }
        }
    }
    out.observations.push_back({members.size(), trigger, own});
    if (!fired) return;
    if (fired_on != effective) out.implied.emplace_back(trigger, fired_on);
    std::int64_t last = 0;
    const std::size_t taken = take_members(seed, client, members, out, last);
    if (taken > 0 && !fp.sweep_banners_shown.contains(trigger)) {
        out.banners.push_back({taken, trigger, last});
    }
}

}  // namespace

// A poll spread over ticks: the table's entries and the sweep groups' triggers as they stood when
// it began, how far it has read them, and what it has found so far.
using FlagPollEntries = std::shared_ptr<const std::vector<std::pair<std::int64_t, std::uint32_t>>>;

struct FlagPollState::PollPass {
    FlagPollEntries entries;
    std::size_t next_entry = 0;
    bool location_sweeps_done = false;
    std::vector<std::uint32_t> triggers;  // in flag order, so lines come out the same on every run
    std::size_t next_trigger = 0;
    std::vector<std::uint32_t> collected;  // guarding flags of own locations already checked, in table order
    // The key-item flags the client's own grants set, as they stood at the start of this share: a
    // grant between two shares sets its flag after the pass began.
    std::set<std::uint32_t> newly_set;
    PollFindings found;
};

namespace {

const FlagPollEntries& no_entries() {
    static const FlagPollEntries none = std::make_shared<const std::vector<std::pair<std::int64_t, std::uint32_t>>>();
    return none;
}

std::shared_ptr<FlagPollState::PollPass> begin_pass(const SeedTables& seed, const FlagPollState& fp,
                                                    const tessary_rs::client::Client* client) {
    auto pass = std::make_shared<FlagPollState::PollPass>();
    if (client == nullptr || !seed.flag_poll_table) {
        pass->location_sweeps_done = true;
        return pass;
    }
    pass->entries = fp.entries ? fp.entries : no_entries();
    pass->collected.reserve(fp.synced_collected.size());
    pass->triggers.reserve(fp.flag_sweeps.size());
    for (const auto& entry : fp.flag_sweeps) pass->triggers.push_back(entry.first);
    std::sort(pass->triggers.begin(), pass->triggers.end());
    return pass;
}

// Reads on from where the pass stopped until this tick's share is spent; true when it has read
// everything.
bool advance_pass(const TickContext& ctx, const SeedTables& seed, const CheckState& checks,
                  const tessary_rs::client::Client* client, FlagPollState::PollPass& pass) {
    const auto& entries = pass.entries ? *pass.entries : *no_entries();
    if (client == nullptr || !seed.flag_poll_table) {
        return pass.next_entry >= entries.size() && pass.next_trigger >= pass.triggers.size();
    }
    std::size_t spent = 0;
    event_flags::TickFlagReader flags;
    // Read again on every share: a key item granted since the last one (the received items' grant
    // rider, the mirror pass) has set its flag, and the location it guards is not the player's find.
    if (pass.next_entry < entries.size() && !checks.flag_poll.key_item_guard.empty()) {
        const auto& lookups = flag_poll_lookups();
        pass.newly_set = lookups.newly_set_snapshot ? lookups.newly_set_snapshot() : std::set<std::uint32_t>{};
    }
    // Own locations: the checked ones give the flags the pickup sync expects, in the table's order;
    // an open one whose guarding flag is set (and was not at the baseline, nor set by a key item of
    // our own) is found.
    while (pass.next_entry < entries.size() && spent < kFlagPollSlice) {
        const auto& entry = entries[pass.next_entry++];
        ++spent;
        const std::size_t collected = pass.collected.size();
        flags_of_checked(std::span(&entry, 1), seed.slot_locations, pass.collected, ctx);
        if (pass.collected.size() != collected) continue;
        // Not collected: another slot's location, or an open one of ours. Most flags are not set:
        // reading the flag first spares them the lookups that only decide whether a set flag counts.
        const auto [location, flag] = entry;
        if (!flags.get(flag)) continue;
        if (!seed.slot_locations.contains(location)) continue;
        if (checks.flag_poll_baseline.contains(flag)) continue;
        if (ks_logic::flagpoll::is_guarded(location, flag, checks.flag_poll.key_item_guard, pass.newly_set)) continue;
        pass.found.candidates.push_back(location);
        pass.found.flag_found.insert(location);
    }
    if (pass.next_entry < entries.size()) return false;
    if (!pass.location_sweeps_done) {
        find_location_sweeps(seed, checks.flag_poll, *client, pass.found);
        pass.location_sweeps_done = true;
        spent += checks.flag_poll.location_sweeps.size();
    }
    while (pass.next_trigger < pass.triggers.size() && spent < kFlagPollSlice) {
        const std::uint32_t trigger = pass.triggers[pass.next_trigger++];
        const auto group = checks.flag_poll.flag_sweeps.find(trigger);
        if (group == checks.flag_poll.flag_sweeps.end()) continue;  // tables replaced meanwhile
        spent += 1 + group->second.size();
        find_flag_sweep(seed, checks.flag_poll, *client, trigger, group->second, pass.found, flags);
    }
    return pass.next_trigger >= pass.triggers.size();
}

std::string banner_name(const FlagPollState& fp, const Banner& banner) {
    for (const auto& boss : fp.boss_locks) {
        if (boss.defeat_flag != banner.trigger) continue;
        std::string_view name = boss.name;
        if (name.starts_with(kFelledPrefix)) name.remove_prefix(kFelledPrefix.size());
        return std::string(name);
    }
    if (auto it = fp.location_regions.find(banner.last_member); it != fp.location_regions.end()) return it->second;
    return "Boss sweep";
}

// The flags of `now` that `before` lacks, when `before` is a subsequence of `now` (both read
// from one table in its order); nothing when it is not.
std::optional<std::vector<std::uint32_t>> flags_added(const std::vector<std::uint32_t>& before,
                                                      const std::vector<std::uint32_t>& now) {
    std::vector<std::uint32_t> added;
    std::size_t kept = 0;
    for (const std::uint32_t flag : now) {
        if (kept < before.size() && before[kept] == flag) {
            ++kept;
        } else {
            added.push_back(flag);
        }
    }
    if (kept != before.size()) return std::nullopt;
    return added;
}

// The pickup sync gets a new collected-flag set only when the checked locations' flags changed
// since the last poll: building and dropping a set of every checked location's flag on each poll
// cost the frame more than the rest of the poll's end. Locations only become checked, so a poll
// of the same table usually hands over just the flags of the new ones. Both shortcuts hold only
// for the table the record was read from: another seed's or slot's table (the per-seed reset drops
// the record) always installs its own set, an empty one too, in place of the one the hook holds.
void sync_pickups(FlagPollState& fp, const FlagPollEntries& entries, std::vector<std::uint32_t>& collected) {
    if (entries != nullptr && entries == fp.synced_entries) {
        if (collected == fp.synced_collected && detour::recheck_pending_pickups()) return;
        if (auto added = flags_added(fp.synced_collected, collected); added && detour::add_collected_flags(*added)) {
            fp.synced_collected = std::move(collected);
            return;
        }
    }
    detour::sync_pending_pickups(std::unordered_set<std::uint32_t>(collected.begin(), collected.end()));
    fp.synced_collected = std::move(collected);
    fp.synced_entries = entries;
}

void lines_and_banners(const TickContext& ctx, FlagPollState& fp, const PollFindings& found) {
    if (!found.observations.empty() && !(fp.sweep_watch.seeded && found.observations == fp.observed_groups)) {
        fp.sweep_census.clear();
        for (const auto& o : found.observations) fp.sweep_census[o.trigger_flag] = o.set;
        for (const auto& line : ks_logic::sweep_watch::observe_groups(fp.sweep_watch, found.observations)) {
            ks_base::log::info(kLogTarget, "{}", line);
        }
        fp.observed_groups = found.observations;
    }
    for (const auto& [trigger, fired_on] : found.implied) {
        if (!fp.implied_terminal_logged.insert(trigger).second) continue;
        ks_base::log::info(kLogTarget, "sweep: group {} fired on implied terminal flag {} (the group's own flag never landed)",
                          trigger, fired_on);
    }
    for (const auto& banner : found.banners) {
        if (!fp.sweep_banners_shown.insert(banner.trigger).second) continue;
        const std::string name = banner_name(fp, banner);
        ks_base::log::info(kLogTarget, "Sweep: {} [trigger flag {}] -- {} check(s) granted.", name, banner.trigger,
                          banner.taken);
        poll_console_line(ctx, fmt::format("Sweep: {} -- {} checks granted.", name, banner.taken));
    }
}

void flush(const TickContext& ctx, FlagPollState& fp, bingo_state::BingoCard& card, const PollFindings& found) {
    if (!found.flush.empty()) {
        auto unset = event_flags::collect_unset_flags(found.flush, &SweptMember::flag);
        const ks_logic::sweep::FlushSummary summary{static_cast<std::uint32_t>(unset.zero_count),
                                                    static_cast<std::uint32_t>(unset.duplicate_count),
                                                    static_cast<std::uint32_t>(unset.set_count)};
        if (auto text = summary.fmt()) {
            ks_base::log::info(kLogTarget, "sweep-flush: {} member(s) granted, {} flag(s) to assert -- {}",
                              found.flush.size(), unset.ids.size(), *text);
        }
        for (auto flag : unset.ids) {
            if (std::find(fp.owed_sweep_flags.begin(), fp.owed_sweep_flags.end(), flag) == fp.owed_sweep_flags.end()) {
                fp.owed_sweep_flags.push_back(flag);
            }
        }
        if (!fp.flush_burst && !fp.owed_sweep_flags.empty()) {
            fp.flush_burst = FlagPollState::FlushBurst{ctx.clock.now(), fp.owed_sweep_flags.size(), 0};
        }
    }
    // The board's own flags are the player's to set: a sweep never writes them.
    const auto& lookups = flag_poll_lookups();
    if (!fp.owed_sweep_flags.empty() && (lookups.board_watches_flag || card.bingo_board)) {
        std::erase_if(fp.owed_sweep_flags, [&](std::uint32_t flag) {
            return lookups.board_watches_flag ? lookups.board_watches_flag(card, flag) : board_watches_flag(card, flag);
        });
    }
    if (fp.owed_sweep_flags.empty()) return;

    const std::size_t n = fp.owed_sweep_flags.size();
    const auto started = ctx.clock.now();
    for (auto flag : fp.owed_sweep_flags) (void)event_flags::set_flag(flag, true);
    std::erase_if(fp.owed_sweep_flags, [](std::uint32_t flag) { return event_flags::get_flag(flag); });
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(ctx.clock.now() - started).count();
    const std::size_t drained = n - fp.owed_sweep_flags.size();
    if (fp.flush_burst) {
        ++fp.flush_burst->ticks;
        fp.flush_burst->peak = std::max(fp.flush_burst->peak, n);
    }
    if (drained != 0) {
        ks_base::log::info(kLogTarget,
                          "sweep-flush: {} swept member flag(s) confirmed set ({} still owed) [wrote {} flag(s) in {}us]",
                          drained, fp.owed_sweep_flags.size(), n, spent);
    }
    if (fp.owed_sweep_flags.empty() && fp.flush_burst) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock.now() - fp.flush_burst->started).count();
        ks_base::log::info(kLogTarget,
                          "sweep-flush burst: drained {} flag(s) in {}ms across {} tick(s) -- #1006 staggerer is "
                          "warranted only if this is large under co-op",
                          fp.flush_burst->peak, ms, fp.flush_burst->ticks);
        fp.flush_burst.reset();
    }
}

void attune(const TickContext& ctx, const SeedTables& seed, FlagPollState& fp) {
    if (fp.attunement_gates.empty()) return;
    std::vector<std::string> newly;
    for (auto& region : reached_regions(ctx, seed, fp)) {
        if (fp.attunement_primed && !fp.attuned_regions.contains(region)) newly.push_back(region);
    }
    for (const auto& region : newly) bloom(fp, region);
    for (const auto& region : newly) {
        fp.attuned_regions.insert(region);
        poll_console_line(ctx, fmt::format("Attuned to {} -- all graces revealed.", region));
    }
}

void report_found(const TickContext& ctx, SeedTables& seed, CheckState& checks, PollFindings& found) {
    if (found.candidates.empty() || reconcile_io::refusal_latched()) return;
    auto& list = found.candidates;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (const auto& member : found.flush) {
        if (ks_logic::flagpoll::is_new_check(member.location, found.flag_found, list)) {
            seed.sweep_granted_locations.insert(member.location);
        }
    }
    ks_base::log::info(kLogTarget, "flag-poll: {} new check(s)", list.size());
    play_collect_cue(ctx, checks, list);
}

void felled_lines(const TickContext& ctx, FlagPollState& fp) {
    for (const auto& boss : fp.boss_locks) {
        if (fp.felled_bosses.contains(boss.defeat_flag) || !event_flags::get_flag(boss.defeat_flag)) continue;
        fp.felled_bosses.insert(boss.defeat_flag);
        poll_console_line(ctx, boss.name);
    }
}

}  // namespace

bool take_flag_poll_baseline(CheckState& checks, const SeedTables& seed, const SaveFileState& save,
                             const std::function<void()>& write_save) {
    if (checks.flag_poll_baseline_held || !seed.slot_data_applied || !save.save_armed || !seed.flag_poll_table ||
        game::main_player() == 0) {
        return false;
    }
    // Read whole, on one frame: a flag the player sets between two shares of a split reading
    // would be taken for one set before the client ran, and never reported.
    FlagPollState& fp = checks.flag_poll;
    const auto& entries = fp.entries ? *fp.entries : *no_entries();
    std::unordered_set<std::uint32_t> set_flags;
    event_flags::TickFlagReader flags;
    for (const auto& entry : entries) {
        if (flags.get(entry.second)) set_flags.insert(entry.second);
    }
    checks.flag_poll_baseline = std::move(set_flags);
    fp.felled_bosses.clear();
    for (const auto& boss : fp.boss_locks) {
        if (flags.get(boss.defeat_flag)) fp.felled_bosses.insert(boss.defeat_flag);
    }
    checks.flag_poll_baseline_held = true;
    ks_base::log::info(kLogTarget,
                      "flag-poll baseline: {} guarding flags already set on connect (excluded); {} boss(es) already "
                      "felled (banner suppressed)",
                      checks.flag_poll_baseline.size(), fp.felled_bosses.size());
    write_save();
    return true;
}

FlagPollInputs flag_poll_inputs(const SeedConfig& config, std::unordered_map<std::int64_t, std::uint32_t> location_flags) {
    FlagPollInputs in;
    in.location_flags = std::move(location_flags);
    in.flag_sweeps = config.dungeon_sweep_flags;
    in.location_sweeps = config.dungeon_sweeps;
    for (const auto& boss : config.boss_locks) in.boss_locks.push_back({boss.name, boss.boss_location, boss.defeat_flag});
    for (const auto& [region, gate] : config.region_attunement) {
        in.attunement_gates.emplace(region, AttunementGate{gate.members, gate.threshold});
        in.bloom_flags.emplace(region, gate.bloom_flags);
    }
    in.location_regions = config.location_regions;
    // Flags the client's own key-item and great-rune passes set must not read as found checks.
    for (const auto& row : keyitems::key_item_rows()) in.key_item_flags.insert(row.flags.begin(), row.flags.end());
    for (const auto& rune : ks_logic::great_runes::kGreatRuneNames) in.key_item_flags.insert(rune.possession_flag);
    return in;
}

FlagPollTables build_flag_poll_tables(ks_logic::flagpoll::FlagPollConfig file, FlagPollInputs seed) {
    FlagPollTables out;
    if (file.location_flags.empty()) {
        out.table = std::move(seed.location_flags);
    } else {
        out.table = std::move(file.location_flags);
        for (const auto& [location, flag] : seed.location_flags) out.table.insert_or_assign(location, flag);
    }
    seed.location_flags.clear();
    // The split comes before anything is derived from the table: a list built from the affinity
    // flags would miss the repointed lots' pickups and take an affinity unlock for a check.
    out.honeblade_repoints = split_honeblade_table(out.table);
    out.sweeps = std::move(file.sweep_flags);
    for (auto& [trigger, members] : seed.flag_sweeps) out.sweeps.insert_or_assign(trigger, std::move(members));
    seed.flag_sweeps.clear();

    const auto guard = ks_logic::flagpoll::key_item_guard(out.table, seed.key_item_flags);
    if (auto text = ks_logic::flagpoll::key_item_guard_text(guard)) ks_base::log::info(kLogTarget, "{}", *text);
    for (const auto& pair : guard) out.key_item_guard.emplace(pair.location, pair.flag);

    ks_base::log::info(kLogTarget, "flag-poll table: {} location flags ({} sweep groups)", out.table.size(),
                      out.sweeps.size());
    for (const auto& [trigger, members] : out.sweeps) out.sweep_group_locations.insert(members.begin(), members.end());
    out.seed = std::move(seed);
    return out;
}

bool copy_flag_poll_entries(FlagPollTables& tables, std::size_t count) {
    if (tables.entries_copied) return true;
    if (!tables.entries_next) {
        tables.entries.reserve(tables.table.size());
        tables.entries_next = tables.table.cbegin();
    }
    auto& next = *tables.entries_next;
    for (std::size_t n = 0; n < count && next != tables.table.cend(); ++n, ++next) tables.entries.push_back(*next);
    if (next != tables.table.cend()) return false;
    tables.entries_next.reset();
    tables.entries_copied = true;
    return true;
}

void install_flag_poll_tables(CheckState& checks, SeedTables& seed, FlagPollTables tables) {
    FlagPollState& fp = checks.flag_poll;
    // Tables built whole (not a share a tick) have their list copied here.
    copy_flag_poll_entries(tables, tables.table.size());
    fp.entries = std::make_shared<const std::vector<std::pair<std::int64_t, std::uint32_t>>>(std::move(tables.entries));
    fp.key_item_guard = std::move(tables.key_item_guard);
    seed.sweep_group_locations = std::move(tables.sweep_group_locations);
    seed.flag_poll_table = std::move(tables.table);
    fp.flag_sweeps = std::move(tables.sweeps);
    fp.location_sweeps = std::move(tables.seed.location_sweeps);
    fp.boss_locks = std::move(tables.seed.boss_locks);
    fp.attunement_gates = std::move(tables.seed.attunement_gates);
    fp.bloom_flags = std::move(tables.seed.bloom_flags);
    fp.location_regions = std::move(tables.seed.location_regions);
    // The lots move onto the split flags on the tick the poll starts watching those.
    honeblade_lots::configure(std::move(tables.honeblade_repoints));
}

FlagPollLookups& flag_poll_lookups() {
    static FlagPollLookups lookups;
    return lookups;
}

PhaseResult discovery_phase(const TickContext& ctx, const SeedTables& seed, CheckState& checks, TickFrame& frame) {
    if (!tables_built(seed) || !frame.grant_gate) return PhaseResult::next();
    const auto* client = connected_client(ctx);
    std::vector<std::int64_t> found;
    for (const auto& goods : detour::scan_inventory_synthetic_goods()) {
        const auto location = static_cast<std::int64_t>(goods.location_id);
        if (!seed.slot_locations.contains(location)) continue;
        if (client != nullptr && is_checked(*client, location)) continue;
        if (std::find(found.begin(), found.end(), location) == found.end()) found.push_back(location);
    }
    if (found.empty() || reconcile_io::refusal_latched()) return PhaseResult::next();
    ks_base::log::info(kLogTarget, "shop/offline discovery: {} new check(s)", found.size());
    play_collect_cue(ctx, checks, found);
    return PhaseResult::next();
}

PhaseResult flag_poll_phase(const TickContext& ctx, SeedTables& seed, CheckState& checks, const SaveFileState& save,
                            bingo_state::BingoCard& card, const std::function<void()>& write_save) {
    FlagPollState& fp = checks.flag_poll;
    if (!tables_built(seed) || game::main_player() == 0) {
        fp.pass.reset();
        return PhaseResult::next();
    }
    // The baseline is taken as the player enters (the binding phase, or the driver's world-entry
    // hold); no poll runs without it.
    if (!checks.flag_poll_baseline_held && !take_flag_poll_baseline(checks, seed, save, write_save)) {
        return PhaseResult::next();
    }
    // A poll is due every fifteenth tick; one under way goes on every tick until it has read all.
    if (!fp.pass && ctx.ticks.tick_counter % kPollEvery != 0) return PhaseResult::next();
    auto* client = connected_client(ctx);
    if (!fp.pass) {
        prime_attunement(ctx, seed, fp);
        fp.pass = begin_pass(seed, fp, client);
    }
    if (!advance_pass(ctx, seed, checks, client, *fp.pass)) return PhaseResult::next();
    const auto pass = std::move(fp.pass);
    fp.pass.reset();

    PollFindings& found = pass->found;
    if (client != nullptr && seed.flag_poll_table) sync_pickups(fp, pass->entries, pass->collected);
    lines_and_banners(ctx, fp, found);
    flush(ctx, fp, card, found);
    attune(ctx, seed, fp);
    report_found(ctx, seed, checks, found);
    felled_lines(ctx, fp);
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
