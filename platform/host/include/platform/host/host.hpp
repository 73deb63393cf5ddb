#pragma once
// The host game's bindings: everything the client needs from the game process besides plain
// reads and writes of host memory. The process installs one `Host` (the real game's bindings, or
// the simulated host); until one is installed the absent host answers as a game process that has
// built nothing yet.
//
// Addresses are plain integers (`std::uintptr_t`), both for data and for code, so that client code
// reads host records exactly where the host keeps them and converts a code address to a typed
// function pointer only at the call (`as_function`).

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ks_base/clock.hpp"

namespace platform::host {

// The host executable as it is mapped in the process: `size` bytes readable from `base`.
struct ModuleImage {
    std::uintptr_t base = 0;
    std::size_t size = 0;
};

// A failed singleton lookup (the class is not registered with the host's reflection yet).
struct LookupError {
    std::string message;
    const std::string& to_string() const { return message; }
};

// A refusal of the function-detour facility (creating or enabling a detour).
struct HookError {
    std::string message;
    const std::string& to_string() const { return message; }
};

// A refusal of the host's task system.
struct TaskError {
    std::string message;
    const std::string& to_string() const { return message; }
};

// A failure of the host's talk-script (ESD) environment: not created, a query or a command that
// did not run.
struct EsdError {
    std::string message;
    const std::string& to_string() const { return message; }
};

// The host's talk-script environment, as the bindings build it for the client: bound to a
// character, it evaluates queries and runs commands the way a talk script of that character does.
class EsdEnvironment {
public:
    virtual ~EsdEnvironment() = default;
    // Binds the environment to a character (its instance record).
    virtual void bind(std::uintptr_t character) = 0;
    virtual std::expected<std::int32_t, EsdError> query(std::int32_t id, std::span<const std::int32_t> arguments) = 0;
    virtual std::expected<void, EsdError> command(std::int32_t id) = 0;
    // The two words of the pending-callback indicator; either not 0 means a callback is pending.
    virtual std::array<std::uint64_t, 2> pending_callback() const = 0;
};

// The per-frame task the host's task thread calls once per frame. The task must not let an
// exception escape: the host has no idea what one is.
using FrameTask = std::function<void()>;

// One detour of a host function: created disabled; `enable` patches the function's first bytes so
// that every call of the host function runs the replacement; `trampoline` runs the unpatched
// function. A detour is never removed (the client has no unload path).
class Detour {
public:
    virtual ~Detour() = default;
    virtual std::expected<void, HookError> enable() = 0;
    virtual bool enabled() const = 0;
    virtual std::uintptr_t target() const = 0;
    virtual std::uintptr_t trampoline() const = 0;
};

class Host {
public:
    virtual ~Host() = default;

    // The process's main module (the host executable), or nothing when it cannot be obtained.
    virtual std::optional<ModuleImage> main_module() = 0;

    // The instance of a host singleton found by its class name. A found class whose instance has
    // not been built yet yields 0; callers treat 0 like an absent singleton.
    virtual std::expected<std::uintptr_t, LookupError> find_singleton(std::string_view class_name) = 0;

    // The address to call for the host function whose entry is `entry` (0 when nothing is known to
    // be there). On the real host this is `entry` itself.
    virtual std::uintptr_t callable(std::uintptr_t entry) = 0;

    // Creates a detour from the host function at `target` to `replacement` (a function of the
    // client with the same signature).
    virtual std::expected<std::unique_ptr<Detour>, HookError> create_detour(std::uintptr_t target,
                                                                           std::uintptr_t replacement) = 0;

    // Registers `task` with the host's task system `cs_task` (the `CSTask` instance) in a task
    // group; the registration lives for the rest of the process.
    virtual std::expected<void, TaskError> register_task(std::uintptr_t cs_task, std::uint32_t group,
                                                         FrameTask task) = 0;

    // Zeroed read-write memory that the host may read; never released. 0 when none is left.
    virtual std::uintptr_t allocate_forever(std::size_t size) = 0;

    // The virtual table of the host's talk-script command object for the running build (its
    // second entry is the talk-command handler every talk-script command passes through); 0 when
    // this build's is not known.
    virtual std::uintptr_t talk_command_vtable() { return 0; }

    // The clock the host runs on, and a pause of the calling thread measured on it.
    virtual const ks_base::Clock& clock() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

    // A new talk-script environment, built with the host's two creation arguments.
    virtual std::expected<std::unique_ptr<EsdEnvironment>, EsdError> create_esd_environment(std::int32_t, std::int32_t) {
        return std::unexpected(EsdError{"the host has no talk-script environment"});
    }
};

// The installed host (the absent host when none is).
Host& current();
// Installs `host` (not owned) for the process; nullptr puts the absent host back.
void install(Host* host);

// A code address of the host as a typed function pointer.
template <class Fn>
Fn as_function(std::uintptr_t address) {
    static_assert(std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>);
    return reinterpret_cast<Fn>(address);
}

// A function of ours as a code address for `create_detour`.
template <class Fn>
std::uintptr_t code_address(Fn* fn) {
    return reinterpret_cast<std::uintptr_t>(fn);
}

}  // namespace platform::host

template <>
struct fmt::formatter<platform::host::LookupError> : fmt::formatter<std::string_view> {
    auto format(const platform::host::LookupError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
template <>
struct fmt::formatter<platform::host::HookError> : fmt::formatter<std::string_view> {
    auto format(const platform::host::HookError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
template <>
struct fmt::formatter<platform::host::EsdError> : fmt::formatter<std::string_view> {
    auto format(const platform::host::EsdError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
template <>
struct fmt::formatter<platform::host::TaskError> : fmt::formatter<std::string_view> {
    auto format(const platform::host::TaskError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
