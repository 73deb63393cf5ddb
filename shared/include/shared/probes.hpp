#pragma once
// Probes: named diagnostic switches that change what a feature logs (and, for the "ARM" probes,
// what it does) without a new build. A probe is switched by an environment variable of the game
// process or by an entry of the configuration file's "probes" object. Nothing here knows which
// probes exist; callers pass the variable and the probe name.

#include <array>
#include <atomic>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "shared/config.hpp"

namespace shared::probes {

using ProbeMap = config::ProbeMap;

struct ProbeDescriptor {
    std::string_view env;
    std::string_view name;
};

// The probes that the active-probe line lists, in its order.
inline constexpr std::array<ProbeDescriptor, 8> ProbeCatalogue{{
    {"KS_ESD_PROBE", "esd"},
    {"KS_DOWNSTATE_PROBE", "downstate"},
    {"KS_DOWNSTATE_PROBE_ARM", "downstate_arm"},
    {"KS_DOWNSTATE_PROBE_PLAYER", "downstate_player"},
    {"KS_TRAP_PROBE", "traps"},
    {"KS_BOSSFIGHT_PROBE", "boss_fight"},
    {"KS_HOVER_PROBE", "hover"},
    {"KS_SCALING_IDS_PROBE", "scaling_ids"},
}};

// The configured switches: absent until first set from the configuration file, then always
// present. A panic while the write lock is held poisons the set, and every later query panics.
class ProbeSet {
public:
    class WriteLock {
    public:
        WriteLock(WriteLock&& other) noexcept;
        WriteLock& operator=(WriteLock&&) = delete;
        ~WriteLock();
        std::optional<ProbeMap>& map() const { return owner_->map_; }

    private:
        friend class ProbeSet;
        friend void release_write_lock(WriteLock& lock) noexcept;
        explicit WriteLock(ProbeSet& owner);
        ProbeSet* owner_;
        int uncaught_;
    };

    // Waits for the write lock.
    WriteLock write();

    // The map's value for `name`; nothing when the map is absent or does not name it. Panics
    // when the set is poisoned.
    std::optional<bool> lookup(std::string_view name) const;

    bool is_enabled(std::string_view env, std::string_view name) const;
    bool is_enabled_env_first(std::string_view env, std::string_view name) const;
    std::optional<std::string> value(std::string_view env, std::string_view name) const;
    void set_from_config(ProbeMap map);

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    friend void release_write_lock(WriteLock& lock) noexcept;
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    // Whether the map holds true for any name; kept by every release of the write lock.
    std::atomic<bool> any_on_{false};
    std::optional<ProbeMap> map_;
};

// The process-wide set.
ProbeSet& probe_set();

// True when the set holds true for `name`, or when `env` is set to any value at all.
bool is_enabled(std::string_view env, std::string_view name);
// For switches that are on by default: a set, valid-Unicode `env` decides (off only for exactly
// "false" or "0"); otherwise the set's value for `name`, and on when it has none.
bool is_enabled_env_first(std::string_view env, std::string_view name);
// Where the switch comes from: "env <variable>" or "tyconfig probes.<name>", or nothing when off.
std::optional<std::string> value(std::string_view env, std::string_view name);
// The variable's value, nothing when it is unset: what a fresh read gives, without scanning the
// environment again while it has not changed. For switches asked every frame that are not in the
// probe set.
std::optional<std::string> env_value(std::string_view env);
// Replaces the process-wide map (which is then present, even when empty).
void set_from_config(ProbeMap map);

// Logs the probes of `descriptors` that are on, once until `reset_logged`.
void log_active_once(std::span<const ProbeDescriptor> descriptors);
void reset_logged();

// Releases a write lock, poisoning its set when a panic began while it was held. The lock's
// destructor calls it; releasing twice does nothing.
void release_write_lock(ProbeSet::WriteLock& lock) noexcept;

}  // namespace shared::probes
