/*
 * Carries out the console's "!" commands, which read or change game flags, graces, items, ability
 * locks and other session state. handle_command is the way in: it looks the word up in the command
 * table, bundles the session references into a Console and calls the matching handler. Handlers
 * split and parse their arguments with the small helpers, where an empty optional means bad input
 * and mostly leads to a usage line. Answers go back through the driver's log. What outlives a
 * command is the give backend behind its mutex, the atomic ability masks and the respec request.
 */
#include "kestrune_tessary/integrations/map_engine.hpp"
#include "kestrune_tessary/delivery/live_backend.hpp"
#include "kestrune_tessary/core/command.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/core/core_helpers.hpp"
#include "kestrune_tessary/gameplay/scaling.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "kestrune_tessary/host/warp.hpp"
#include "kestrune_tessary/integrations/tandem_probe.hpp"
#include "kestrune_tessary/progression/ability_lock.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_logic/progression/ability_lock.hpp"
#include "ks_logic/progression/grace_names.hpp"
#include "ks_logic/progression/region_sync.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client/client.hpp"
#include "tessary_rs/client/requests.hpp"
#include "tessary_rs/data/game.hpp"

namespace kestrune_tessary::core {

namespace {

namespace tc = tessary_rs::client;
namespace gn = ks_logic::grace_names;
using Args = std::optional<std::string_view>;

// What a command reaches of the session.
struct Console {
    // References only: a Console is built on the stack in handle_command and must not outlive that
    // call.
    const TickContext& ctx;
    const SeedTables& seed;
    const ProgressionState& progression;
};

// A fixed ASCII set. Unlike std::isspace it ignores the locale and is well defined for negative
// char values, which bytes of UTF-8 text can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Missing and blank arguments both come out as an empty view, so callers need one test for the
// two. The result points into the caller's text.
std::string_view trimmed(Args arguments) {
    std::string_view s = arguments.value_or(std::string_view{});
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Runs of white space count as one break: "  12   0 " gives "12" and "0". The tokens are views
// into the text and must not outlive it.
std::vector<std::string_view> tokens_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        // Trailing white space leaves start at the end of the text; without this test it would add
        // an empty token.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

void reply(const Console& core, std::string text) { shared::core::log_string(core.ctx.driver, std::move(text)); }

// An empty result means an unknown word, and handle_command relies on that. A table entry
// therefore needs a usage text that is not empty, or its command is never recognised.
std::string_view word_usage(std::string_view word) {
    for (const auto& entry : kCommandTable) {
        if (entry.word == word) return entry.usage;
    }
    return {};
}

void not_in_build(const Console& core, std::string_view word) { reply(core, fmt::format("{}: not in this build", word)); }

// A flag write counts as done only when the write was accepted and a read finds the flag's block
// holding the written value: the host answers "accepted" also for a block that is not loaded.
bool write_flag_landed(std::uint32_t flag, bool value) {
    if (!event_flags::set_flag(flag, value)) return false;
    // A read that yields no value equals neither true nor false, so it counts as not landed.
    return event_flags::read_flag(flag) == std::optional<bool>(value);
}

// ---- !give

std::mutex& backend_mutex() {
    // A function-local static is built on first use and thread-safely, so the order in which
    // global objects start up does not matter.
    static std::mutex m;
    return m;
}

// Hand out or change this object only with backend_mutex held.
GiveBackend& backend_slot() {
    static GiveBackend backend;
    return backend;
}

// Copies the slot under the lock and fills the gaps in the copy, so the slot keeps exactly what
// was set. The caller uses the copy after the lock is released, which lets a backend function take
// its time, or set a new backend, without a deadlock.
GiveBackend current_backend() {
    std::lock_guard lock(backend_mutex());
    GiveBackend b = backend_slot();
    if (!b.grant_item) b.grant_item = [](std::uint32_t id, std::int32_t q) { return detour::grant_item(id, q); };
    if (!b.add_item_probe_report) b.add_item_probe_report = [](std::uint32_t id) { return detour::add_item_probe_report(id); };
    if (!b.report_observation) b.report_observation = [](std::uint32_t id) { return reconcile_io::report_observation(id); };
    return b;
}

// Decimal digits only, from 1 to 2,147,483,647.
std::optional<std::int32_t> give_quantity(std::string_view token) {
    // Ten digits are enough for the highest count and keep the sum far inside 64 bits. Leading
    // zeros use up the same allowance, so eleven characters are refused whatever they say.
    if (token.empty() || token.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Takes an item id and an optional count. The id may be hexadecimal after a lower-case 0x, or
// decimal; the answer shows it split into category and row next to the outcome.
void give(const Console& core, Args arguments) {
    const auto tokens = tokens_of(arguments.value_or(std::string_view{}));
    std::int32_t full_id = 0;
    if (!tokens.empty()) {
        std::string_view first = tokens[0];
        std::optional<std::int32_t> parsed;
        if (first.size() >= 2 && first.starts_with("0x")) parsed = parse_int_radix(first.substr(2), 16);
        // Tried after a failed hexadecimal parse too, but the x is no decimal digit, so such a
        // token still ends as 0. Zero stands for "no valid id" and leads to the usage line.
        if (!parsed) parsed = parse_int_radix(first, 10);
        full_id = parsed.value_or(0);
    }
    if (full_id == 0) {
        reply(core, std::string(kGiveUsage));
        return;
    }
    std::int32_t quantity = 1;
    if (tokens.size() >= 2) {
        // A count the game can hold: a failed or negative parse is a typo, never a silent 1.
        const auto typed = give_quantity(tokens[1]);
        if (!typed) {
            reply(core, std::string(kGiveUsage));
            return;
        }
        quantity = *typed;
    }

    // The bits are kept, so an id with the top bit set is typed as a negative number: -2147483548
    // becomes 0x80000064. The answer splits 0x40000064 into category 0x40000000 and row 100.
    const auto id = static_cast<std::uint32_t>(full_id);
    GiveBackend backend = current_backend();
    // The grant must come before the two reports in the answer, which are taken afterwards and so
    // can reflect it.
    const detour::GrantOutcome outcome = backend.grant_item(id, quantity);
    const std::string_view outcome_text =
        outcome == detour::GrantOutcome::Unavailable ? "NOT READY (hook down or deferred) -- retry" : "granted";
    reply(core, fmt::format("give {} (category 0x{:08X}, row {}) x{} -> {} | {} | {}", full_id, id & 0xF0000000u,
                            id & 0x0FFFFFFFu, quantity, outcome_text, backend.add_item_probe_report(id),
                            backend.report_observation(id)));
}

// ---- flags, region, warp

void flag(const Console& core, Args arguments) {
    const auto id = parse_u32(trimmed(arguments));
    if (!id) return reply(core, "usage: !flag <id>");
    reply(core, fmt::format("flag {} = {}", *id, event_flags::get_flag(*id)));
}

void setflag(const Console& core, Args arguments) {
    const auto tokens = tokens_of(arguments.value_or(std::string_view{}));
    const auto id = tokens.empty() ? std::nullopt : parse_u32(tokens[0]);
    if (!id) return reply(core, "usage: !setflag <id> [0|1]");
    // Only a second word of exactly 0 clears the flag; with no second word the flag is set.
    const bool value = !(tokens.size() >= 2 && tokens[1] == "0");
    const bool landed = write_flag_landed(*id, value);
    reply(core, fmt::format("setflag {} {} -> {}", *id, value, landed ? "OK" : "NOT READY"));
}

// A missing region is spelled None, so that it cannot be mistaken for region 0.
void region(const Console& core) {
    const auto id = game::play_region_id();
    reply(core, fmt::format("play_region = {}", id ? fmt::format("Some({})", *id) : std::string("None")));
}

// The number is a grace's entity id, not its flag. !unlockgrace prints the entity to use here when
// it can find one for the flag.
void warp(const Console& core, Args arguments) {
    const auto id = parse_u32(trimmed(arguments));
    if (!id) return reply(core, "usage: !warp <grace entity id> (11102950 = Hearthall)");
    auto warped = warp::warp_to_grace(*id);
    reply(core, warped ? fmt::format("warp requested -> grace {}", *id) : fmt::format("warp FAILED: {}", warped.error()));
}

// ---- graces

bool name_matches(std::string_view name, std::string_view lower_query) {
    return lower_case(name).find(lower_query) != std::string::npos;
}

std::string grace_line(std::string_view name, std::uint32_t flag) {
    return gn::console_usage(name, flag, event_flags::get_flag(flag), param_guard::grace_flag_lookup(flag));
}

// Gathers lines from three places in turn: the grace table, the seed's region-lock graces and its
// lock bundles. Without region locks only the table is searched.
void grace(const Console& core, Args arguments) {
    if (!arguments) return reply(core, "usage: !grace <name substring>");
    const std::string query = lower_case(*arguments);
    std::vector<std::string> lines;
    std::set<std::uint32_t> listed;
    for (const auto& row : gn::search(*arguments, lower_case)) {
        listed.insert(row.flag);
        lines.push_back(grace_line(row.name, row.flag));
    }
    if (core.progression.region_locks) {
        for (const auto& [name, flag] : core.progression.region_locks->graces) {
            // The name is tested first, so that a row that does not match never marks its flag as
            // listed. A flag already shown from the table is not shown a second time.
            if (name_matches(name, query) && listed.insert(flag).second) lines.push_back(grace_line(name, flag));
        }
        for (const auto& [name, flags] : core.progression.region_locks->bundles) {
            if (!name_matches(name, query)) continue;
            // Bundle flags skip the duplicate test on purpose of the label: the same flag may
            // appear again, now showing which bundle holds it.
            for (std::uint32_t f : flags) lines.push_back(grace_line(fmt::format("{} bundle", name), f));
        }
    }
    if (lines.empty()) return reply(core, fmt::format("no grace/lock matching '{}'", query));
    for (auto& line : lines) reply(core, std::move(line));
}

// Writes a flag only when the argument leads to a single grace. Several matches are listed with
// their flags and nothing is written; no match just says so.
void unlockgrace(const Console& core, Args arguments) {
    const std::string_view arg = trimmed(arguments);
    if (arg.empty()) return reply(core, "usage: !unlockgrace <unique name substring|flag>");
    const auto found = gn::lookup(arg, lower_case);
    if (found.matches.size() > 1) {
        reply(core, fmt::format("ambiguous grace '{}' ({} matches); use !unlockgrace <flag> from one result:", arg,
                                found.matches.size()));
        for (const auto& row : found.matches) reply(core, grace_line(row.name, row.flag));
        return;
    }
    if (!found.unique) return reply(core, fmt::format("no grace matching '{}' in the full game table", arg));
    const auto& row = *found.unique;
    const bool landed = write_flag_landed(row.flag, true);
    // Read once more for the answer, so the line shows the flag's present state beside the verdict
    // on the write.
    const bool readback = event_flags::get_flag(row.flag);
    const auto entity = param_guard::grace_flag_lookup(row.flag);
    // A !warp hint is offered only when the grace's flag leads to an entity id; otherwise a fixed
    // text takes its place.
    const std::string suffix = entity ? fmt::format("; !warp {}", *entity) : std::string(warp_unavailable_text());
    reply(core, fmt::format("unlockgrace '{}' flag {}: write={}, readback={}{}", row.name, row.flag,
                            landed ? "OK" : "NOT READY", readback, suffix));
}

// ---- !check

struct CheckHit {
    // A copy, so the hits can be sorted and printed without relying on the client's name data.
    std::string name;
    std::uint32_t flag = 0;
    bool set = false;
};

// Finds names by way of the connected client: own player, that player's game, then the game's
// location names. If a link in that chain or the poll table is missing, the list stays empty and
// the answer is the same as for a name that matches nothing.
void check(const Console& core, Args arguments) {
    if (!arguments) return reply(core, "usage: !check <name substring>");
    const std::string query = lower_case(*arguments);
    std::vector<CheckHit> hits;
    const tc::Client* client = connected_client(core.ctx);
    if (client != nullptr && core.seed.flag_poll_table) {
        const auto own = tc::player_by_team_slot(*client, client->team, client->slot);
        const auto* game = own ? tc::game_data_by_name(*client, (*own)->game) : nullptr;
        if (game != nullptr && game->known()) {
            for (const auto& [location, flag] : flag_poll_entries(*core.seed.flag_poll_table)) {
                const auto entry = tessary_rs::data::game::location_name_or_placeholder(*game, location);
                if (!entry || !name_matches(entry->name.view(), query)) continue;
                // The flag is read while the list is gathered, so the printed state is the one
                // from this moment.
                hits.push_back({std::string(entry->name.view()), flag, event_flags::get_flag(flag)});
            }
        }
    }
    if (hits.empty()) {
        return reply(core, fmt::format("!check: no flag-poll check matches '{}' (only enemy/boss/NPC-drop checks carry "
                                       "a settable flag)",
                                       query));
    }
    // Stable, so that locations with equal names keep the order of the poll table.
    std::stable_sort(hits.begin(), hits.end(), [](const CheckHit& a, const CheckHit& b) { return a.name < b.name; });
    // With a limit of 10, for example, 12 hits would print the first 10 by name and then report 2
    // more.
    const std::size_t shown = std::min(hits.size(), kCheckListLimit);
    for (std::size_t i = 0; i < shown; ++i) {
        reply(core, ks_logic::region_sync::check_flag_line(hits[i].name, hits[i].flag, hits[i].set));
    }
    if (hits.size() > shown) reply(core, fmt::format("...{} more match(es); narrow the search", hits.size() - shown));
    reply(core, "note: !setflag on a check also drops its vanilla item locally -- use it for checks that never fired.");
}

// ---- !markerprobe

constexpr std::uint32_t kMarkerFirst = kMarkerProbeBase;
// One past the last probed flag: the loops stop before kMarkerProbeEnd, so this flag itself is
// neither written nor cleared.
constexpr std::uint32_t kMarkerPast = kMarkerProbeBase + kMarkerProbeEnd;

// The block holds the save's delivery marker while its first flag reads set. A save the probe
// itself marked carries the probe's pattern where the marker keeps its identity (the next 32
// flags, 0x24924924); any other identity belongs to the save.
bool save_marker_present() { return event_flags::get_flag(kMarkerFirst); }
// Covers offsets 1 to 32, the end being exclusive. The probe sets every third offset, here 3, 6
// and so on to 30; counted from offset 1 these are bits 2, 5 up to 29, which make 0x24924924.
bool probe_pattern_in_identity() { return markerprobe_mismatches(1, 33, kMarkerProbeBase).empty(); }

std::string flag_list(const std::vector<std::uint32_t>& flags) { return fmt::format("[{}]", fmt::join(flags, ", ")); }

// Only set and clear write to the block. Verify compares it with the pattern, and any other word,
// or none, falls through to a plain scan that lists the set flags.
void markerprobe(const Console& core, Args arguments) {
    const std::string_view sub = trimmed(arguments);
    if (sub == "set") {
        // The probe's own pattern sets offset 0 as well, so a second set is refused too until a
        // clear has run.
        if (save_marker_present()) {
            return reply(core, fmt::format("markerprobe set: REFUSED -- flag {} is set: {}..{} hold this save's delivery "
                                           "marker; nothing written",
                                           kMarkerFirst, kMarkerFirst, kMarkerPast));
        }
        std::uint32_t written = 0;
        std::uint32_t refused = 0;
        // Each flag is counted by whether its write could be read back, so a block that is only
        // partly available shows up as a split count.
        for (std::uint32_t k = 0; k < kMarkerProbeEnd; ++k) {
            (write_flag_landed(kMarkerProbeBase + k, k % 3 == 0) ? written : refused)++;
        }
        return reply(core, fmt::format("markerprobe set every-3rd across {}..{}: {} written, {} NOT READY", kMarkerFirst,
                                       kMarkerPast, written, refused));
    }
    if (sub == "clear") {
        // Clearing goes ahead if the first flag is unset, or if the identity flags hold the
        // probe's pattern. Anything else is taken as the save's own marker and left alone.
        if (save_marker_present() && !probe_pattern_in_identity()) {
            return reply(core, fmt::format("markerprobe clear: REFUSED -- flag {} is set and {}..{} do not hold the "
                                           "probe's pattern: {}..{} hold this save's delivery marker; nothing written",
                                           kMarkerFirst, kMarkerFirst + 1, kMarkerFirst + 33, kMarkerFirst, kMarkerPast));
        }
        for (std::uint32_t k = 0; k < kMarkerProbeEnd; ++k) event_flags::set_flag(kMarkerProbeBase + k, false);
        return reply(core, fmt::format("markerprobe clear: {}..{}", kMarkerFirst, kMarkerPast));
    }
    if (sub == "verify") {
        const auto mismatched = markerprobe_mismatches(0, kMarkerProbeEnd, kMarkerProbeBase);
        if (mismatched.empty()) {
            return reply(core, fmt::format("markerprobe verify: PASS (pattern intact {}..{})", kMarkerFirst, kMarkerPast));
        }
        // Lists at most eight flags; the minimum keeps the range inside the vector when there are
        // fewer, so 3 mismatches list 3 and 20 list 8.
        const std::vector<std::uint32_t> first(mismatched.begin(),
                                               mismatched.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(mismatched.size(), 8)));
        return reply(core, fmt::format("markerprobe verify: FAIL ({} mismatched, first {})", mismatched.size(),
                                       flag_list(first)));
    }
    const auto set = markerprobe_set_flags(0, kMarkerProbeEnd, kMarkerProbeBase);
    reply(core, fmt::format("markerprobe scan {}..{}: {}/{} set{} | usage: !markerprobe set|verify|clear", kMarkerFirst,
                            kMarkerPast, set.size(), kMarkerProbeEnd, set.empty() ? std::string() : " " + flag_list(set)));
}

// ---- !ability

// The typed name as a quoted, escaped text.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // As unsigned, bytes from 0x80 up do not look like negative numbers below 0x20. They pass
        // through unchanged, which keeps UTF-8 names readable.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Works on two bit masks: Configured is the set that can be locked, Current the part locked now.
// Without arguments it reports both; otherwise it locks or unlocks one ability or all.
void ability(const Console& core, Args arguments) {
    namespace al = kestrune_tessary::ability_lock;
    using ks_logic::ability_lock::names_of;
    const auto tokens = tokens_of(arguments.value_or(std::string_view{}));
    if (tokens.empty()) {
        const std::uint8_t configured = al::Configured.load(std::memory_order_acquire);
        const std::uint8_t current = al::Current.load(std::memory_order_acquire);
        if (configured == 0) return reply(core, "ability-lock: inactive (no locked set from slot_data or env)");
        return reply(core, fmt::format("ability-lock: locked [{}]; unlocked [{}]", names_of(current),
                                       names_of(static_cast<std::uint8_t>(configured & ~current))));
    }
    if (tokens.size() == 1 || (tokens[0] != "lock" && tokens[0] != "unlock")) {
        return reply(core, "usage: !ability [lock|unlock <name|all>]");
    }
    const bool lock = tokens[0] == "lock";
    if (tokens[1] == "all") {
        if (lock) {
            // "lock all" goes back to the configured set, not to every ability that exists.
            const std::uint8_t configured = al::Configured.load(std::memory_order_acquire);
            al::Current.store(configured, std::memory_order_release);
            return reply(core, fmt::format("ability-lock: locked [{}]", names_of(configured)));
        }
        al::Current.store(0, std::memory_order_release);
        return reply(core, "ability-lock: unlocked all");
    }
    const auto number = ks_logic::ability_lock::ability_index(tokens[1]);
    if (!number) {
        return reply(core, fmt::format("unknown ability {} -- valid: {}", quoted(tokens[1]),
                                       fmt::join(ks_logic::ability_lock::kAbilityNames, ", ")));
    }
    // One bit for each ability, so index 3 gives 0x08. The masks are eight bits wide, so an index
    // must stay below 8.
    const auto bit = static_cast<std::uint8_t>(1u << *number);
    const std::string_view name = ks_logic::ability_lock::kAbilityNames[*number];
    if (lock) {
        // Locking also adds the ability to the configured set, so the report lists it and a later
        // "lock all" includes it. The atomic OR leaves changes made to other bits at the same time
        // intact.
        al::Configured.fetch_or(bit, std::memory_order_acq_rel);
        al::Current.fetch_or(bit, std::memory_order_acq_rel);
        // Stored last with release order: a thread that loads true with acquire order also sees
        // both masks as updated above.
        al::Changed.store(true, std::memory_order_release);
        return reply(core, fmt::format("ability-lock: locked {}", name));
    }
    // Clears the ability in Current only. It stays configured and is then reported as unlocked.
    al::Current.fetch_and(static_cast<std::uint8_t>(~bit), std::memory_order_acq_rel);
    reply(core, fmt::format("ability-lock: unlocked {}", name));
}

// ---- the rest

void tandemprobe(const Console& core, Args arguments) {
    const std::string_view sub = trimmed(arguments);
    if (!sub.empty() && sub != "start" && sub != "stop") return reply(core, "usage: !tandemprobe [start|stop]");
    // Only the chosen branch runs, so a plain probe neither starts nor stops a trace.
    const std::vector<std::string> lines = sub.empty()       ? tandem_probe::probe(core.ctx.ticks.add_item_hook_installed)
                                           : sub == "start" ? tandem_probe::trace_start()
                                                            : tandem_probe::trace_stop();
    for (const auto& line : lines) {
        // The line is passed as an argument and not as the format, so braces inside it are printed
        // as they are.
        ks_base::log::info("kestrune_tessary::core", "{}", line);
        reply(core, line);
    }
}

// Built from the command table, so a new entry appears here without a change to this function.
void help(const Console& core) {
    std::vector<std::string_view> usages;
    for (const auto& entry : kCommandTable) usages.push_back(entry.usage);
    reply(core, fmt::format("{}", fmt::join(usages, " | ")));
}

// Only raises a request and returns; the menu is not opened from here. Any argument is refused, so
// a mistyped command does not start a respec.
void respec_request(const Console& core, Args arguments) {
    if (!trimmed(arguments).empty()) return reply(core, "usage: !respec");
    // Only a menu already open is left alone; a held respec (cool-down, failed menu) takes the
    // request and answers it with its refusal line.
    if (respec::RespecActive.load(std::memory_order_acquire)) return;
    bool expected = false;
    // Changes false to true only, so a request that is still waiting is left as it is and repeated
    // commands count as one.
    respec::RespecRequested.compare_exchange_strong(expected, true, std::memory_order_release, std::memory_order_relaxed);
}

}  // namespace

// Functions left empty in the given backend are filled in by current_backend, so passing an empty
// backend brings the real ones back.
void test_support::set_give_backend(GiveBackend backend) {
    std::lock_guard lock(backend_mutex());
    backend_slot() = std::move(backend);
}

// Accepts one sign and then digits only: no white space and no 0x, which give strips beforehand.
// Empty text, a lone sign, another radix or a value outside 32 bits gives no result.
std::optional<std::int32_t> parse_int_radix(std::string_view text, unsigned radix) {
    if (radix != 10 && radix != 16) return std::nullopt;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a magnitude so that the lowest value, one past the highest, still fits.
    const std::int64_t limit = negative ? -std::int64_t{std::numeric_limits<std::int32_t>::min()}
                                        : std::int64_t{std::numeric_limits<std::int32_t>::max()};
    std::int64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            digit = static_cast<unsigned>(c - 'a') + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = static_cast<unsigned>(c - 'A') + 10;
        } else {
            return std::nullopt;
        }
        // Letters are turned into values from 10 up and judged here, so "a" fails in decimal and
        // "g", which is 16, fails in hexadecimal.
        if (digit >= radix) return std::nullopt;
        value = value * radix + digit;
        // Tested after each digit, so the value never grows far past 32 bits and long input cannot
        // overflow the 64-bit sum.
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

// One leading plus is allowed, a minus is not. Empty text gives no result, which is how a bare
// !flag or !warp gets its usage line.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked at each step: 4294967295 passes and 4294967296 is refused. The sum before the
        // next digit thus always fits into 32 bits.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Returns false only for a word the table does not know. Bad arguments still return true, since
// the command was recognised and has answered for itself.
bool handle_command(const TickContext& ctx, const SeedTables& seed, const ProgressionState& progression,
                    std::string_view command, Args arguments) {
    // The table is asked before the branches, so a new command needs an entry there as well as a
    // branch here. Words must match exactly, including case and the leading mark.
    if (word_usage(command).empty()) return false;
    const Console core{ctx, seed, progression};
    if (command == "!flag") {
        flag(core, arguments);
    } else if (command == "!setflag") {
        setflag(core, arguments);
    } else if (command == "!region") {
        region(core);
    } else if (command == "!warp") {
        warp(core, arguments);
    } else if (command == "!grace") {
        grace(core, arguments);
    } else if (command == "!check") {
        check(core, arguments);
    } else if (command == "!unlockgrace") {
        unlockgrace(core, arguments);
    } else if (command == "!markerprobe") {
        markerprobe(core, arguments);
    } else if (command == "!give") {
        give(core, arguments);
    } else if (command == "!tandemprobe") {
        tandemprobe(core, arguments);
    } else if (command == "!ability") {
        ability(core, arguments);
    } else if (command == "!scaling") {
        reply(core, scaling::console_command(arguments.value_or(std::string_view())));
    } else if (command == "!help") {
        help(core);
    } else if (command == "!respec") {
        respec_request(core, arguments);
    } else if (command == "!mfgprobe") {
        reply(core, map_engine::probe());
    } else if (command == "!autoequip") {
        reply(core, auto_equip::console_command(arguments));
    } else {
        // Reached by a word that has a table entry but no branch above.
        not_in_build(core, command);
    }
    return true;
}

}  // namespace kestrune_tessary::core
