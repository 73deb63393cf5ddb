#include "kestrune_tessary/core/config_watch.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <mutex>

#include "platform/os/credentials.hpp"
#include "shared/json_text.hpp"
#include "shared/config.hpp"
#include "shared/log.hpp"
#include "shared/sync.hpp"
#include "shared/utils.hpp"

namespace kestrune_tessary::config_watch {

namespace {

namespace fs = std::filesystem;
namespace cw = ks_logic::config_watch;

constexpr std::string_view kTarget = "kestrune_tessary::config_watch";
constexpr std::string_view kFileName = "tyconfig.json";
constexpr auto kPollInterval = std::chrono::seconds(1);

// Taken one at a time, in this order, and never nested.
shared::Poisonable<std::optional<shared::Clock::Monotonic>>& last_poll() {
    static shared::Poisonable<std::optional<shared::Clock::Monotonic>> cell;
    return cell;
}
shared::Poisonable<std::optional<Settings>>& settings_baseline() {
    static shared::Poisonable<std::optional<Settings>> cell;
    return cell;
}
shared::Poisonable<std::optional<ProbeMap>>& probe_baseline() {
    static shared::Poisonable<std::optional<ProbeMap>> cell;
    return cell;
}
shared::Poisonable<std::vector<std::string>>& tag_baseline() {
    static shared::Poisonable<std::vector<std::string>> cell;
    return cell;
}

bool throttled(shared::Clock::Monotonic now) {
    auto guard = last_poll().lock();
    if (!guard) return true;
    auto& last = **guard;
    if (last && now - *last < kPollInterval) return true;
    last = now;
    return false;
}

std::optional<boost::json::value> read_document(const fs::path& folder) {
    auto text = shared::config::read_text_file(folder / kFileName);
    if (!text) return std::nullopt;
    auto document = shared::json_text::parse_value(*text);
    if (!document) return std::nullopt;
    return std::move(*document);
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

ConfigWatchOutcome poll_folder(const fs::path& folder, platform::os::CredentialStore& store) {
    ConfigWatchOutcome out;
    auto document = read_document(folder);
    if (!document) return out;
    cw::WatchedConfig watched = cw::read_watched(*document);
    // A blank url or slot never reconnects, so the storage is not asked for its password then.
    const bool usable = !is_blank(watched.settings.url) && !is_blank(watched.settings.slot);

    if (auto guard = settings_baseline().lock()) {
        auto& baseline = **guard;
        if (!baseline) {
            fill_stored_password(watched, store, std::nullopt);
            baseline = watched.settings;
        } else if (usable) {
            fill_stored_password(watched, store, baseline->password);
            if (auto changed = cw::changed_settings(*baseline, watched)) {
                // The password is never logged.
                shared::log::info(kTarget, "config hot-reload: tyconfig.json changed (url={} slot={}) -- reconnecting",
                                  changed->url, changed->slot);
                baseline = *changed;
                out.reconnect = std::move(*changed);
            }
        }
    }

    if (auto guard = probe_baseline().lock()) {
        auto& baseline = **guard;
        if (!baseline) {
            baseline = watched.probes;
        } else if (auto changed = cw::changed_probes(*baseline, watched.probes)) {
            shared::log::info(kTarget, "config hot-reload: probes changed ({} keys) -- applying live", changed->size());
            baseline = *changed;
            out.probes = std::move(*changed);
        }
    }
    return out;
}

}  // namespace

ConfigWatchOutcome poll(shared::Clock::Monotonic now) {
    if (throttled(now)) return {};
    auto folder = shared::utils::client_dll_path();
    if (!folder) return {};
    return poll_folder(*folder, platform::os::credential_store());
}

ConfigWatchOutcome poll(const fs::path& folder, shared::Clock::Monotonic now, platform::os::CredentialStore& store) {
    if (throttled(now)) return {};
    return poll_folder(folder, store);
}

void set_baseline(std::string url, std::string slot, std::optional<std::string> password) {
    if (auto guard = settings_baseline().lock()) **guard = Settings{std::move(url), std::move(slot), std::move(password)};
}

void set_probe_baseline(ProbeMap probes) {
    if (auto guard = probe_baseline().lock()) **guard = std::move(probes);
}

void set_baseline_tags(std::vector<std::string> tags) {
    if (auto guard = tag_baseline().lock()) **guard = std::move(tags);
}

std::vector<std::string> baseline_tags() {
    if (auto guard = tag_baseline().lock()) return **guard;
    return {};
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
    last_poll().lock_ignore_poison().get().reset();
    settings_baseline().lock_ignore_poison().get().reset();
    probe_baseline().lock_ignore_poison().get().reset();
    tag_baseline().lock_ignore_poison().get().clear();
}

}  // namespace kestrune_tessary::config_watch
