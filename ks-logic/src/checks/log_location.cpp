/*
 * Turns raw location labels into text for a log line or for the overlay. Both paths first strip
 * the trailing flag and map suffixes, then deal with the grant clause, the part of a label that
 * starts at kSweepMarker or kAlsoMarker. The log path drops, rewords or keeps that clause
 * according to a mode, while the overlay path swaps each marker for kOverlayClause and puts the
 * part before " :: " last. A suffix that does not match its exact form stays in the label.
 */
#include "ks_logic/checks/log_location.hpp"

#include <algorithm>
#include <cctype>

namespace ks_logic::log_location {

namespace {

bool all_digits(std::string_view s) {
    // True for empty text as well, so the callers check the length themselves.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The label without its flag suffix, when the last " [f" starts one.
std::optional<std::string_view> cut_flag_suffix(std::string_view label) {
    auto at = label.rfind(" [f");
    if (at == std::string_view::npos) return std::nullopt;
    auto after = label.substr(at + 3);
    // At least one digit and the closing bracket are required: "X [f12]" is cut to "X", but "X
    // [f]" and "X [f1a]" are left alone.
    if (after.size() < 2 || after.back() != ']' || !all_digits(after.substr(0, after.size() - 1))) return std::nullopt;
    return label.substr(0, at);
}

// The label without its map suffix, when the last " (m" starts one.
std::optional<std::string_view> cut_map_suffix(std::string_view label) {
    auto at = label.rfind(" (m");
    if (at == std::string_view::npos) return std::nullopt;
    auto after = label.substr(at + 3);
    if (after.empty() || after.back() != ')') return std::nullopt;
    auto code = after.substr(0, after.size() - 1);
    std::size_t groups = 0;
    // Each pass takes one two-digit group: "10_01_00" counts three and is accepted, while "10"
    // counts one and falls below the minimum of two.
    while (true) {
        auto sep = code.find('_');
        auto group = code.substr(0, sep);
        if (group.size() != 2 || !all_digits(group)) return std::nullopt;
        ++groups;
        if (sep == std::string_view::npos) break;
        code = code.substr(sep + 1);
    }
    if (groups < 2 || groups > 4) return std::nullopt;
    return label.substr(0, at);
}

struct Clause {
    std::size_t at = 0;
    std::size_t marker_length = 0;
};

std::optional<Clause> grant_clause(std::string_view label) {
    auto sweep = label.find(kSweepMarker);
    auto also = label.find(kAlsoMarker);
    if (sweep == std::string_view::npos && also == std::string_view::npos) return std::nullopt;
    // When both markers occur, the earlier one starts the clause.
    if (also != std::string_view::npos && (sweep == std::string_view::npos || also < sweep)) {
        return Clause{also, kAlsoMarker.size()};
    }
    return Clause{sweep, kSweepMarker.size()};
}

}  // namespace

std::optional<std::size_t> find_grant_clause(std::string_view label) {
    if (auto clause = grant_clause(label)) return clause->at;
    return std::nullopt;
}

std::string format_line(std::string_view label, bool mark_p, std::uint8_t mode, bool mark_s) {
    // The flag suffix goes first because a map suffix is recognised only at the very end: "X
    // (m10_00) [f5]" becomes "X (m10_00)", then "X".
    if (auto cut = cut_flag_suffix(label)) label = *cut;
    if (auto cut = cut_map_suffix(label)) label = *cut;
    std::string text;
    auto clause = grant_clause(label);
    if (!clause || mode == 2) {
        text = label;
    } else if (mode == 0) {
        text = label.substr(0, clause->at);
    } else {
        text = label.substr(0, clause->at);
        text += ", sweep: ";
        text += label.substr(clause->at + clause->marker_length);
    }
    std::string out;
    if (mark_p) out += "[P] ";
    if (mark_s) out += "[S] ";
    return out + text;
}

std::string replace_all(std::string_view text, std::string_view marker) {
    std::string out;
    // An empty marker would match at the same place again and again, and the loop below would not
    // end.
    if (marker.empty()) return std::string(text);
    std::size_t from = 0;
    for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
        out += text.substr(from, at - from);
        out += kOverlayClause;
        from = at + marker.size();
    }
    out += text.substr(from);
    return out;
}

std::string overlay_label(std::string_view label) {
    // Repeats until neither suffix matches, so their order and number do not matter here.
    while (true) {
        if (auto cut = cut_flag_suffix(label)) {
            label = *cut;
        } else if (auto cut_map = cut_map_suffix(label)) {
            label = *cut_map;
        } else {
            break;
        }
    }
    std::string text = replace_all(replace_all(label, kSweepMarker), kAlsoMarker);
    auto sep = text.find(" :: ");
    if (sep == std::string::npos) return text;
    std::string head = text.substr(0, sep);
    std::string rest = text.substr(sep + 4);
    if (auto dash = rest.find(" - "); dash != std::string::npos) rest.replace(dash, 3, " \u2014 ");
    return rest + ", " + head;
}

}  // namespace ks_logic::log_location
