#pragma once
// Start-up of the client inside the host process: the panic hook and message box, the one-shot
// start-up worker, and the per-frame task the host's task thread runs.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shared/core.hpp"
#include "ks_base/error.hpp"
#include "ks_base/panic.hpp"

namespace shared {

// A modal box with the caption "KS Tessary Client"; blocks the caller until it is closed.
void show_message_box(std::string text);

// The process-wide panic hook: logs the payload with the panicking thread's backtrace and shows
// the same text in a message box.
void panic_hook(const ks_base::PanicInfo& info);

// The panic report's text for a payload and a rendered backtrace.
std::string panic_report_text(std::string_view payload, std::string_view backtrace);

// What the game side of the client supplies: the services the worker, the per-frame task and the
// overlay call, which live with the host game's code.
struct GameServices {
    // Copies the game's save aside; never fails the caller.
    std::function<void()> save_backup;
    // Builds the session state (reads the connection configuration file).
    std::function<std::expected<std::unique_ptr<core::Session>, ks_base::Error>()> build_core_state;
    // Registers the per-frame task carrying the handle with the host's task system; retries for
    // up to 30 s. The error is the text the fatal-error window shows.
    std::function<std::expected<void, std::string>(CoreHandle)> register_frame_task;
    // The pending respec step, run every frame before the session lock is taken.
    std::function<void()> respec_step;
    // True when no player character is in the world.
    std::function<bool()> no_player;
    // True while a respec runs (the overlay then passes all input to the game).
    std::function<bool()> respec_active;
    // Makes the game show its mouse cursor while the overlay holds the input.
    std::function<void()> set_overlay_cursor;
};

// The services the library entry installed (empty functions before that).
const GameServices& game_services();
void set_game_services(GameServices services);

// The per-frame task handed to the host's task system: one session reference.
class GameTaskClosure {
public:
    explicit GameTaskClosure(CoreHandle handle) : handle_(std::move(handle)) {}
    // One frame body.
    void tick();
    // One frame body, then the reference is released.
    void call_once();
    // Drops the session reference.
    void release() { handle_.reset(); }

private:
    CoreHandle handle_;
    bool inert_ = false;
};

// One frame of the per-frame task (never throws into the host).
void game_task_tick(GameTaskClosure& closure);

// The start-up worker's body; runs once per process.
void worker_main();
// The worker thread's start routine.
void worker_thread_entry();

}  // namespace shared
