/*
 * Reads watched JSON settings leniently and compares them with a caller's baseline, answering with
 * the complete new value or with nullopt when nothing usable has changed.
 */
#include "ks_logic/core/config_watch.hpp"

#include <boost/json/value.hpp>

namespace ks_logic::config_watch {

namespace {

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

std::string string_member(const boost::json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    if (member == nullptr || !member->is_string()) return {};
    return std::string(member->get_string());
}

}  // namespace

WatchedConfig read_watched(const boost::json::value& document) {
    WatchedConfig out;
    const auto* object = document.if_object();
    if (object == nullptr) return out;
    out.settings.url = string_member(*object, "url");
    out.settings.slot = string_member(*object, "slot");
    // password_in_file tells an empty string password in the document from a missing or non-string
    // one; the password field alone would not show this.
    if (const auto* password = object->if_contains("password"); password && password->is_string()) {
        out.settings.password = std::string(password->get_string());
        out.password_in_file = true;
    }
    return out;
}

std::optional<Settings> changed_settings(const Settings& baseline, const WatchedConfig& now) {
    // A missing or wrongly typed url or slot was read as empty, so an incomplete document counts
    // as no change and cannot replace the baseline.
    if (is_blank(now.settings.url) || is_blank(now.settings.slot)) return std::nullopt;
    if (now.settings == baseline) return std::nullopt;
    return now.settings;
}

std::optional<ProbeMap> changed_probes(const ProbeMap& baseline, const ProbeMap& now) {
    if (baseline == now) return std::nullopt;
    return now;
}

}  // namespace ks_logic::config_watch
