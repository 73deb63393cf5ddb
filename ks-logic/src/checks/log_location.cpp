#include "ks_logic/checks/log_location.hpp"

#include <algorithm>

namespace ks_logic::log_location {

namespace {

constexpr std::string_view kSweepMarker = ", may be sweep-granted by ";
constexpr std::string_view kAlsoMarker = ", also granted by ";

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// " [f<digits>]" at the last " [f".
std::string_view cut_flag_suffix(std::string_view label) {
    const auto at = label.rfind(" [f");
    if (at == std::string_view::npos) return label;
    const std::string_view rest = label.substr(at + 3);
    if (rest.size() < 2 || rest.back() != ']' || !all_digits(rest.substr(0, rest.size() - 1))) return label;
    return label.substr(0, at);
}

// " (m<dd>_<dd>[_<dd>[_<dd>]])" at the last " (m".
std::string_view cut_map_suffix(std::string_view label) {
    const auto at = label.rfind(" (m");
    if (at == std::string_view::npos) return label;
    std::string_view rest = label.substr(at + 3);
    if (rest.empty() || rest.back() != ')') return label;
    rest.remove_suffix(1);
    int groups = 0;
    while (true) {
        const auto sep = rest.find('_');
        const std::string_view group = rest.substr(0, sep);
        if (group.size() != 2 || !all_digits(group)) return label;
        ++groups;
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    if (groups < 2 || groups > 4) return label;
    return label.substr(0, at);
}

}  // namespace

std::optional<std::size_t> find_grant_clause(std::string_view label) {
    const auto sweep = label.find(kSweepMarker);
    const auto also = label.find(kAlsoMarker);
    const auto first = std::min(sweep, also);
    if (first == std::string_view::npos) return std::nullopt;
    return first;
}

std::string format_line(std::string_view label, bool mark_p, std::uint8_t mode, bool mark_s) {
    const std::string_view text = cut_map_suffix(cut_flag_suffix(label));
    std::string out;
    if (mark_p) out += "[P] ";
    if (mark_s) out += "[S] ";
    const auto clause = find_grant_clause(text);
    if (!clause || mode == 2) {
        out += text;
    } else if (mode == 0) {
        out += text.substr(0, *clause);
    } else {
        const bool sweep_first = text.compare(*clause, kSweepMarker.size(), kSweepMarker) == 0;
        const std::size_t marker = sweep_first ? kSweepMarker.size() : kAlsoMarker.size();
        out += text.substr(0, *clause);
        out += ", sweep: ";
        out += text.substr(*clause + marker);
    }
    return out;
}

}  // namespace ks_logic::log_location
