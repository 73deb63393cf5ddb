#pragma once
// The decisions of the configuration watch: what one read of "tyconfig.json" holds for it, and
// whether a change of it asks for a reconnect or for new probe switches. The watch itself (the
// file, the baselines, the throttle) lives in kestrune_tessary::config_watch.

#include <boost/json/fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ks_logic::config_watch {

// Probe name -> switch, ordered by the names' bytes.
using ProbeMap = std::map<std::string, bool, std::less<>>;

// The connection settings a reconnect uses.
struct Settings {
    std::string url;
    std::string slot;
    std::optional<std::string> password;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// What one poll takes from the file: strings and boolean probes only; a key that is missing or
// of another type reads as empty (no password, no probe).
struct WatchedConfig {
    Settings settings;
    ProbeMap probes;
    // Whether the file carried "password" as a string (absent or null: the stored one stands).
    bool password_in_file = false;
};

// Reads the settings of a parsed document; a document that is not an object yields empty ones.
// The probes are left to the watch, which collects them from the "probes" object.
WatchedConfig read_watched(const boost::json::value& document);

// The new settings when a reconnect is due: never while the url or the slot is blank (empty
// after trimming white space); otherwise when url or slot differ from the baseline (exact
// comparison) or the passwords differ (present against absent counts).
std::optional<Settings> changed_settings(const Settings& baseline, const WatchedConfig& now);

// A copy of the new map when it differs from the baseline in any name or value.
std::optional<ProbeMap> changed_probes(const ProbeMap& baseline, const ProbeMap& now);

}  // namespace ks_logic::config_watch
