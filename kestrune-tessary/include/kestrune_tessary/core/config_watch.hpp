#pragma once
// The configuration watch: notices, while the game runs, that the player edited "tyconfig.json"
// beside the client library. A new server address, slot name or password asks for a reconnect;
// new probe switches apply at once; every other key waits for the next start.
//
// Two baselines are kept for the process: the settings of the connection actually made and the
// probe switches it was made with. The slot-data application sets both at every connect, so an
// edit is measured against the live connection. The file is read at most about once a second, and
// not while the client's own save of it is under way.
//
// A file without a password (the key absent or null, as the client itself writes it) stands for
// the password kept in the protected credential storage for its url and slot.
//
// Log target: "kestrune_tessary::config_watch".

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_logic/core/config_watch.hpp"
#include "ks_base/clock.hpp"

namespace platform::os {
class CredentialStore;
}

namespace kestrune_tessary::config_watch {

using ks_logic::config_watch::ProbeMap;
using ks_logic::config_watch::Settings;

struct ConfigWatchOutcome {
    // The new probe switches, when they changed.
    std::optional<ProbeMap> probes;
    // The settings to reconnect with, when url, slot or password changed.
    std::optional<Settings> reconnect;
    // An edit to an address that cannot be used: no reconnect, the baseline stays, and the edit
    // is handed out once (until the file changes again) for the client to say why.
    std::optional<std::string> unusable_url;
};

// One poll of the file beside the client library, with the process's credential store, off the
// frame (`poll_off_frame`).
ConfigWatchOutcome poll(ks_base::Clock::Monotonic now);

// The same for the folder `folder` gives: the file is read on the file-jobs worker, at most once
// a second, and the outcome of a read comes with the first poll after it is done; a save of the
// configuration started meanwhile voids it, and the baselines move only with an outcome taken, so
// a voided edit is found again by the next read. A read that is not voided is what the client
// last read of the file (`shared::config::note_read`). `store` outlives the reads handed over.
ConfigWatchOutcome poll_off_frame(ks_base::Clock::Monotonic now, std::optional<std::filesystem::path> (*folder)(),
                                  platform::os::CredentialStore& store);

// The settings baseline: the connected url, slot and password.
void set_baseline(std::string url, std::string slot, std::optional<std::string> password);
// The same when no baseline is set yet: the settings the client started with, until a connection
// sets its own.
void seed_baseline(const std::string& url, const std::string& slot, const std::optional<std::string>& password);
// The probe baseline: the probe switches the connection was made with.
void set_probe_baseline(ProbeMap probes);
// The connection options' tag set at connect (possibly empty).
void set_baseline_tags(std::vector<std::string> tags);

// The entries of a "probes" object whose value is a JSON boolean, in name order.
std::vector<std::pair<std::string, bool>> collect_bool_probes(const boost::json::object& probes);

// Test support: forgets the baselines and the last poll.
void reset_for_tests();

}  // namespace kestrune_tessary::config_watch
