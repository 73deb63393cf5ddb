/*
 * Decides whether a flag is outside an exempt set, and parses the text of a trace filter into
 * either "all" or a set of row numbers. An absent value leaves the filter at its defaults, and
 * pieces that are not numbers are dropped without an error, so " 12, x, +7" gives rows 12 and 7.
 */
#include "ks_logic/shops/shop_sell.hpp"

#include <charconv>
#include <string>

namespace ks_logic::shop_sell {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlank);
    return s.substr(first, last - first + 1);
}

std::optional<std::uint32_t> decimal_u32(std::string_view s) {
    // std::from_chars does not accept a leading plus sign, so one is removed here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Digits alone can still overflow: 4294967296 is refused, not wrapped to 0.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool equals_all(std::string_view s) {
    if (s.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
        if (c != "all"[i]) return false;
    }
    return true;
}

}  // namespace

bool not_exempt(std::uint32_t flag, const std::unordered_set<std::uint32_t>& exempt) {
    return exempt.empty() || !exempt.contains(flag);
}

ShopTraceFilter parse_trace_filter(std::optional<std::string_view> value) {
    ShopTraceFilter filter;
    if (!value) return filter;
    // The word counts only as the entire value; in "all,5" it is dropped as a non-number and only
    // row 5 is kept.
    if (equals_all(trim(*value))) {
        filter.all = true;
        return filter;
    }
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        const auto piece = trim(rest.substr(0, comma));
        if (auto row = decimal_u32(piece)) filter.rows.insert(*row);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return filter;
}

}  // namespace ks_logic::shop_sell
