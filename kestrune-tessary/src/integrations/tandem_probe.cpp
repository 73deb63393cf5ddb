/*
 * Builds text reports about a fixed table of event flags, either as a one-shot probe or as a trace
 * with a start and a stop. The running trace sits in one process-wide optional behind one mutex:
 * trace_start fills it with a snapshot, record_flag_write appends to it while it is filled, and
 * trace_stop empties it and compares the snapshot with the current flags. A changed flag is
 * credited to the client when a recorded write carried its final value. Flags are read here, not
 * set.
 */
#include "kestrune_tessary/integrations/tandem_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "kestrune_tessary/runtime/version.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "shared/utils.hpp"

namespace kestrune_tessary::tandem_probe {

namespace {

struct WatchedFlag {
    std::uint32_t id;
    std::string_view name;
};

// The one table behind the naming and the snapshots. Size and rows have to agree: a size larger
// than the row count would add entries with id 0 and an empty name, which take_snapshot would then
// read as flags.
constexpr std::array<WatchedFlag, 8> kWatched{{
    {300, "capital_world_burn"},
    {302, "capital_pre_burn"},
    {9116, "capital_selector"},
    {118, "capital_burn_done"},
    {1252380800u, "velkor_arena_defeat"},
    {9130, "velkor_global_defeat"},
    {9412, "velkor_afterglow"},
    {9413, "velkor_festival_over"},
}};

constexpr std::string_view kAttachLine = "attach the current tessary-*.log to ks-tessary#488";

struct TandemTrace {
    std::vector<TandemFlagWrite> writes;
    std::optional<std::uint32_t> start_region;
    FlagSnapshot start_flags;
};

std::mutex& trace_mutex() {
    static std::mutex m;
    return m;
}

// An empty optional means that no trace runs. Callers hold lock_trace while they use the
// reference.
std::optional<TandemTrace>& trace_slot() {
    static std::optional<TandemTrace> t;
    return t;
}

// Every flag writer of the client takes this lock briefly, from the task thread and from hooks; the
// report operations hold it while they snapshot, so a write lands either before or after a report.
std::unique_lock<std::mutex> lock_trace() { return std::unique_lock<std::mutex>(trace_mutex()); }

std::string region_text(const std::optional<std::uint32_t>& region) {
    return region ? fmt::format("Some({})", *region) : std::string("None");
}

std::string_view loader_text(int kind) {
    switch (kind) {
        case 0: return "mh3 (mh3_mod_host.dll present)";
        case 1: return "non-mh3 (ModWeaver2 or a host randomizer); using this DLL's own directory";
        default: return "unknown (mod directory never resolved)";
    }
}

// Folds A to Z alone, whatever the locale, so KSSC.DLL equals kssc.dll while bytes outside ASCII
// have to match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The start of the text matters: probe takes the prefix LOADED as the sign that kssc.dll is there,
// so the UNKNOWN and NOT FOUND texts must not begin with it.
std::string coop_mod_status() {
    auto modules = shared::utils::loaded_modules();
    if (!modules) return fmt::format("UNKNOWN ({})", modules.error().message);
    for (const auto& path : *modules) {
        // Host module paths may use either separator; the file name is what follows the last one.
        const std::string full = path.string();
        const auto cut = full.find_last_of("/\\");
        const std::string_view file = cut == std::string::npos ? std::string_view(full)
                                                                : std::string_view(full).substr(cut + 1);
        if (ascii_iequals(file, "kssc.dll")) return fmt::format("LOADED ({})", full);
    }
    return "NOT FOUND";
}

std::string join_blank(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, " ")); }

}  // namespace

std::string_view flag_name(std::uint32_t flag) {
    for (const auto& w : kWatched) {
        if (w.id == flag) return w.name;
    }
    return "unknown";
}

std::string fmt_flag_value(std::uint32_t flag, bool value) {
    return fmt::format("{}({})={}", flag_name(flag), flag, value);
}

std::vector<std::string> collect_flag_lines(const FlagSnapshot& snapshot) {
    std::vector<std::string> lines;
    lines.reserve(snapshot.size());
    for (const auto& [flag, value] : snapshot) lines.push_back(fmt_flag_value(flag, value));
    return lines;
}

FlagSnapshot take_snapshot() {
    FlagSnapshot snapshot;
    for (const auto& w : kWatched) snapshot[w.id] = event_flags::get_flag(w.id);
    return snapshot;
}

