#pragma once
// Fault handling: the process-wide exception hooks the crash handler installs, in the platform's
// terms (exception records with their codes and parameters, a register context, a first-chance
// handler and an unhandled-exception filter), and the queries a fault handler may make without
// touching memory that could fault again.
//
// The POSIX stand-in maps the synchronous fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE) onto
// that model. Its signal handler runs on an alternate stack, so that it also runs when a thread
// has overflowed its own stack: the thread that installs it gets one, and so does every other
// thread through `ensure_alternate_signal_stack`. The handler calls the first-chance handler, and then either chains to the signal handler that was
// installed before it (a host's own handler that may still recover) or, when there was none,
// calls the unhandled-exception filter, restores the default action and raises the signal again,
// so that the process still dies of it. No hook ever handles a fault. Setting the handlers up also
// ignores SIGXFSZ (unless a handler is installed for it): a write past the file-size limit fails
// with EFBIG, as such a write fails on the client's own platform, instead of ending the process.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform::os {

// Exception codes.
inline constexpr std::uint32_t kAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kInPageError = 0xC0000006;
inline constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kNoncontinuable = 0xC0000025;
inline constexpr std::uint32_t kArrayBoundsExceeded = 0xC000008C;
inline constexpr std::uint32_t kFloatInvalidOperation = 0xC0000090;
inline constexpr std::uint32_t kIntDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kIntOverflow = 0xC0000095;
inline constexpr std::uint32_t kPrivInstruction = 0xC0000096;
inline constexpr std::uint32_t kStackOverflow = 0xC00000FD;
inline constexpr std::uint32_t kHeapCorruption = 0xC0000374;
inline constexpr std::uint32_t kBreakpoint = 0x80000003;
inline constexpr std::uint32_t kSingleStep = 0x80000004;

struct ExceptionRecord {
    std::uint32_t code = 0;
    std::uint64_t address = 0;  // where the exception happened
    std::uint32_t parameter_count = 0;
    // For access violations and in-page errors: the operation (0 read, 1 write, 8 execute) and
    // the address that was accessed.
    std::array<std::uint64_t, 2> parameters{};
};

struct FaultContext {
    std::uint64_t rip = 0, rsp = 0;
    std::uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0;
    std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
};

// Either pointer may be absent.
struct ExceptionPointers {
    const ExceptionRecord* record = nullptr;
    const FaultContext* context = nullptr;
};

enum class FilterResult { ContinueSearch, ExecuteHandler };

using VectoredHandler = void (*)(const ExceptionPointers&);
using UnhandledFilter = FilterResult (*)(const ExceptionPointers&);

// Sets the fault signals up (once per process; the calls below do it too, when nothing did it
// before them). Called before the process's first file write, so that a write past the file-size
// limit already fails rather than ends the process.
void install_fault_handlers();

// Registers the first-chance handler, first in the chain. False when it cannot be registered.
bool add_vectored_handler(VectoredHandler handler);
// Installs the unhandled-exception filter; returns the one it replaces (null when none).
UnhandledFilter set_unhandled_filter(UnhandledFilter filter);

// Gives the calling thread an alternate signal stack large enough for the fault handler, once:
// later calls on the same thread cost a thread-local test. A thread that already has one at least
// that large keeps it. The stack goes with the thread (the one it had before comes back). Every
// thread the platform layer starts calls it first thing, and so does every entry through which
// a thread of the host may first run the client's code; without it a stack overflow on that
// thread would end the process before the handler could report it.
void ensure_alternate_signal_stack() noexcept;

// Runs `hook` when the process aborts, before it ends as it would have without the hook (a
// handler installed before it runs next). The hook runs in a signal handler: it takes no lock it
// could wait for. Null removes it.
using AbortHook = void (*)();
void set_abort_hook(AbortHook hook);

// The module that holds an address, without touching the module's reference count.
struct ModuleAt {
    std::uint64_t base = 0;
    std::array<char, 1024> path{};  // full path, NUL-terminated, cut at the buffer's end
    std::string_view path_view() const;
};
std::optional<ModuleAt> module_at(std::uint64_t address);

// What the memory query says about the page that holds an address.
struct MemoryInfo {
    bool committed = false;
    bool no_access = false;
    bool guard = false;
};
std::optional<MemoryInfo> query_memory(std::uint64_t address);

// The function-table entry of code at `ip`: its module's image base and the offset of its unwind
// data. Images without such tables (every image on this platform) have none.
struct FunctionEntry {
    std::uint64_t image_base = 0;
    std::uint32_t unwind_data = 0;
};
std::optional<FunctionEntry> function_entry(std::uint64_t ip);

// The faulting code's frames, starting at the context's instruction pointer. Works only inside
// the fault hook of the thread that faulted; nothing when the context cannot be unwound there.
std::optional<std::size_t> context_backtrace(const FaultContext& context, std::span<std::uint64_t> frames);
// The calling thread's own frames, from the caller of this function outward.
std::size_t walk_stack(std::span<std::uint64_t> frames);

// A number that identifies the calling thread within the process.
std::uint64_t thread_number();

}  // namespace platform::os
