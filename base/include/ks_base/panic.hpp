#pragma once
// Panics mark broken invariants only. `panic` runs the process's panic hook (log + message box with
// a backtrace) and throws `Panic`, which unwinds to the thread's entry point. Entry points the host
// calls use `catch_at_entry` so that no exception ever crosses into the host.

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace ks_base {

struct PanicInfo {
    std::string message;
    std::source_location location;
    std::string thread_name;
};

class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process's panic hook and returns the previous one. The default hook writes the
// message to standard error.
PanicHook set_panic_hook(PanicHook hook);

// Runs the panic hook with `message` and throws `Panic`.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Names the current thread for panic reports (the system's name of the thread when never set,
// "main" when it has none).
void set_thread_name(std::string name);
std::string thread_name();

// Runs `body` and swallows anything it throws. A `Panic` has already been reported by the hook; any
// other exception is reported through the hook here, so it is not lost. Returns true when `body`
// completed normally. The calling thread gets its alternate signal stack first (see
// platform/os/fault.hpp), as this may be the first time the thread runs the client's code.
template <class F>
bool catch_at_entry(std::string_view entry, F&& body) noexcept;

namespace detail {
void report_foreign_exception(std::string_view entry, const char* what) noexcept;
void prepare_entering_thread() noexcept;
}

template <class F>
bool catch_at_entry(std::string_view entry, F&& body) noexcept {
    detail::prepare_entering_thread();
    try {
        std::forward<F>(body)();
        return true;
    } catch (const Panic&) {
        return false;
    } catch (const std::exception& e) {
        detail::report_foreign_exception(entry, e.what());
        return false;
    } catch (...) {
        detail::report_foreign_exception(entry, nullptr);
        return false;
    }
}

}  // namespace ks_base
