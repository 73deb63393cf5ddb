/*
 * Holds the game's service callbacks, reports panics, runs the per-frame game task and brings the
 * client up on a worker thread. The worker builds the session state through the installed
 * services, registers the frame task with the resulting handle and then gives that handle to the
 * window that the graphics hook draws. Services must be installed before the worker starts, since
 * a missing state builder becomes a start-up error. Such an error still leads to the hook, because
 * the error window is drawn through it.
 */
#include "shared/lib.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/gfx/graphics_hook.hpp"
#include "platform/os/message_box.hpp"
#include "platform/os/thread.hpp"
#include "shared/backtrace.hpp"
#include "shared/error_display.hpp"
#include "shared/frame_trace.hpp"
#include "ks_base/log.hpp"
#include "shared/logging.hpp"
#include "shared/mod_stack.hpp"
#include "shared/overlay.hpp"

namespace shared {

namespace {

constexpr std::string_view kTarget = "shared";

std::mutex& services_mutex() {
    // Never deleted, so threads still running during process exit find the mutex alive.
    static auto* m = new std::mutex;
    return *m;
}

GameServices& services_slot() {
    static auto* s = new GameServices;  // lives as long as the process
    return *s;
}

}  // namespace

void show_message_box(std::string text) { platform::os::message_box("KS Tessary Client", text); }

std::string panic_report_text(std::string_view payload, std::string_view backtrace) {
    return fmt::format("The Tessary client hit an internal error (panic): {}\n{}", payload, backtrace);
}

// The text is logged and flushed before the box is shown, so the log entry does not depend on the
// box being answered.
void panic_hook(const ks_base::PanicInfo& info) {
    // Leave out the frames of the panic machinery itself.
    std::string text = panic_report_text(info.message, capture_backtrace(2));
    ks_base::log::error(kTarget, "{}", text);
    // The panic may end the process (a thread without a catching entry): what is queued goes now.
    logging::flush_file_outputs_at_fault();
    show_message_box(std::move(text));
}

namespace {
// Bumped after every installation, under the mutex: a reader that loads it sees the installation
// it counts complete, without taking the mutex on every frame.
std::atomic<std::uint64_t> g_services_installed{0};
}  // namespace

// Hands out the slot itself, not a copy. The acquire load pairs with the release increment in
// set_game_services.
const GameServices& game_services() {
    (void)g_services_installed.load(std::memory_order_acquire);
    return services_slot();
}

void set_game_services(GameServices services) {
    std::lock_guard l(services_mutex());
    services_slot() = std::move(services);
    g_services_installed.fetch_add(1, std::memory_order_release);
}

void GameTaskClosure::tick() {
    // Both objects need names: an unnamed temporary would be destroyed at the end of its own line
    // rather than when the tick ends.
    const logging::FrameLines frame_lines;
    const platform::os::FrameWakes frame_wakes;
    const GameServices& services = game_services();
    if (services.respec_step) services.respec_step();
    frame_trace::mark("task entry and respec step");
    handle_.with_lock("the per-frame task", inert_, [&](core::Session& session) {
        // Without the service the session is told that there is no player.
        bool no_player = services.no_player ? services.no_player() : true;
        session.update(no_player);
    });
}

// Runs one tick and then gives the closure up; nothing here touches it after release.
void GameTaskClosure::call_once() {
    tick();
    release();
}

void game_task_tick(GameTaskClosure& closure) {
    ks_base::catch_at_entry("per-frame task", [&] { closure.tick(); });
}

void worker_main() {
    ks_base::log::info(kTarget, "Worker thread initialized.");
    const GameServices& services = game_services();
    if (services.save_backup) services.save_backup();

    // Checked before any session state is built or hook installed. A refusal ends the worker after
    // the message box; the save backup has already been run by then.
    if (auto refusal = mod_stack::check_incompatible()) {
        ks_base::log::error(kTarget, "{}", *refusal);
        show_message_box(*refusal);
        return;
    }

    std::optional<ks_base::Error> startup_error;
    CoreHandle handle;
    if (!services.build_core_state) {
        startup_error = ks_base::Error("the session state cannot be built: no game services are installed");
    } else if (auto state = services.build_core_state(); !state) {
        startup_error = state.error();
    } else {
        handle = CoreHandle(std::move(*state));
        auto registered = services.register_frame_task ? services.register_frame_task(handle)
                                                        : std::expected<void, std::string>(std::unexpected(
                                                              std::string("no frame-task registration")));
        if (!registered) {
            // The frame task is what updates the session, so without it the state is dropped and
            // the window gets just the error.
            handle.reset();
            startup_error = ks_base::Error(registered.error());
        }
    }
    // The window shows the cause in short; the log keeps all of it for a report.
    if (startup_error) ks_base::log::error(kTarget, "The client cannot start: {}", startup_error->chain());
    ks_base::log::info(kTarget, "Game system initialized.");
    ks_base::log::info(kTarget, "TY overlay graphics hook installation starting.");

    auto mutex = overlay::acquire_install_mutex();
    // The code below dereferences the mutex, so it relies on panic not returning.
    if (!mutex) ks_base::panic(fmt::format("TY overlay hook installation refused: {}", mutex.error()));

    std::unique_ptr<platform::gfx::RenderLoop> loop;
    if (startup_error) {
        loop = std::make_unique<error_display::ErrorDisplay>(std::move(*startup_error));
    } else {
        loop = std::make_unique<error_display::ErrorDisplay>(overlay::Overlay(), std::move(handle));
    }
    auto installed = platform::gfx::graphics_hook().install(std::move(loop));
    if (!installed) {
        // Given back before the panic, so the failure path does not keep the install mutex.
        overlay::release_install_mutex(std::move(*mutex));
        ks_base::panic(fmt::format("Couldn't apply hooks: {}", installed.error()));
    }
    overlay::release_install_mutex(std::move(*mutex));
    ks_base::log::info(kTarget, "TY overlay graphics hooks installed.");
}

void worker_thread_entry() {
    platform::os::name_this_thread("ks-startup");
    ks_base::catch_at_entry("start-up worker", [] { worker_main(); });
}

}  // namespace shared
