/*
 * Checks incoming region messages, builds outgoing ones and picks which region names to announce.
 * It holds no state: the set of announced names is passed in and not changed here, so the caller
 * has to record what it sends.
 */
#include "ks_logic/progression/region_sync.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "ks_logic/core/text.hpp"

namespace ks_logic::region_sync {

// A record needs a string source and a non-empty string region; anything else gives no record.
std::optional<InboundRecord> read_bounce(const boost::json::value& data, std::optional<std::string_view> own_name) {
    const auto* object = data.if_object();
    if (object == nullptr) return std::nullopt;
    const auto* source = object->if_contains("source");
    if (source == nullptr || !source->is_string()) return std::nullopt;
    const std::string_view from(source->get_string());
    // Drops our own message when it comes back. Without a known own name this test is skipped.
    if (own_name && *own_name == from) return std::nullopt;
    const auto* region = object->if_contains("region");
    if (region == nullptr || !region->is_string() || region->get_string().empty()) return std::nullopt;
    return InboundRecord{std::string(from), std::string(region->get_string())};
}

std::vector<std::string> format_batch(bool enabled, std::span<const std::string> names, const AnnouncedSet& announced) {
    std::vector<std::string> out;
    if (!enabled) return out;
    std::unordered_set<std::string_view> taken;
    for (const auto& name : names) {
        // Skips names already announced and repeats within this batch, keeping the first
        // occurrence in input order.
        if (announced.contains(name) || !taken.insert(name).second) continue;
        out.push_back(name);
    }
    return out;
}

boost::json::object build_message(std::string_view source, std::string_view region, double time) {
    boost::json::object message;
    message["region"] = region;
    message["source"] = source;
    message["time"] = time;
    return message;
}

std::string status_line(std::string_view region, std::string_view source) {
    // Both strings can come from another player's message, so they pass through peer_log_text
    // before being shown.
    return fmt::format("Region Sync: {} opened by {}", text::peer_log_text(region), text::peer_log_text(source));
}

std::string check_flag_line(std::string_view location_name, std::uint32_t flag, bool set) {
    return fmt::format("{}: flag {} = {}; !setflag {} 1", location_name, flag, set, flag);
}

}  // namespace ks_logic::region_sync
