#include "kestrune_tessary/core/config_watch.hpp"
#include "kestrune_tessary/runtime/file_jobs.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <system_error>
#include <mutex>

#include "platform/os/credentials.hpp"
#include "ks_base/json_text.hpp"
#include "shared/config.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"
#include "shared/utils.hpp"

namespace kestrune_tessary::config_watch {

namespace {

namespace fs = std::filesystem;
namespace cw = ks_logic::config_watch;

constexpr std::string_view kTarget = "kestrune_tessary::config_watch";
constexpr std::string_view kFileName = "tyconfig.json";
constexpr auto kPollInterval = std::chrono::seconds(1);

// Taken one at a time, in this order, and never nested (but the refused edit, which is only taken
// under the settings baseline).
ks_base::Poisonable<std::optional<ks_base::Clock::Monotonic>>& last_poll() {
    static ks_base::Poisonable<std::optional<ks_base::Clock::Monotonic>> cell;
    return cell;
}
ks_base::Poisonable<std::optional<Settings>>& settings_baseline() {
    static ks_base::Poisonable<std::optional<Settings>> cell;
    return cell;
}
ks_base::Poisonable<std::optional<ProbeMap>>& probe_baseline() {
    static ks_base::Poisonable<std::optional<ProbeMap>> cell;
    return cell;
}
// The last edit refused for its address: the same edit is not reported again.
ks_base::Poisonable<std::optional<Settings>>& refused_settings() {
    static ks_base::Poisonable<std::optional<Settings>> cell;
    return cell;
}
ks_base::Poisonable<std::vector<std::string>>& tag_baseline() {
    static ks_base::Poisonable<std::vector<std::string>> cell;
    return cell;
}

bool throttled(ks_base::Clock::Monotonic now) {
    auto guard = last_poll().lock();
    if (!guard) return true;
    auto& last = **guard;
    if (last && now - *last < kPollInterval) return true;
    last = now;
    return false;
}

// The cause of the last broken edit warned about: the same one is not warned about again.
ks_base::Poisonable<std::optional<std::string>>& broken_warned() {
    static ks_base::Poisonable<std::optional<std::string>> cell;
    return cell;
}

// The file as the next launch would read it: an edit that launch would refuse is warned about
// once and changes nothing now, so that the settings in force stay in force.
std::optional<boost::json::value> read_document(const fs::path& folder) {
    auto text = shared::config::read_text_file(folder / kFileName);
    if (auto checked = shared::config::load(text); !checked) {
        std::string cause = checked.error().chain();
        if (auto warned = broken_warned().lock(); warned && **warned != cause) {
            ks_base::log::warn(kTarget, "config hot-reload: {} -- the settings in force are kept", cause);
            **warned = std::move(cause);
        }
        return std::nullopt;
    }
    if (auto warned = broken_warned().lock()) warned->get().reset();
    if (!text) return std::nullopt;
    auto document = ks_base::json_text::parse_value(*text);
    if (!document) return std::nullopt;
    return std::move(*document);
}

// What the last read found in the file, with the file's size and modification time then: a file
// with the same size and time is not read and parsed again (the read and parse took up to a
// tenth of a millisecond of the frame once a second). A file written less than kSettleTime before
// the poll is always read: a second write within the file system's time granule would otherwise
// pass unseen.
struct ReadCache {
    fs::path file;
    fs::file_time_type modified;
    std::uintmax_t size = 0;
    cw::WatchedConfig watched;
};
constexpr auto kSettleTime = std::chrono::seconds(2);

ks_base::Poisonable<std::optional<ReadCache>>& read_cache() {
    static ks_base::Poisonable<std::optional<ReadCache>> cell;
    return cell;
}

std::optional<cw::WatchedConfig> read_watched_file(const fs::path& folder) {
    const fs::path file = folder / kFileName;
    std::error_code ec;
    const auto modified = fs::last_write_time(file, ec);
    // No file: the read would find none either.
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    const std::uintmax_t size = ec ? 0 : fs::file_size(file, ec);
    const bool known = !ec;
    const bool settled = known && modified <= fs::file_time_type::clock::now() - kSettleTime;
    if (known && settled) {
        if (auto guard = read_cache().lock(); guard && **guard) {
            const ReadCache& cached = ***guard;
            if (cached.file == file && cached.modified == modified && cached.size == size) return cached.watched;
        }
    }
    auto document = read_document(folder);
    if (!document) return std::nullopt;
    cw::WatchedConfig watched = cw::read_watched(*document);
    if (const auto* object = document->if_object()) {
        if (const auto* probes = object->if_contains("probes"); probes && probes->is_object()) {
            // A name given twice keeps its last value, as the file's reader does.
            for (auto& [name, on] : collect_bool_probes(probes->get_object())) watched.probes.insert_or_assign(std::move(name), on);
        }
    }
    if (auto guard = read_cache().lock()) {
        if (known && settled) {
            **guard = ReadCache{file, modified, size, watched};
        } else {
            guard->get().reset();
        }
    }
    return watched;
}

// The file leaves the password to the credential storage when it names none.
// When the storage cannot be read, the password is taken as unchanged (`fallback`, the
// baseline's), so that a storage hiccup does not drop a working connection.
void fill_stored_password(cw::WatchedConfig& watched, platform::os::CredentialStore& store,
                          const std::optional<std::string>& fallback) {
    if (watched.password_in_file) return;
    auto stored = store.read(shared::config::credential_target(watched.settings.url, watched.settings.slot));
    if (!stored) {
        watched.settings.password = fallback;
        return;
    }
    if (*stored) watched.settings.password = std::move(**stored);
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// What one read of the file asks for, measured against the baselines as the read found them.
// The read runs on the worker; the frame that takes its outcome moves the baselines
// (`take_finding`), so that an outcome thrown away (a save of the file raced the read) leaves them
// where they were and the next read measures the same edit again.
struct Finding {
    // The settings baseline as the read found it, and what it becomes (adopted, or reconnected to).
    std::optional<Settings> settings_seen;
    std::optional<Settings> settings_next;
    bool reconnect = false;
    // The refused edit as it becomes (none: forgotten), when the read decided about it.
    std::optional<std::optional<Settings>> refused_next;
    std::optional<std::string> unusable_url;
    // The same for the probe baseline.
    std::optional<ProbeMap> probes_seen;
    std::optional<ProbeMap> probes_next;
    bool probes_changed = false;
};

// `read_out`: the url, slot and password as the file holds them, when the file was read.
Finding read_finding(const fs::path& folder, platform::os::CredentialStore& store,
                     std::optional<shared::config::ReadAddress>& read_out) {
    Finding out;
    auto read = read_watched_file(folder);
    if (!read) return out;
    cw::WatchedConfig watched = std::move(*read);
    read_out = shared::config::ReadAddress{watched.settings.url, watched.settings.slot,
                                           watched.password_in_file ? watched.settings.password : std::nullopt};
    // A blank url or slot never reconnects, so the storage is not asked for its password then.
    const bool usable = !is_blank(watched.settings.url) && !is_blank(watched.settings.slot);

    std::optional<Settings> baseline;
    if (auto guard = settings_baseline().lock()) baseline = **guard;
    out.settings_seen = baseline;
    if (!baseline) {
        fill_stored_password(watched, store, std::nullopt);
        out.settings_next = watched.settings;
    } else if (usable) {
        fill_stored_password(watched, store, baseline->password);
        auto changed = cw::changed_settings(*baseline, watched);
        if (changed && ks_base::config::unusable_address(changed->url)) {
            // The connection made with the baseline stays; the client says why once.
            out.refused_next = *changed;
            out.unusable_url = changed->url;
        } else {
            out.refused_next = std::optional<Settings>{};
            if (changed) {
                out.settings_next = std::move(*changed);
                out.reconnect = true;
            }
        }
    }

    std::optional<ProbeMap> probes;
    if (auto guard = probe_baseline().lock()) probes = **guard;
    out.probes_seen = probes;
    if (!probes) {
        out.probes_next = std::move(watched.probes);
    } else if (auto changed = cw::changed_probes(*probes, watched.probes)) {
        out.probes_next = std::move(*changed);
        out.probes_changed = true;
    }
    return out;
}

// Moves the baselines as `finding` says, each only while it still stands where the read found it
// (a connect may have set it since); the outcome holds what was moved.
ConfigWatchOutcome take_finding(Finding finding) {
    ConfigWatchOutcome out;
    if (auto guard = settings_baseline().lock(); guard && **guard == finding.settings_seen) {
        auto& baseline = **guard;
        if (finding.refused_next) {
            if (auto refused = refused_settings().lock()) {
                // The same refused edit is said once.
                if (finding.unusable_url && **refused != *finding.refused_next) out.unusable_url = finding.unusable_url;
                **refused = std::move(*finding.refused_next);
            }
        }
        if (finding.settings_next) {
            if (finding.reconnect) {
                // The password is never logged.
                ks_base::log::info(kTarget, "config hot-reload: tyconfig.json changed (url={} slot={}) -- reconnecting",
                                  finding.settings_next->url, finding.settings_next->slot);
                out.reconnect = *finding.settings_next;
            }
            baseline = std::move(finding.settings_next);
        }
    }
    if (auto guard = probe_baseline().lock(); guard && **guard == finding.probes_seen && finding.probes_next) {
        if (finding.probes_changed) {
            ks_base::log::info(kTarget, "config hot-reload: probes changed ({} keys) -- applying live",
                              finding.probes_next->size());
            out.probes = *finding.probes_next;
        }
        **guard = std::move(finding.probes_next);
    }
    return out;
}

// The client library's folder: a loaded library does not move, so the first answer holds for the
// process (asking the module list again cost tens of microseconds a poll).
std::optional<fs::path> client_folder() {
    static ks_base::Poisonable<std::optional<fs::path>> cached;
    auto guard = cached.lock_ignore_poison();
    if (!*guard) {
        auto folder = shared::utils::client_dll_path();
        if (!folder) return std::nullopt;
        *guard = std::move(*folder);
    }
    return *guard;
}

// The production poll reads the file on the file-jobs worker: a frame never waits for the file
// system (the first read of a launch took milliseconds). A poll hands the worker a read at most
// once a second and takes the outcome of the last one once it is done. A save of the
// configuration started meanwhile (a connection made from the overlay) voids that outcome: the
// read may have found the file either side of the save.
struct PollJob {
    std::uint64_t saves_started = 0;
    Finding finding;
    // What the read found, for the client's next rewrite of the file to measure edits against.
    fs::path folder;
    std::optional<shared::config::ReadAddress> read;
    std::atomic<bool> done{false};
};

ks_base::Poisonable<std::shared_ptr<PollJob>>& poll_job() {
    static ks_base::Poisonable<std::shared_ptr<PollJob>> cell;
    return cell;
}

}  // namespace

ConfigWatchOutcome poll(ks_base::Clock::Monotonic now) {
    return poll_off_frame(now, client_folder, platform::os::credential_store());
}

ConfigWatchOutcome poll_off_frame(ks_base::Clock::Monotonic now, std::optional<fs::path> (*folder)(),
                                  platform::os::CredentialStore& store) {
    ConfigWatchOutcome out;
    auto guard = poll_job().lock();
    if (!guard) return out;
    auto& job = **guard;
    if (job) {
        if (!job->done.load(std::memory_order_acquire)) return out;
        if (job->saves_started == shared::core::config_saves_started() && !shared::core::config_save_pending()) {
            out = take_finding(std::move(job->finding));
            if (job->read) shared::config::note_read(job->folder, std::move(*job->read));
        }
        job.reset();
    }
    if (shared::core::config_save_pending()) return out;
    if (throttled(now)) return out;
    job = std::make_shared<PollJob>();
    job->saves_started = shared::core::config_saves_started();
    runtime::run_file_job([job, folder, &store] {
        if (auto found = folder()) {
            job->folder = *found;
            job->finding = read_finding(*found, store, job->read);
        }
        job->done.store(true, std::memory_order_release);
    });
    return out;
}

void set_baseline(std::string url, std::string slot, std::optional<std::string> password) {
    if (auto guard = settings_baseline().lock()) **guard = Settings{std::move(url), std::move(slot), std::move(password)};
}

void seed_baseline(const std::string& url, const std::string& slot, const std::optional<std::string>& password) {
    if (auto guard = settings_baseline().lock(); guard && !**guard) **guard = Settings{url, slot, password};
}

void set_probe_baseline(ProbeMap probes) {
    if (auto guard = probe_baseline().lock()) **guard = std::move(probes);
}

void set_baseline_tags(std::vector<std::string> tags) {
    if (auto guard = tag_baseline().lock()) **guard = std::move(tags);
}

std::vector<std::pair<std::string, bool>> collect_bool_probes(const boost::json::object& probes) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& member : probes) {
        if (member.value().is_bool()) out.emplace_back(std::string(member.key()), member.value().get_bool());
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

void reset_for_tests() {
    poll_job().lock_ignore_poison().get().reset();
    last_poll().lock_ignore_poison().get().reset();
    settings_baseline().lock_ignore_poison().get().reset();
    probe_baseline().lock_ignore_poison().get().reset();
    tag_baseline().lock_ignore_poison().get().clear();
    refused_settings().lock_ignore_poison().get().reset();
    broken_warned().lock_ignore_poison().get().reset();
    read_cache().lock_ignore_poison().get().reset();
}

}  // namespace kestrune_tessary::config_watch
