#pragma once
// Client version texts and their order: semantic versioning plus the fix pack, a fourth core
// number (or a "+f<digits>" build suffix) that ranks below the patch and above the pre-release.
// Pure: no input or output, no state.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ks_semver {

// No defaulted comparison: the fields start with the pre-release, and numeric identifiers
// compare by value ("007" equals "7"). Use `compare`.
struct SemVer {
    std::vector<std::string> prerelease;  // empty without a "-" part
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::uint64_t fixpack = 0;
};

struct ParseError {
    enum class Kind : std::uint8_t { bad_core, fixpack_twice };
    Kind kind;
    std::string input;  // the whole text that was parsed
};

// "bad semver core: {}" or "fixpack spelled twice and differently: {}" with the input.
std::string to_string(const ParseError& error);

std::expected<SemVer, ParseError> parse(std::string_view text);
// The identifiers of a pre-release text, split at every "."; empty pieces are kept.
std::vector<std::string> parse_prerelease(std::string_view text);
// a against b.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace ks_semver

template <>
struct fmt::formatter<ks_semver::ParseError> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const ks_semver::ParseError& error, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(ks_semver::to_string(error), ctx);
    }
};
