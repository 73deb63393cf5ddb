#pragma once
// The names of every grace and its warp flag, without the game running: a generated table
// embedded in the program, looked up by flag or by part of a name for the console's grace
// commands, and the lines those commands print.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks_logic::grace_names {

// One data line of the table: the name is a slice of the embedded table.
struct GraceMatch {
    std::string_view name;
    std::uint32_t flag = 0;
    bool operator==(const GraceMatch&) const = default;
};

// The lower-casing the search applies to the query and to every name: the caller passes the
// client's one Unicode lower-case helper, so that every name search lowers letters alike.
using LowerCase = std::string (*)(std::string_view);


// The data line rule: the text before the first TAB is a decimal u32 (an optional leading "+"),
// the name everything after that TAB.
std::optional<GraceMatch> data_line(std::string_view line);

// Names that contain the trimmed, lower-cased query, in table order; nothing for an empty query.
std::vector<GraceMatch> search(std::string_view query, LowerCase lower);

// A console argument: a decimal u32 (optional "+") is looked up by flag, anything else searched
// by name. `unique` is set when exactly one line matched.
struct LookupResult {
    std::optional<GraceMatch> unique;
    std::vector<GraceMatch> matches;
};
LookupResult lookup(std::string_view argument, LowerCase lower);

// "{}: flag {} = {}; !unlockgrace {}; !warp {}", or with "warp unavailable (BonfireWarpParam not
// ready/no row)" when the grace has no warp target.
std::string console_usage(std::string_view name, std::uint32_t flag, bool set, std::optional<std::uint32_t> warp_target);

namespace test_support {
// The embedded table as it stands (comment lines, header line, data lines).
std::string_view table_text();
// Every data line in table order.
std::vector<GraceMatch> rows();
}  // namespace test_support

}  // namespace ks_logic::grace_names
