#pragma once
// The native crash handler. Armed once at start-up with the log folder, it hooks the process's
// faults twice: first-chance (every fault, before anyone handles it) and unhandled (a fault that
// nobody handled, as the process dies). Both write a plain-text report that names the exception,
// the faulting code as module+offset, the registers, a backtrace and its modules, and what the
// client's registries (crash_registries.hpp) say about the fault. Each report is appended to
// "crash-<pid>.txt" in the log folder and mirrored into the log.
//
// The hooks observe only: they never handle a fault. The first-chance hook reports only the
// nine fatal codes, passes over access violations that the faulting code guards itself (probe
// reads), and writes at most five reports per process.
//
// The report is built from an exception record and a register context; everything it asks the
// platform (modules, backtraces, memory queries) goes through `Seams`, so that the whole report
// can be built from synthetic records.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/fault.hpp"
#include "shared/crash_registries.hpp"

namespace shared::crash_handler {

using platform::os::ExceptionPointers;
using platform::os::ExceptionRecord;
using platform::os::FaultContext;
using platform::os::FilterResult;

inline constexpr std::string_view kFirstChance = "first-chance — a handler may still absorb it";
inline constexpr std::string_view kUnhandled = "UNHANDLED — process dying";
inline constexpr std::size_t kMaxFrames = 32;

enum class ExceptionClass { Fatal, Breakpoint, NonFatal };

ExceptionClass classify(std::uint32_t code);
// "ACCESS_VIOLATION", ... or "?".
std::string_view exception_name(std::uint32_t code);
// "read", "write", "execute" or "access".
std::string_view access_word(std::uint64_t operation);

// What the report asks of the platform.
class Seams {
public:
    virtual ~Seams() = default;
    virtual std::optional<platform::os::ModuleAt> module_at(std::uint64_t address) const = 0;
    // The faulting code's frames from its context; nothing when it cannot be unwound.
    virtual std::optional<std::size_t> context_backtrace(const FaultContext& context,
                                                         std::span<std::uint64_t> frames) const = 0;
    // The handler's own stack.
    virtual std::size_t walk_stack(std::span<std::uint64_t> frames) const = 0;
    virtual std::optional<platform::os::FunctionEntry> function_entry(std::uint64_t ip) const = 0;
    virtual std::optional<platform::os::MemoryInfo> query_memory(std::uint64_t address) const = 0;
    // Reads `out.size()` bytes; only called after a query said the memory is readable.
    virtual void read_memory(std::uint64_t address, std::span<std::uint8_t> out) const = 0;
    virtual std::uint64_t thread_number() const = 0;
    virtual std::uint64_t now_ms() const = 0;  // the quiescence clock
};

// The platform's own seams.
const Seams& platform_seams();

struct ModuleOffset {
    std::uint64_t base = 0;
    std::uint64_t offset = 0;
    platform::os::ModuleAt module;
    // The module's file name: its path after the last "\\" or "/".
    std::string_view name() const;
};

// The module of an address with the address's offset in it.
std::optional<ModuleOffset> module_and_offset(const Seams& seams, std::uint64_t address);
// "{module}+{:#x} ({:#x})" or "{:#x} (no module)", appended to `out`.
void format_address(std::string& out, const Seams& seams, std::uint64_t address);

// Appends the report text (without the time stamp the file record puts before it).
void build_report(std::string& out, const ExceptionPointers& pointers, std::string_view occasion,
                  const Seams& seams, const Registries& registries);

// True when the access violation at `ip` lies in a function that declares its own exception
// handler, directly or through up to three chained unwind records.
bool is_guarded_probe_read(const Seams& seams, std::uint64_t ip);

// One crash handler: its budget, counters and report file. The process has one (below); tests
// build their own over fake seams.
class CrashHandler {
public:
    CrashHandler(const Seams& seams, Registries& registries);

    // Sets the folder of "crash-<pid>.txt" and reserves the report buffer.
    void set_log_dir(const std::filesystem::path& log_dir);
    void set_previous_filter(platform::os::UnhandledFilter previous) { previous_filter_ = previous; }

    void vectored_handler(const ExceptionPointers& pointers);
    FilterResult top_level_filter(const ExceptionPointers& pointers);
    void write_report(const ExceptionPointers& pointers, std::string_view occasion);

    std::uint64_t first_chance_budget() const { return budget_.load(); }
    std::uint64_t absorbed_notices() const { return absorbed_.load(); }
    const std::string& crash_file() const { return crash_file_; }

private:
    const Seams& seams_;
    Registries& registries_;
    std::string crash_file_;  // "crash-<pid>.txt" in the log folder (the current directory when unset)
    std::string buffer_;      // reserved up front: the report is built without allocating
    platform::os::UnhandledFilter previous_filter_ = nullptr;
    std::atomic<std::uint64_t> absorbed_{0};
    std::atomic<std::uint64_t> budget_{5};
    std::atomic<std::uint8_t> in_progress_{0};
};

// The process's handler.
CrashHandler& process_handler();

// Arms the process's handler with the log folder; only the first call counts.
void arm(const std::filesystem::path& log_directory);

// The folder the first `arm` was given, or nothing before it.
std::optional<std::filesystem::path> armed_directory();

// The process hooks' bodies.
void vectored_handler(const ExceptionPointers& pointers);
FilterResult top_level_filter(const ExceptionPointers& pointers);
void write_report(const ExceptionPointers& pointers, std::string_view occasion);

}  // namespace shared::crash_handler