std::vector<std::string> probe(bool add_item_hook_installed) {
    auto lock = lock_trace();
    const std::string status = coop_mod_status();
    const bool loaded = status.starts_with("LOADED");
    std::string verdict;
    // The missing module is tested first, so it is the reason named when the hook is not ready
    // either. A module list that could not be read also ends here, with its error kept in the
    // kssc.dll line.
    if (!loaded) {
        verdict = "BLOCKED: kssc.dll is not loaded in this process";
    } else if (!add_item_hook_installed) {
        verdict = "BLOCKED: AddItem hook is not ready; inspect the earlier install error";
    } else {
        verdict = "PASS_TO_CONTINUE";
    }
    return {
        "=== TANDEM PROBE START ===",
        fmt::format("client: {}", runtime::client_version_text()),
        fmt::format("loader: {}", loader_text(shared::utils::mod_loader_kind())),
        fmt::format("kssc.dll: {}", status),
        fmt::format("AddItem hook: {}", add_item_hook_installed ? "READY" : "NOT READY"),
        "supported shape: HOST ONLY; ONE TY SLOT; guests do not run the TY client",
        fmt::format("play_region: {}", region_text(game::play_region_id())),
        fmt::format("flags: {}", join_blank(collect_flag_lines(take_snapshot()))),
        fmt::format("result: {}", verdict),
        std::string(kAttachLine),
        "=== TANDEM PROBE END ===",
    };
}

std::vector<std::string> trace_start() {
    auto lock = lock_trace();
    TandemTrace fresh;
    fresh.start_flags = take_snapshot();
    fresh.start_region = game::play_region_id();
    // Started again during a trace, this replaces the old one and drops its recorded writes.
    trace_slot() = std::move(fresh);
    return {"=== TANDEM TRACE START ===", "watching capital and Velkor/festival flags; diagnostic only, no probe writes",
            "play the requested test, then run !tandemprobe stop"};
}

std::vector<std::string> trace_stop() {
    auto lock = lock_trace();
    // Takes the trace out before reporting, so a second stop finds the slot empty and says that no
    // trace runs.
    std::optional<TandemTrace> taken = std::exchange(trace_slot(), std::nullopt);
    if (!taken) return {"tandem trace is not running; use !tandemprobe start"};
    const FlagSnapshot now = take_snapshot();
    const auto region = game::play_region_id();

    std::vector<std::string> lines{"=== TANDEM TRACE STOP ===",
                                   fmt::format("play_region: {} -> {}", region_text(taken->start_region),
                                               region_text(region))};
    bool any_change = false;
    for (const auto& [flag, before] : taken->start_flags) {
        const auto found = now.find(flag);
        const bool after = found != now.end() && found->second;
        // A flag that changed and came back to its first value is not listed here, though recorded
        // writes to it still show in the attempts below.
        if (after == before) continue;
        bool wrote = false;
        // One recorded write with the final value is enough. With flag 300 going from false to
        // true, a write of (300, true) gives TY-WROTE, while a lone (300, false) leaves
        // OBSERVED-EXTERNAL. The label does not say who wrote last.
        for (const auto& w : taken->writes) wrote = wrote || (w.flag == flag && w.value == after);
        lines.push_back(fmt::format("flag {}({}): {} -> {} [{}]", flag_name(flag), flag, before, after,
                                    wrote ? "TY-WROTE" : "OBSERVED-EXTERNAL"));
        any_change = true;
    }
    if (!any_change) lines.emplace_back("flag changes: none");
    if (taken->writes.empty()) {
        lines.emplace_back("TY flag-write attempts while tracing: none");
    } else {
        std::vector<std::string> pairs;
        pairs.reserve(taken->writes.size());
        for (const auto& w : taken->writes) pairs.push_back(fmt::format("({}, {})", w.flag, w.value));
        lines.push_back(fmt::format("TY flag-write attempts while tracing: [{}]", fmt::join(pairs, ", ")));
    }
    lines.emplace_back(kAttachLine);
    lines.emplace_back("=== TANDEM TRACE END ===");
    return lines;
}

// Without a running trace the write is dropped. The mutex is not recursive, so a thread that
// already holds lock_trace must not get here. Flags outside the table are recorded too and appear
// in the stop report by number.
void record_flag_write(std::uint32_t flag, bool value) {
    auto lock = lock_trace();
    if (auto& trace = trace_slot()) trace->writes.push_back({flag, value});
}

namespace test_support {
void reset_trace() {
    auto lock = lock_trace();
    trace_slot().reset();
}
}  // namespace test_support

}  // namespace kestrune_tessary::tandem_probe
