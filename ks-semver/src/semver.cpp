/*
 * Reads a version text into a SemVer and ranks two of them. parse takes the text apart from the
 * right: it cuts off the build at the first "+", then the pre-release at the first "-", and splits
 * what is left at the dots. Core numbers must fit 64 bits, but pre-release identifiers stay text,
 * and compare ranks numeric ones as digit strings of any length. Errors carry a copy of the whole
 * input, which to_string puts into the message.
 */
#include "ks_semver/semver.hpp"

#include <algorithm>
#include <optional>

namespace ks_semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text, so each caller rules that out itself.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// One or more ASCII digits, nothing else, within 64 bits; leading zeros are allowed.
std::optional<std::uint64_t> read_number(std::string_view s) {
    if (s.empty() || !all_digits(s)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : s) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
        // value 1844674407370955161 a last digit of 5 still fits, while 6 lowers the bound to
        // ...160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// "f" and at least one digit: the build's fix pack, 0 when it does not fit 64 bits.
std::optional<std::uint64_t> build_fixpack(std::string_view build) {
    if (build.size() < 2 || build[0] != 'f' || !all_digits(build.substr(1))) {
        return std::nullopt;
    }
    // Too large a number still counts as a stated fix pack of 0, so next to a fourth number of 4
    // it is a conflict.
    return read_number(build.substr(1)).value_or(0);
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = s.find('.');
        // Without a dot, substr takes the whole rest. There is therefore at least one piece: ""
        // gives one empty piece and "1." gives "1" and an empty one.
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        s.remove_prefix(dot + 1);
    }
}

bool is_numeric(std::string_view id) { return !id.empty() && all_digits(id); }

// Two digit strings by value, whatever their length.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    const auto strip = [](std::string_view s) {
        const auto first = s.find_first_not_of('0');
        // All zeros become empty, so "0" and "000" are equal.
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    a = strip(a);
    b = strip(b);
    // Without leading zeros the longer number is larger, as 10 is to 9; at equal length byte order
    // is value order.
    if (a.size() != b.size()) {
        return a.size() <=> b.size();
    }
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool an = is_numeric(a);
    const bool bn = is_numeric(b);
    if (an && bn) {
        return compare_numeric(a, b);
    }
    if (an != bn) {
        return an ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;  // byte-wise; a proper prefix is less
}

}  // namespace

std::string to_string(const ParseError& error) {
    switch (error.kind) {
    case ParseError::Kind::bad_core:
        return fmt::format("bad semver core: {}", error.input);
    case ParseError::Kind::fixpack_twice:
        return fmt::format("fixpack spelled twice and differently: {}", error.input);
    }
    return error.input;
}

std::vector<std::string> parse_prerelease(std::string_view text) {
    std::vector<std::string> ids;
    for (const auto part : split_dots(text)) {
        ids.emplace_back(part);
    }
    return ids;
}

std::expected<SemVer, ParseError> parse(std::string_view text) {
    const auto fail = [&](ParseError::Kind kind) { return std::unexpected(ParseError{kind, std::string(text)}); };

    std::string_view rest = text;
    std::optional<std::uint64_t> from_build;
    // Cut before looking for "-", so that a dash inside the build, as in "1.2.3+a-b", starts no
    // pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        from_build = build_fixpack(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    // Kept optional to tell "1.0.0-", which has one empty identifier, from "1.0.0", which has
    // none.
    std::optional<std::string_view> prerelease;
    std::string_view core = rest;
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        prerelease = rest.substr(dash + 1);
        core = rest.substr(0, dash);
    }

    const auto parts = split_dots(core);
    if (parts.size() < 3 || parts.size() > 4) {
        return fail(ParseError::Kind::bad_core);
    }
    std::optional<std::uint64_t> fourth;
    if (parts.size() == 4) {
        fourth = read_number(parts[3]);
        if (!fourth) {
            return fail(ParseError::Kind::bad_core);
        }
        if (from_build && *from_build != *fourth) {
            return fail(ParseError::Kind::fixpack_twice);
        }
    }
    SemVer version;
    std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto number = read_number(parts[i]);
        if (!number) {
            return fail(ParseError::Kind::bad_core);
        }
        *fields[i] = *number;
    }
    version.fixpack = fourth.value_or(from_build.value_or(0));
    if (prerelease) {
        version.prerelease = parse_prerelease(*prerelease);
    }
    return version;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    for (const auto& [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch},
                              std::pair{a.fixpack, b.fixpack}}) {
        if (x != y) {
            return x <=> y;
        }
    }
    // At least one list is empty here, so equal sizes mean that neither version has a pre-release.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // Without a pre-release a version ranks above the same version with one.
        return b.prerelease.size() == a.prerelease.size() ? std::strong_ordering::equal
               : a.prerelease.empty()                     ? std::strong_ordering::greater
                                                          : std::strong_ordering::less;
    }
    const std::size_t pairs = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        if (const auto order = compare_identifier(a.prerelease[i], b.prerelease[i]); order != 0) {
            return order;
        }
    }
    // All shared identifiers are equal, so the longer list ranks higher: "alpha" is below
    // "alpha.1".
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace ks_semver
