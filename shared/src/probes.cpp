#include "shared/probes.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/os/env.hpp"
#include "ks_base/log.hpp"
#include "shared/logging.hpp"
#include "ks_base/panic.hpp"

namespace shared::probes {

namespace {

constexpr std::string_view kTarget = "shared::probes";

std::atomic<bool> g_logged{false};

// What this thread last read of each variable asked about, kept until the environment changes:
// the probes are asked every frame, the environment almost never changes.
struct EnvCache {
    platform::os::EnvStamp stamp;
    std::vector<std::pair<std::string, std::optional<std::string>>> values;
    std::uint64_t looked_on_frame = 0;
};

// The variable's value (nothing when unset), as a fresh read would give it. Valid until the
// next call on this thread.
const std::optional<std::string>& cached_env(std::string_view name) {
    thread_local EnvCache cache;
    // A frame asks a few dozen times, and looking the whole environment over costs about as much
    // as a read: on a frame of the game it is looked at once (the client never changes it in the
    // middle of one).
    const std::uint64_t frame = logging::current_frame();
    if (frame == 0 || frame != cache.looked_on_frame) {
        if (!platform::os::env_unchanged(cache.stamp)) cache.values.clear();
        cache.looked_on_frame = frame;
    }
    for (const auto& [known, value] : cache.values) {
        if (known == name) return value;
    }
    cache.values.emplace_back(std::string(name), platform::os::env_var(name));
    return cache.values.back().second;
}

bool any_on(const std::optional<ProbeMap>& map) {
    if (!map) return false;
    for (const auto& [name, on] : *map) {
        if (on) return true;
    }
    return false;
}

}  // namespace

ProbeSet::WriteLock::WriteLock(ProbeSet& owner)
    : owner_(&owner), uncaught_(std::uncaught_exceptions()) {
    owner_->mutex_.lock();
}

ProbeSet::WriteLock::WriteLock(WriteLock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}

ProbeSet::WriteLock::~WriteLock() { release_write_lock(*this); }

void release_write_lock(ProbeSet::WriteLock& lock) noexcept {
    ProbeSet* owner = std::exchange(lock.owner_, nullptr);
    if (!owner) return;
    if (std::uncaught_exceptions() > lock.uncaught_) {
        owner->poisoned_.store(true, std::memory_order_release);
    }
    owner->any_on_.store(any_on(owner->map_), std::memory_order_release);
    owner->mutex_.unlock();
}

ProbeSet::WriteLock ProbeSet::write() { return WriteLock(*this); }

std::optional<bool> ProbeSet::lookup(std::string_view name) const {
    std::optional<bool> found;
    {
        std::shared_lock lock(mutex_);
        if (!is_poisoned() && map_) {
            if (auto it = map_->find(name); it != map_->end()) found = it->second;
        }
    }
    if (is_poisoned()) ks_base::panic("probes: the probe set's lock is poisoned");
    return found;
}

bool ProbeSet::is_enabled(std::string_view env, std::string_view name) const {
    // A map that switches nothing on cannot answer true: only the poisoning is asked then.
    if (any_on_.load(std::memory_order_acquire)) {
        if (lookup(name) == true) return true;
    } else if (is_poisoned()) {
        ks_base::panic("probes: the probe set's lock is poisoned");
    }
    return cached_env(env).has_value();
}

bool ProbeSet::is_enabled_env_first(std::string_view env, std::string_view name) const {
    if (const auto& set = cached_env(env); set && config::is_valid_utf8(*set)) {
        return *set != "false" && *set != "0";
    }
    return lookup(name).value_or(true);
}

std::optional<std::string> ProbeSet::value(std::string_view env, std::string_view name) const {
    if (cached_env(env)) return fmt::format("env {}", env);
    if (lookup(name) == true) return fmt::format("tyconfig probes.{}", name);
    return std::nullopt;
}

void ProbeSet::set_from_config(ProbeMap map) {
    std::optional<ProbeMap> previous;
    {
        auto lock = write();
        previous = std::exchange(lock.map(), std::move(map));
    }
    // The previous map is released outside the lock.
}

ProbeSet& probe_set() {
    static ProbeSet set;
    return set;
}

bool is_enabled(std::string_view env, std::string_view name) {
    return probe_set().is_enabled(env, name);
}

bool is_enabled_env_first(std::string_view env, std::string_view name) {
    return probe_set().is_enabled_env_first(env, name);
}

std::optional<std::string> value(std::string_view env, std::string_view name) {
    return probe_set().value(env, name);
}

void set_from_config(ProbeMap map) { probe_set().set_from_config(std::move(map)); }

std::optional<std::string> env_value(std::string_view env) { return cached_env(env); }

void log_active_once(std::span<const ProbeDescriptor> descriptors) {
    if (g_logged.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<std::string_view> active;
    for (const auto& probe : descriptors) {
        if (is_enabled(probe.env, probe.name)) active.push_back(probe.name);
    }
    if (active.empty()) {
        ks_base::log::info(kTarget, "probes: none active");
    } else {
        ks_base::log::info(kTarget,
                  "probes: ACTIVE -- {}. These are diagnostics; they change logging, and an ARM "
                  "flag can change behaviour.",
                  fmt::join(active, ", "));
    }
}

void reset_logged() { g_logged.store(false, std::memory_order_release); }

}  // namespace shared::probes
