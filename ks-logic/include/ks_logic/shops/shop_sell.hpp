#pragma once
// The pure parts of the own-world sale: the exempt test and the trace filter's reading.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace ks_logic::shop_sell {

// True when the set is empty or does not hold the flag.
bool not_exempt(std::uint32_t flag, const std::unordered_set<std::uint32_t>& exempt);

struct ShopTraceFilter {
    std::unordered_set<std::uint32_t> rows{100016, 100511};
    bool all = false;
    bool traced(std::uint32_t row) const { return all || rows.contains(row); }
};

// The filter from the trace variable's value (nothing: the defaults): "all" in any case traces
// every row, else comma-separated decimal rows (an optional "+") join the two default rows.
ShopTraceFilter parse_trace_filter(std::optional<std::string_view> value);

}  // namespace ks_logic::shop_sell
