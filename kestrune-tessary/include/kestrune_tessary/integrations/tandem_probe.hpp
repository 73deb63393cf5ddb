#pragma once
// The co-op diagnostic: a readiness report for running beside the co-op mod, and a trace of the
// watched capital and festival flags that tells the client's own writes from outside flips.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrune_tessary::tandem_probe {

struct TandemFlagWrite {
    std::uint32_t flag = 0;
    bool value = false;
    bool operator==(const TandemFlagWrite&) const = default;
};

// Flag id -> value, by ascending id.
using FlagSnapshot = std::map<std::uint32_t, bool>;

// The readiness report ("!tandemprobe").
std::vector<std::string> probe(bool add_item_hook_installed);
// "!tandemprobe start": a running trace is replaced.
std::vector<std::string> trace_start();
// "!tandemprobe stop".
std::vector<std::string> trace_stop();

// Tells the trace about one flag write the client made; a no-op while no trace runs.
void record_flag_write(std::uint32_t flag, bool value);

// The watched flags as the game holds them now; a flag that cannot be read reads false.
FlagSnapshot take_snapshot();
// "name(id)=value" for each entry.
std::vector<std::string> collect_flag_lines(const FlagSnapshot& snapshot);
std::string fmt_flag_value(std::uint32_t flag, bool value);
// The watched flag's name, or "unknown".
std::string_view flag_name(std::uint32_t flag);

namespace test_support {
// Drops a running trace (tests share the process-wide trace).
void reset_trace();
}  // namespace test_support

}  // namespace kestrune_tessary::tandem_probe
