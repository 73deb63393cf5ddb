/*
 * Brings a separately loaded library, ks_tobbin.dll, in line with the config and received items of
 * the connected seed. step drives it: a new identity is validated and adopted, a share of the item
 * stream is folded into the progress, and sync_capabilities compares what the library reports with
 * what is wanted. A difference is pushed and ends that call with a waiting text; acknowledgment
 * comes from a later call that reads matching values back. Failures travel up as text and end in
 * report, which limits repeats. What is carried from call to call lives in the caller's
 * TobbinSyncState.
 */
#include "kestrune_tessary/integrations/tobbin.hpp"

#include "ks_logic/overlay/toast.hpp"
#include "ks_base/log.hpp"

#include <boost/json/value.hpp>

#include <algorithm>

namespace kestrune_tessary::tobbin {

namespace logic = ks_logic::tobbin;

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::tobbin";
constexpr std::string_view kCoreTarget = "kestrune_tessary::core";
constexpr std::uint64_t kReportEveryMs = 10000;

// These texts are also what should_report compares, so a text with a changing number in it would
// be reported at each change instead of being held back.
constexpr const char* kCapabilityRejected = "Tobbin progression paused: capability update was rejected";
constexpr const char* kCapabilityReadFailed = "Tobbin progression paused: capability state read-back failed";
// Returned by a call that pushed something; kNotReady is for a call that had nothing to push and
// still found the library short of what is wanted.
constexpr const char* kWaiting = "Tobbin progression paused: waiting for capability/stat/SPRAYPACK/addon worker acknowledgment";
constexpr const char* kNotReady = "Tobbin progression paused: capability/stat/SPRAYPACK worker is not ready and enabled";

template <class Fn>
Fn resolve(const platform::os::BoundLibrary& module, const char* name) {
    // The cast is unchecked, so Fn has to match the signature of the export. load_abi tells a
    // missing export by comparing the result with nullptr.
    return reinterpret_cast<Fn>(module.symbol(name));
}

template <class Record, class Getter>
std::expected<Record, std::string> read_record(Getter getter, const char* failure) {
    Record record{};
    // A missing getter, a return other than 1 and a record whose status is not 1 share one failure
    // text, so a caller that gets a record may rely on its status being 1.
    if (getter == nullptr || getter(&record) != 1 || record.status != 1) return std::unexpected(std::string(failure));
    return record;
}

std::string debug_optional(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({:?})", *text) : std::string("None");
}

std::string debug_optional(const std::optional<AddonConfig>& config) {
    return config ? fmt::format("Some({})", logic::debug_text(*config)) : std::string("None");
}

// Makes the next success log its acknowledgments again, even with the old values. logged_managed
// and its neighbours can stay, since an empty logged_stats_applied already counts as a difference.
void forget_logged(TobbinSyncState& state) {
    state.logged_stats_applied.reset();
    state.logged_spraypack_enabled.reset();
    state.logged_addons = {};
}

// Runs after sync_bound succeeded, which needs config to be set; it is dereferenced here without a
// test. Logs on a change alone, because synchronisation repeats with the steps.
void log_acknowledged(TobbinSyncState& state) {
    const std::string identity = debug_optional(state.identity);
    const std::uint32_t managed = state.config->managed;
    const std::uint32_t unlocked = state.progress.unlocked;
    if (!state.logged_stats_applied || state.logged_managed != managed || state.logged_unlocked != unlocked ||
        *state.logged_stats_applied != state.stats_applied || state.logged_max_wedges != state.max_wedges ||
        state.logged_power_basis_points != state.power_basis_points) {
        ks_base::log::info(kTarget, "Tobbin capability worker acknowledged: identity={}, managed={:#010x}, unlocked={:#010x}",
                          identity, managed, unlocked);
        if (state.stats_applied) {
            ks_base::log::info(kTarget, "Tobbin stat worker acknowledged: identity={}, max_wedges={}, power_basis_points={}",
                              identity, state.max_wedges, state.power_basis_points);
        }
        state.logged_managed = managed;
        state.logged_unlocked = unlocked;
        state.logged_stats_applied = state.stats_applied;
        state.logged_max_wedges = state.max_wedges;
        state.logged_power_basis_points = state.power_basis_points;
    }
    if (state.acknowledged_spraypack_enabled &&
        (!state.logged_spraypack_enabled || *state.logged_spraypack_enabled != *state.acknowledged_spraypack_enabled ||
         state.logged_nozzles != state.acknowledged_nozzles || state.logged_tank_level != state.acknowledged_tank_level)) {
        ks_base::log::info(kTarget, "Tobbin SPRAYPACK worker acknowledged: identity={}, enabled={}, nozzles={:#x}, tank_level={}",
                          identity, *state.acknowledged_spraypack_enabled, state.acknowledged_nozzles,
                          state.acknowledged_tank_level);
        state.logged_spraypack_enabled = state.acknowledged_spraypack_enabled;
        state.logged_nozzles = state.acknowledged_nozzles;
        state.logged_tank_level = state.acknowledged_tank_level;
    }
    for (Addon addon : {logic::Hatling, logic::Dashling}) {
        const auto& acknowledged = state.acknowledged_addons[addon];
        if (acknowledged && acknowledged != state.logged_addons[addon]) {
            ks_base::log::info(kTarget, "Tobbin {} worker acknowledged: identity={}, configuration={}",
                              logic::addon_feature(addon), identity, debug_optional(acknowledged));
            state.logged_addons[addon] = acknowledged;
        }
    }
}

// Steps 2 to 11 of a synchronisation with the library bound; a text ends it.
std::optional<std::string> sync_bound(TobbinSyncState& state, const TobbinAbi& abi) {
    const TobbinConfig& config = *state.config;
    auto capabilities = read_capability_state(abi);
    if (!capabilities) return capabilities.error();
    // Comes before the first push, so a library unfit for the seed is not altered by this call.
    if (auto refusal = logic::fitness_check(config, *capabilities, abi.pairs())) return refusal;
    bool pushed = false;

    // If the library holds unlocked 0x1 and the progress has reached 0x3, this call pushes 0x3 and
    // ends waiting; a later one goes on once it reads 0x3 back with the applied flag set.
    if ((capabilities->flags & logic::kFlagApplied) == 0 || capabilities->managed != config.managed ||
        capabilities->unlocked != state.progress.unlocked) {
        if (auto rejected = push_capabilities(abi, config.managed, state.progress.unlocked)) return rejected;
        pushed = true;
    }

    const auto stats_wanted = logic::wanted_stats(state);
    std::optional<StatState> stats;
    // Testing the setter is enough, because load_abi clears it when the getter is missing.
    if (abi.set_stats != nullptr) {
        auto read = read_stat_state(abi);
        if (!read) return read.error();
        stats = *read;
        if ((stats->flags & logic::kFlagApplied) == 0 || stats->max_wedges != stats_wanted.max_wedges ||
            stats->power_basis_points != stats_wanted.power_basis_points) {
            // A rejection ends the call at once, although an earlier part may have been pushed.
            // The next call reads again and pushes what still differs.
            if (auto rejected = push_stats(abi, stats_wanted.max_wedges, stats_wanted.power_basis_points)) return rejected;
            pushed = true;
        }
    }

    const auto spray_wanted = logic::wanted_spraypack(state);
    std::optional<SpraypackState> spray;
    if (abi.set_spraypack != nullptr) {
        auto read = read_spraypack_state(abi);
        if (!read) return read.error();
        spray = *read;
        if (!logic::spraypack_state_matches(*spray, spray_wanted.nozzles, spray_wanted.tank_level, spray_wanted.enabled)) {
            if (auto rejected = push_spraypack(abi, spray_wanted.enabled, spray_wanted.nozzles, spray_wanted.tank_level)) {
                return rejected;
            }
            pushed = true;
        }
    }

    // Gathers addon shortfalls instead of returning, so that both addons can get their push within
    // one call.
    bool ready = true;
    const std::array<bool, 2> addon_pairs{abi.set_hatling != nullptr, abi.set_dashling != nullptr};
    for (Addon addon : {logic::Hatling, logic::Dashling}) {
        const AddonConfig wanted = logic::wanted_addon(state, addon);
        if (!addon_pairs[addon]) {
            if (logic::addon_required(config, addon)) ready = false;
            continue;
        }
        auto read = read_addon_state(abi, addon);
        if (!read) return read.error();
        const bool matches = read->status == 1 && (read->flags & logic::kFlagApplied) != 0 &&
                             ((read->flags & logic::kFlagEnabled) != 0) == wanted.enabled &&
                             read->unlocked == wanted.unlocked;
        if (!matches) {
            if (auto rejected = push_addon(abi, addon, wanted)) return rejected;
            pushed = true;
            ready = false;
        } else if ((read->flags & logic::kFlagReady) == 0) {
            // The values match but the library has not raised its ready flag. There is nothing to
            // push for this addon, so the call ends with kNotReady unless another part was pushed.
            ready = false;
        }
    }

    // The records above were read before the pushes and are out of date by now, so acknowledgment
    // has to wait for a fresh read in a later call.
    if (pushed) return std::string(kWaiting);
    // Without the stat pair, the record passed on is none: stat upgrades then need it, and the
    // fitness check above has already refused such a seed.
    if (!logic::capability_and_stats_acknowledged(config, *capabilities, stats, state.progress.unlocked,
                                                  stats_wanted.max_wedges, stats_wanted.power_basis_points) ||
        !ready) {
        return std::string(kNotReady);
    }
    if (spray) {
        if (!logic::spraypack_state_matches(*spray, spray_wanted.nozzles, spray_wanted.tank_level, spray_wanted.enabled)) {
            return std::string(kNotReady);
        }
    } else if (config.spraypack) {
        return std::string(kNotReady);
    }

    state.acknowledged = true;
    if (abi.set_stats != nullptr && config.stat_upgrades) {
        state.stats_applied = true;
        state.max_wedges = stats_wanted.max_wedges;
        state.power_basis_points = stats_wanted.power_basis_points;
    } else {
        // In this branch stats_applied says merely that the library has the stat pair. The numbers
        // below are the same ones that reset_to_vanilla pushes; 10000 basis points are 100
        // percent.
        state.stats_applied = abi.set_stats != nullptr;
        state.max_wedges = 8;
        state.power_basis_points = 10000;
    }
    // Three outcomes: empty when the library has no SPRAYPACK pair, false when it has one that the
    // seed does not use, true when the seed uses it.
    if (abi.set_spraypack == nullptr) {
        state.acknowledged_spraypack_enabled.reset();
    } else if (config.spraypack) {
        state.acknowledged_nozzles = spray_wanted.nozzles;
        state.acknowledged_tank_level = spray_wanted.tank_level;
        state.acknowledged_spraypack_enabled = true;
    } else {
        state.acknowledged_nozzles = 0;
        state.acknowledged_tank_level = 0;
        state.acknowledged_spraypack_enabled = false;
    }
    for (Addon addon : {logic::Hatling, logic::Dashling}) {
        state.acknowledged_addons[addon] =
            addon_pairs[addon] ? std::optional<AddonConfig>(logic::wanted_addon(state, addon)) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

ks_logic::tobbin::PairsPresent TobbinAbi::pairs() const {
    return {set_stats != nullptr, set_spraypack != nullptr, {set_hatling != nullptr, set_dashling != nullptr}};
}

std::expected<TobbinAbi, std::string> load_abi() {
    auto module = platform::os::bind_loaded_library(kModuleName);
    if (!module) return std::unexpected(std::string("Tobbin seed refused: load the TY-compatible ks_tobbin.dll through mh3"));
    TobbinAbi abi;
    abi.module = std::move(*module);
    abi.abi_version = resolve<AbiVersionFn>(abi.module, "ks_tobbin_ty_abi_version");
    abi.set_capabilities = resolve<SetCapabilitiesFn>(abi.module, "ks_tobbin_ty_set_capabilities");
    abi.get_state = resolve<GetStateFn>(abi.module, "ks_tobbin_ty_get_state");
    // These three are required, unlike the pairs below, so push_capabilities can call its setter
    // without a null test.
    if (abi.abi_version == nullptr || abi.set_capabilities == nullptr || abi.get_state == nullptr) {
        return std::unexpected(std::string("Tobbin seed refused: update ks_tobbin.dll to the capability ABI v1 build"));
    }
    if (abi.abi_version() != 1) {
        return std::unexpected(std::string("Tobbin seed refused: ks_tobbin.dll capability ABI differs from this TY client"));
    }
    // Drops a setter whose getter is missing, since a push that cannot be read back could not be
    // acknowledged. A getter without its setter stays, but sync_bound reads through it only when
    // the setter is there.
    const auto pair = [&](auto& setter, const char* set_name, auto& getter, const char* get_name) {
        setter = resolve<std::remove_reference_t<decltype(setter)>>(abi.module, set_name);
        getter = resolve<std::remove_reference_t<decltype(getter)>>(abi.module, get_name);
        if (getter == nullptr) setter = nullptr;
    };
    pair(abi.set_stats, "ks_tobbin_ty_set_stats", abi.get_stats_state, "ks_tobbin_ty_get_stats_state");
    pair(abi.set_spraypack, "ks_tobbin_ty_set_spraypack", abi.get_spraypack_state, "ks_tobbin_ty_get_spraypack_state");
    pair(abi.set_hatling, "ks_tobbin_ty_set_hatling", abi.get_hatling_state, "ks_tobbin_ty_get_hatling_state");
    pair(abi.set_dashling, "ks_tobbin_ty_set_dashling", abi.get_dashling_state, "ks_tobbin_ty_get_dashling_state");
    return abi;
}

std::expected<CapabilityState, std::string> read_capability_state(const TobbinAbi& abi) {
    return read_record<CapabilityState>(abi.get_state, kCapabilityReadFailed);
}

std::optional<std::string> push_capabilities(const TobbinAbi& abi, std::uint32_t managed, std::uint32_t unlocked) {
    if (abi.set_capabilities(managed, unlocked) != 1) return std::string(kCapabilityRejected);
    return std::nullopt;
}

std::optional<std::string> push_stats(const TobbinAbi& abi, std::uint32_t max_wedges, std::uint32_t power_basis_points) {
    if (abi.set_stats == nullptr || abi.set_stats(max_wedges, power_basis_points) != 1) {
        return std::string("Tobbin progression paused: stat update was rejected");
    }
    return std::nullopt;
}

std::expected<StatState, std::string> read_stat_state(const TobbinAbi& abi) {
    return read_record<StatState>(abi.get_stats_state, "Tobbin progression paused: stat state read-back failed");
}

std::optional<std::string> push_spraypack(const TobbinAbi& abi, bool enabled, std::uint32_t nozzles,
                                          std::uint32_t tank_level) {
    if (abi.set_spraypack == nullptr || abi.set_spraypack(enabled ? 1 : 0, nozzles, tank_level) != 1) {
        return std::string("Tobbin progression paused: SPRAYPACK update was rejected");
    }
    return std::nullopt;
}

std::expected<SpraypackState, std::string> read_spraypack_state(const TobbinAbi& abi) {
    return read_record<SpraypackState>(abi.get_spraypack_state,
                                       "Tobbin progression paused: SPRAYPACK state read-back failed");
}

std::optional<std::string> push_addon(const TobbinAbi& abi, Addon addon, const AddonConfig& config) {
    // Any addon other than Hatling is taken as Dashling, here and in read_addon_state, so a third
    // one needs both places changed.
    const SetAddonFn setter = addon == logic::Hatling ? abi.set_hatling : abi.set_dashling;
    if (setter == nullptr || setter(config.enabled ? 1 : 0, config.unlocked) != 1) {
        return std::string("Tobbin progression paused: addon update was rejected");
    }
    return std::nullopt;
}

std::expected<AddonState, std::string> read_addon_state(const TobbinAbi& abi, Addon addon) {
    return read_record<AddonState>(addon == logic::Hatling ? abi.get_hatling_state : abi.get_dashling_state,
                                   "Tobbin progression paused: addon state read-back failed");
}

// Without a config the library is not contacted and just the state is cleared. Clearing the
// identity makes the next connected step validate and adopt anew.
void reset_to_vanilla(TobbinSyncState& state) {
    if (state.config) {
        // A library that is gone or refuses keeps whatever it holds: the player is leaving the seed.
        if (auto abi = load_abi()) {
            abi->set_capabilities(0, 0);
            if (abi->set_stats) abi->set_stats(8, 10000);
            if (abi->set_spraypack) abi->set_spraypack(0, 0, 0);
            if (abi->set_hatling) abi->set_hatling(0, 0);
            if (abi->set_dashling) abi->set_dashling(0, 0);
        }
    }
    state = TobbinSyncState{};
}

bool config_equal(const TobbinConfig& a, const TobbinConfig& b) { return logic::config_equal(a, b); }

// With a config, a missing or unfit library is a refusal that returns before state is touched, so
// the new identity is not installed and step tries again. Without one, a missing library is
// accepted and rejected resets are just logged.
std::optional<std::string> adopt_config(TobbinSyncState& state, const std::string& identity,
                                        std::optional<TobbinConfig> config) {
    if (config) {
        auto abi = load_abi();
        if (!abi) return abi.error();
        auto capabilities = read_capability_state(*abi);
        if (!capabilities) return capabilities.error();
        if (auto refusal = logic::fitness_check(*config, *capabilities, abi->pairs())) return refusal;
    } else if (auto abi = load_abi()) {
        if (abi->set_stats && abi->set_stats(8, 10000) != 1) {
            ks_base::log::warn(kTarget, "Could not reset optional Tobbin stats for vanilla connection: {}",
                              "Tobbin progression paused: stat update was rejected");
        }
        if (abi->set_spraypack && abi->set_spraypack(0, 0, 0) != 1) {
            ks_base::log::warn(kTarget, "Could not disable optional Tobbin SPRAYPACK for vanilla connection: {}",
                              "Tobbin progression paused: SPRAYPACK update was rejected");
        }
        for (Addon addon : {logic::Hatling, logic::Dashling}) {
            // push_addon would report a missing setter as a rejection, so its presence is tested
            // first to avoid a warning about an addon the library does not offer.
            if (auto rejected = (addon == logic::Hatling ? abi->set_hatling : abi->set_dashling)
                                    ? push_addon(*abi, addon, AddonConfig{})
                                    : std::nullopt) {
                ks_base::log::warn(kTarget, "Could not disable optional {} for vanilla connection: {}",
                                  logic::addon_feature(addon), *rejected);
            }
        }
    }

    // Adopting the same identity with an equal config again keeps the acknowledgments and a fold
    // in progress. Another identity, or a config gained, lost or changed, clears them.
    const bool same = state.identity && *state.identity == identity &&
                      ((!state.config && !config) || (state.config && config && tobbin::config_equal(*state.config, *config)));
    if (!same) {
        state.acknowledged = false;
        state.processed_received.reset();
        state.fold.reset();
        state.stats_applied = false;
        state.logged_addons = {};
        state.acknowledged_addons = {};
        state.logged_stats_applied.reset();
        state.logged_spraypack_enabled.reset();
        state.acknowledged_spraypack_enabled.reset();
    }
    logic::install_config(state, identity, std::move(config));
    return std::nullopt;
}

// The progress changes only when the fold has reached the end of the stream; until then it is left
// as it was. The emptied fold is how fold_received_share learns that the stream is complete.
void fold_received_items(TobbinSyncState& state, const std::vector<std::pair<std::uint64_t, std::int64_t>>& items) {
    if (!state.config) return;
    if (!state.fold) state.fold.emplace();
    logic::fold_received_items(*state.config, *state.fold, items);
    if (state.fold->next < state.fold->length) return;
    logic::apply_received_fold(*state.fold, state.progress);
    state.fold.reset();
}

std::optional<std::string> sync_capabilities(TobbinSyncState& state) {
    if (!state.config) return std::nullopt;
    // Cleared first, so that a failure on any path below leaves the state unacknowledged. Without
    // a config the call has already succeeded before this line.
    state.acknowledged = false;
    auto abi = load_abi();
    if (!abi) {
        forget_logged(state);
        return abi.error();
    }
    auto failure = sync_bound(state, *abi);
    abi->module.release();
    if (failure) {
        forget_logged(state);
        return failure;
    }
    log_acknowledged(state);
    return std::nullopt;
}

bool should_report(TobbinSyncState& state, const std::string& text, std::uint64_t now_ms) {
    if (state.last_report && *state.last_report == text) {
        // After a report at 5000 ms, the same text is held back at 14999 and passes at 15000. A
        // clock that went backwards counts as no time passed. Calls held back do not move
        // last_report_ms, so a lasting failure is still repeated.
        const std::uint64_t since = now_ms >= state.last_report_ms ? now_ms - state.last_report_ms : 0;
        if (since < kReportEveryMs) return false;
    }
    state.last_report = text;
    state.last_report_ms = now_ms;
    return true;
}

void report(TobbinSyncState& state, const std::string& text, std::uint64_t now_ms, ks_logic::toast::ToastQueue& toasts) {
    if (!should_report(state, text, now_ms)) return;
    ks_base::log::error(kCoreTarget, "{}", text);
    toasts.push_owned(text, now_ms);
}

namespace {

// Received items folded a step: a stream of tens of thousands folded on one frame took
// milliseconds (a reconnect hands over the whole stream again).
constexpr std::uint64_t kFoldPerStep = 512;

// Folds the next share of the stream; the progress takes the fold once the whole stream is in. A
// stream of another length than the fold was begun for (a longer one, or a new connection's)
// begins it again.
void fold_received_share(TobbinSyncState& state, const StepInputs::Connected& connected) {
    const std::uint64_t length = connected.received_count;
    // Nothing can be folded here, so a half-done fold is dropped and the stream is counted as
    // processed.
    if (!state.config || !connected.received_item) {
        state.fold.reset();
        state.processed_received = length;
        return;
    }
    if (!state.fold || state.fold->length != length) state.fold = logic::ReceivedFold{.length = length};
    const std::uint64_t first = state.fold->next;
    // A stream of 1200 items takes three calls: 0 to 511, 512 to 1023 and 1024 to 1199. An empty
    // stream gives an empty share, which completes the fold at once.
    const std::uint64_t end = std::min(length, first + kFoldPerStep);
    std::vector<std::pair<std::uint64_t, std::int64_t>> share;
    share.reserve(end - first);
    for (std::uint64_t i = first; i < end; ++i) share.emplace_back(i, connected.received_item(i));
    fold_received_items(state, share);
    // The progress took the fold: the whole stream is in.
    if (!state.fold) state.processed_received = length;
}

}  // namespace

// Returns true when the library is in line or no seed config is present, and false after handing a
// text to report. Without a connection the first block is skipped, and synchronisation still runs
// on the state as it is.
bool step(TobbinSyncState& state, const StepInputs& inputs, ks_logic::toast::ToastQueue& toasts,
          const std::function<void()>& reset_per_seed) {
    if (const auto& connected = inputs.connected) {
        std::optional<logic::Validation> validation;
        if (!state.identity || *state.identity != connected->identity) {
            validation = connected->slot_data ? logic::validate_addon_options(*connected->slot_data)
                                              : logic::validate_addon_options(boost::json::value{});
        }
        // Decided before adopt_config takes the config out of validation and installs it in state.
        // Under an unchanged identity, 1200 processed against 1201 received starts the fold over,
        // while equal counts need no work.
        const bool fold_wanted =
            validation ? (validation->has_value() && validation->value().has_value())
                       : (state.config && (!state.processed_received ||
                                           *state.processed_received != connected->received_count));
        // Called when one seed follows another, not on the first connection. It comes before both
        // refusals, so it also runs when the new seed is then refused.
        if (state.identity && *state.identity != connected->identity && reset_per_seed) reset_per_seed();
        if (validation) {
            if (!validation->has_value()) {
                report(state, validation->error(), inputs.now_ms, toasts);
                return false;
            }
            if (auto refusal = adopt_config(state, connected->identity, std::move(validation->value()))) {
                report(state, *refusal, inputs.now_ms, toasts);
                return false;
            }
        }
        // Goes ahead of the synchronisation, so that progress from a fold finished now is pushed
        // in the same call.
        if (fold_wanted) fold_received_share(state, *connected);
    }
    if (auto text = sync_capabilities(state)) {
        report(state, *text, inputs.now_ms, toasts);
        return false;
    }
    // After a success the same failure text counts as new and is reported at once, even within the
    // ten seconds.
    state.last_report.reset();
    state.last_report_ms = 0;
    return true;
}

}  // namespace kestrune_tessary::tobbin
