/*
 * Answers whether a player exists and hooks the client's per-frame task into the host.
 * register_frame_task blocks its caller while it polls for the task system, with retry_wait
 * deciding how long to sleep and when to give up.
 */
#include "kestrune_tessary/game.hpp"

#include <fmt/format.h>

#include <memory>

#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "shared/lib.hpp"
#include "shared/log.hpp"

namespace kestrune_tessary::game {

namespace {
constexpr std::string_view kTarget = "kestrune_tessary::game";
constexpr std::chrono::seconds kDeadline{30};
constexpr std::chrono::milliseconds kStep{50};
}  // namespace

// A failed lookup, a singleton without an instance and a null main player pointer all count as no
// player.
bool player_present() {
    auto world = platform::host::current().find_singleton("WorldChrMan");
    if (!world || *world == 0) return false;
    return platform::host::memory::read_pointer(*world + kWorldChrManMainPlayer) != 0;
}

// The last wait is cut to what is left: at 29.98s it is 20ms instead of 50ms, so one more lookup
// happens at the deadline. From 30s on there is no further wait.
std::optional<std::chrono::nanoseconds> retry_wait(std::chrono::nanoseconds elapsed) {
    if (elapsed >= kDeadline) return std::nullopt;
    return std::min<std::chrono::nanoseconds>(kStep, kDeadline - elapsed);
}

std::string tasks_not_registered_text(std::uint64_t attempts, double seconds, std::string_view last_error) {
    return fmt::format(
        "The game did not finish registering its internal objects, so the Tessary client could not start. "
        "Tried {} times over {:.1f}s. This is a startup timing problem rather than a broken install -- "
        "quitting and launching the game again usually clears it. If it happens on every launch, please "
        "report it with your tessary-<date>.log and the list of other DLL mods you load. Underlying error: {}",
        attempts, seconds, last_error);
}

std::expected<void, std::string> register_frame_task(shared::CoreHandle handle) {
    auto& host = platform::host::current();
    const auto start = host.clock().now();
    for (std::uint64_t attempt = 1;; ++attempt) {
        auto task_system = host.find_singleton("CSTask");
        std::string error;
        if (!task_system) {
            // Both cases leave a non-empty error, which is what sends the loop into another try.
            error = task_system.error().message;
        } else if (*task_system == 0) {
            error = "CSTask is registered but has no instance yet";
        }
        if (error.empty()) {
            auto elapsed = host.clock().now() - start;
            if (attempt >= 2) {
                shared::log::info(kTarget, "CSTask was not registered yet on startup; got it on attempt {} after {}.",
                                  attempt,
                                  fmt::format("{}s", std::chrono::duration<double>(elapsed).count()));
            }
            // The lambda shares ownership of the closure, so the closure lives as long as any copy
            // of the task does. The handle has moved into it by now, so a failed registration is
            // returned at once instead of being retried.
            auto closure = std::make_shared<shared::GameTaskClosure>(std::move(handle));
            auto registered = host.register_task(*task_system, 0, [closure] { shared::game_task_tick(*closure); });
            if (!registered) return std::unexpected(registered.error().message);
            return {};
        }
        // Only the first failure is logged, or a slow start would add a line every 50ms.
        if (attempt == 1) {
            shared::log::warn(kTarget, "CSTask lookup failed on the first attempt ({}); retrying.", error);
        }
        auto elapsed = host.clock().now() - start;
        auto wait = retry_wait(elapsed);
        if (!wait) {
            handle.reset();
            return std::unexpected(tasks_not_registered_text(
                attempt, std::chrono::duration<double>(elapsed).count(), error));
        }
        host.sleep_for(*wait);
    }
}

}  // namespace kestrune_tessary::game
