#pragma once
// Region sync's message body, both ways, and the texts it shows: the players of one room open
// regions for each other by announcing the regions their worlds have open in a bounce tagged
// "RegionSync". Peer texts are untrusted: they are kept exact for lookups and made fit for one
// line only where they are shown.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ks_logic::region_sync {

// One announcement read from a peer's bounce.
struct InboundRecord {
    std::string source;
    std::string region;
    bool operator==(const InboundRecord&) const = default;
};

using AnnouncedSet = std::unordered_set<std::string>;

// The record of a bounce's data: nothing for the client's own echo ("source" equal to the own
// name; without an own name nothing is an echo) or a malformed body ("source" not a string,
// "region" missing, not a string or empty).
std::optional<InboundRecord> read_bounce(const boost::json::value& data, std::optional<std::string_view> own_name);

// The names not yet announced, each once, in input order; nothing when `enabled` is false.
std::vector<std::string> format_batch(bool enabled, std::span<const std::string> names, const AnnouncedSet& announced);

// The `RegionSyncMessage` object, its keys in sorted order: "region", "source", "time".
boost::json::object build_message(std::string_view source, std::string_view region, double time);

// "Region Sync: {} opened by {}", the peer's texts made fit for one line.
std::string status_line(std::string_view region, std::string_view source);

// One line of the check-flag search: "{}: flag {} = {}; !setflag {} 1".
std::string check_flag_line(std::string_view location_name, std::uint32_t flag, bool set);

}  // namespace ks_logic::region_sync
