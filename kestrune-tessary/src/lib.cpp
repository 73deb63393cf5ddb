/*
 * Brings the client up when the process loads the library and winds it down when the process ends.
 * The attach call sets up the panic hook and logging, stops there if the version gate reports an
 * error, and otherwise hands the shared layer a table of callbacks, installs the input hooks and
 * starts the worker thread. Registering the frame task through that table leaves behind a core
 * handle, kept under a mutex, which session_handle gives out. The detach call and an exit handler
 * share one shutdown routine, whose work is done at most once.
 */
#include "kestrune_tessary/lib.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/game_version_gate.hpp"
#include "kestrune_tessary/host/input.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "kestrune_tessary/integrations/save_backup.hpp"
#include "kestrune_tessary/runtime/save_files.hpp"
#include "platform/host/host.hpp"
#include "platform/os/message_box.hpp"
#include "platform/os/thread.hpp"
#include "shared/lib.hpp"
#include "ks_base/log.hpp"
#include "shared/logging.hpp"

namespace kestrune_tessary {

namespace gate = ks_logic::game_version_gate;

namespace {

// The session keeps the host's time (the world-entry hold, the collect cue, log stamps), which
// in the simulated host moves only with its frames.
class HostClock final : public ks_base::Clock {
public:
    // The current host is looked up on each call, so this object holds no state and one static
    // instance is enough.
    Monotonic now() const override { return platform::host::current().clock().now(); }
    Wall wall_now() const override { return platform::host::current().clock().wall_now(); }
};

std::mutex& handle_mutex() {
    static std::mutex m;
    return m;
}

// Hold handle_mutex while using the returned reference: it is the shared object itself, and no
// lock is taken here.
shared::CoreHandle& registered_handle() {
    static shared::CoreHandle handle;
    return handle;
}

// The process's end waits this long at most for the save writes handed over before it: a disk
// that is full or hangs must not hold the game's quit.
constexpr std::chrono::seconds kEndSaveLimit{1};

}  // namespace

void at_process_end() {
    static std::atomic<bool> ended{false};
    // The first caller does the work; a later or concurrent one returns at once, without waiting
    // for it to finish.
    if (ended.exchange(true)) return;
    // The last frames' hand-overs may wait for a frame that never comes.
    platform::os::make_owed_wakes();
    if (!runtime::flush_save_writes_within(kEndSaveLimit)) {
        ks_base::log::warn("kestrune_tessary",
                           "the game ended before the client's last save writes were on the disk; the next launch "
                           "reads the files as last written");
    }
    // Comes last so that the warning above is flushed too.
    shared::logging::flush_file_outputs();
}

// Returns a copy made under the lock, so the caller can keep it after the lock is gone. Until a
// frame task has been registered, it is a default-constructed handle.
shared::CoreHandle session_handle() {
    std::lock_guard lock(handle_mutex());
    return registered_handle();
}

std::optional<std::string_view> startup_note(gate::GameVersion version) {
    switch (version) {
        case gate::GameVersion::V2_7_0_0:
        case gate::GameVersion::V2_7_0_1:
            return "Drevish Edition build: the client's own eight pinned addresses for this build are derived "
                   "and unverified (candidate table of 2026-08-27); the host bindings' 93 addresses are "
                   "generated upstream.";
        case gate::GameVersion::V2_7_1_0:
            return "build 2.7.1.0: the client's own eight pinned addresses are re-located and unverified "
                   "(candidate table of 2026-09-08); the host bindings' 107 addresses are mapper-generated.";
        case gate::GameVersion::V2_7_1_1:
            return "Japanese build 2.7.1.1: the host bindings' addresses are generated upstream; the client's "
                   "own eight addresses reuse the Worldwide 2.7.1.0 candidates and are not verified against a "
                   "Japanese executable or a live game.";
        case gate::GameVersion::V2_6_2_0:
        case gate::GameVersion::V2_6_2_1:
            return std::nullopt;
    }
    return std::nullopt;
}

void install_game_services() {
    shared::GameServices services;
    services.save_backup = [] { save_backup::run(); };
    services.build_core_state = []() -> std::expected<std::unique_ptr<shared::core::Session>, ks_base::Error> {
        // Static, so the clock outlives this call and any session built on it.
        static HostClock host_clock;
        auto state = core::CoreState::create(host_clock);
        if (!state) return std::unexpected(state.error());
        return std::unique_ptr<shared::core::Session>(std::move(*state));
    };
    services.register_frame_task = [](shared::CoreHandle handle) {
        auto registered = game::register_frame_task(handle);
        if (registered) {
            // Locked only after registration has returned, so the mutex is not held during that
            // call. If registration fails, the handle stored earlier stays in place.
            std::lock_guard lock(handle_mutex());
            registered_handle() = std::move(handle);
        }
        return registered;
    };
    services.respec_step = [] { respec::run(); };
    services.no_player = [] { return !game::player_present(); };
    services.respec_active = [] { return respec::RespecActive.load(); };
    services.set_overlay_cursor = [] { game::set_overlay_cursor(); };
    shared::set_game_services(std::move(services));
}

}  // namespace kestrune_tessary

extern "C" bool DllMain(void*, std::uint32_t reason, void*) {
    using namespace kestrune_tessary;
    if (reason == kProcessDetach) {
        ks_base::catch_at_entry("library detach", [] { at_process_end(); });
        return true;
    }
    // Thread attach and detach notices also arrive here and need no work.
    if (reason != kProcessAttach) return true;
    ks_base::catch_at_entry("library entry", [] {
        ks_base::set_panic_hook(shared::panic_hook);
        shared::init_logging();
        // After the log outputs' own exit handler, so that it runs before it.
        std::atexit([] { ks_base::catch_at_entry("process exit", [] { at_process_end(); }); });

        const auto& detection = game_version_gate::game_version();
        if (!detection) {
            std::string text = gate::refusal_text(detection.error());
            ks_base::log::error("kestrune_tessary", "{}", text);
            platform::os::message_box("Kestrune Tessary", text);
            // Leaves only the lambda: DllMain still returns true, so the library stays loaded
            // without services, hooks or worker.
            return;
        }
        if (auto note = startup_note(*detection)) {
            ks_base::log::warn("kestrune_tessary::game_version_gate", "{}", *note);
        }
        // Must precede the worker thread, which could otherwise run before the callbacks are set.
        install_game_services();
        input::install_hooks();
        try {
            // Detached because waiting here would deadlock: Windows holds the loader lock during
            // DllMain, and the new thread needs it to start.
            std::thread(shared::worker_thread_entry).detach();
        } catch (const std::system_error& e) {
            ks_base::panic(fmt::format("failed to spawn thread: {}", e.what()));
        }
    });
    return true;
}
