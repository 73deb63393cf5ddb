#include "kestrune_tessary/core/slot_data.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "shared/json_text.hpp"

namespace kestrune_tessary::slot_data {

namespace {

// A row id in decimal with at most one leading "+", within 32 unsigned bits.
std::optional<std::uint32_t> row_name(std::string_view name) {
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t row = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), row);
    if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
    return row;
}

// A positive integer, its low 32 bits kept.
std::optional<std::uint32_t> stock_flag(const boost::json::value& v) {
    std::uint64_t n = 0;
    if (v.is_int64()) {
        if (v.get_int64() <= 0) return std::nullopt;
        n = static_cast<std::uint64_t>(v.get_int64());
    } else if (v.is_uint64()) {
        n = v.get_uint64();
    } else {
        return std::nullopt;
    }
    const auto flag = static_cast<std::uint32_t>(n);
    if (flag == 0) return std::nullopt;
    return flag;
}

}  // namespace

std::optional<std::uint32_t> parse_shop_key(std::string_view key) {
    constexpr std::string_view kBlank = " \t\r\n\v\f";
    const auto first = key.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return std::nullopt;
    key = key.substr(first, key.find_last_not_of(kBlank) - first + 1);
    constexpr std::string_view kPrefix = "shop:";
    if (!key.starts_with(kPrefix)) return std::nullopt;
    return row_name(key.substr(kPrefix.size()));
}

LocationFlags read_location_ids_to_keys(const boost::json::value& /*slot*/) { return {}; }

LocationFlags read_location_ids_to_targets(const boost::json::value& /*slot*/, const ShoplineupFlags& /*table*/) {
    return {};
}

ShoplineupFlags read_shoplineup_flags(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !shared::json_text::valid_utf8(text)) return {};
    while (!text.empty() && text.back() == '\0') text.pop_back();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    auto parsed = shared::json_text::parse_value(text);
    if (!parsed || !parsed->is_object()) return {};
    ShoplineupFlags table;
    for (const auto& member : parsed->get_object()) {
        const auto row = row_name(member.key());
        const auto flag = stock_flag(member.value());
        if (row && flag) table.insert_or_assign(*row, *flag);
    }
    return table;
}

std::vector<std::uint32_t> collect_u32_array(const boost::json::array& elements) {
    std::vector<std::uint32_t> out;
    for (const auto& e : elements) {
        if (e.is_uint64()) {
            out.push_back(static_cast<std::uint32_t>(e.get_uint64()));
        } else if (e.is_int64() && e.get_int64() >= 0) {
            out.push_back(static_cast<std::uint32_t>(e.get_int64()));
        }
    }
    return out;
}

}  // namespace kestrune_tessary::slot_data
