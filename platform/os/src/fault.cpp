#include "platform/os/fault.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::os {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr std::uint64_t kHighestUserAddress = 0x7FFFFFFFFFFFull;

std::atomic<VectoredHandler> g_vectored{nullptr};
std::atomic<UnhandledFilter> g_filter{nullptr};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
std::once_flag g_fault_handlers_installed;
bool g_install_ok = false;

int signal_index(int sig) {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        if (kSignals[i] == sig) return static_cast<int>(i);
    return -1;
}

bool is_handler(const struct sigaction& a) {
    if (a.sa_flags & SA_SIGINFO) return a.sa_sigaction != nullptr;
    return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

FaultContext context_of(const ucontext_t& uc) {
    const greg_t* g = uc.uc_mcontext.gregs;
    auto r = [&](int i) { return static_cast<std::uint64_t>(g[i]); };
    FaultContext c;
    c.rip = r(REG_RIP);
    c.rsp = r(REG_RSP);
    c.rax = r(REG_RAX), c.rbx = r(REG_RBX), c.rcx = r(REG_RCX), c.rdx = r(REG_RDX);
    c.rsi = r(REG_RSI), c.rdi = r(REG_RDI), c.rbp = r(REG_RBP);
    c.r8 = r(REG_R8), c.r9 = r(REG_R9), c.r10 = r(REG_R10), c.r11 = r(REG_R11);
    c.r12 = r(REG_R12), c.r13 = r(REG_R13), c.r14 = r(REG_R14), c.r15 = r(REG_R15);
    return c;
}

// The page-fault error code's bits: 0x2 a write, 0x10 an instruction fetch.
std::uint64_t access_operation(const ucontext_t& uc) {
    const auto err = static_cast<std::uint64_t>(uc.uc_mcontext.gregs[REG_ERR]);
    if (err & 0x10) return 8;
    if (err & 0x2) return 1;
    return 0;
}

ExceptionRecord record_of(int sig, const siginfo_t& info, const ucontext_t& uc, const FaultContext& ctx) {
    ExceptionRecord rec;
    rec.address = ctx.rip;
    const auto target = reinterpret_cast<std::uint64_t>(info.si_addr);
    switch (sig) {
        case SIGSEGV:
            // A fault just around the stack pointer is the stack running into its guard.
            if (target != 0 && target + 65536 >= ctx.rsp && target < ctx.rsp + 4096) {
                rec.code = kStackOverflow;
                rec.parameter_count = 2;
                rec.parameters = {1, target};
                break;
            }
            rec.code = kAccessViolation;
            rec.parameter_count = 2;
            rec.parameters = {access_operation(uc), target};
            break;
        case SIGBUS:
            rec.code = kInPageError;
            rec.parameter_count = 2;
            rec.parameters = {access_operation(uc), target};
            break;
        case SIGILL: rec.code = info.si_code == ILL_PRVOPC ? kPrivInstruction : kIllegalInstruction; break;
        case SIGFPE:
            rec.code = info.si_code == FPE_INTDIV   ? kIntDivideByZero
                       : info.si_code == FPE_INTOVF ? kIntOverflow
                                                    : kFloatInvalidOperation;
            break;
        default: break;
    }
    return rec;
}

void on_fault(int sig, siginfo_t* info, void* raw) {
    const int saved_errno = errno;
    const int index = signal_index(sig);
    auto* uc = static_cast<ucontext_t*>(raw);
    if (index >= 0 && info != nullptr && uc != nullptr) {
        const FaultContext ctx = context_of(*uc);
        const ExceptionRecord rec = record_of(sig, *info, *uc, ctx);
        const ExceptionPointers ptrs{&rec, &ctx};
        if (auto handler = g_vectored.load()) handler(ptrs);

        const struct sigaction& previous = g_previous[index];
        if (is_handler(previous)) {
            errno = saved_errno;
            if (previous.sa_flags & SA_SIGINFO) previous.sa_sigaction(sig, info, raw);
            else previous.sa_handler(sig);
            return;
        }
        if (auto filter = g_filter.load()) filter(ptrs);
    }
    // Nobody else wanted it: the process dies of the signal, as it would have without us. The
    // signal is blocked while we run, so it is delivered as soon as this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

// The alternate stack this thread was given, and the one it had before; taken off and freed when
// the thread ends (unless a signal is being handled on it then).
struct ThreadAltStack {
    void* memory = nullptr;
    stack_t previous{};
    bool checked = false;

    ~ThreadAltStack() {
        if (memory == nullptr) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory) return;  // not ours now
        if (current.ss_flags & SS_ONSTACK) return;
        if ((previous.ss_flags & SS_DISABLE) != 0 || previous.ss_sp == nullptr) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            if (::sigaltstack(&off, nullptr) != 0) return;
        } else if (::sigaltstack(&previous, nullptr) != 0) {
            return;
        }
        std::free(memory);
    }
};

thread_local ThreadAltStack t_alt_stack;

// The main thread's stack is kept to the very end of the process, through its exit handlers; held
// here as well as by the kernel, so that the process's own memory still points at it.
void* volatile g_main_alt_stack = nullptr;

void install() {
    ensure_alternate_signal_stack();

    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    g_install_ok = true;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) g_install_ok = false;
    }

    // A write past the file-size limit would end the process by default (the platform the client
    // is made for has no such signal: its write just fails). Ignored, the write fails with EFBIG
    // and takes the failed-write path. A handler the host installed stays.
    struct sigaction file_size {};
    if (::sigaction(SIGXFSZ, nullptr, &file_size) == 0 && !(file_size.sa_flags & SA_SIGINFO) &&
        file_size.sa_handler == SIG_DFL) {
        ::signal(SIGXFSZ, SIG_IGN);
    }
}

struct UnwindWalk {
    std::uint64_t start;  // 0: take every frame
    bool started;
    std::span<std::uint64_t> frames;
    std::size_t count;
};

_Unwind_Reason_Code unwind_step(_Unwind_Context* context, void* arg) {
    auto* walk = static_cast<UnwindWalk*>(arg);
    int before = 0;
    const auto ip = static_cast<std::uint64_t>(_Unwind_GetIPInfo(context, &before));
    if (!walk->started) {
        if (ip != walk->start) return _URC_NO_REASON;
        walk->started = true;
    }
    if (ip == 0 || ip > kHighestUserAddress || walk->count >= walk->frames.size()) return _URC_END_OF_STACK;
    walk->frames[walk->count++] = ip;
    return _URC_NO_REASON;
}

}  // namespace

namespace {

std::atomic<AbortHook> g_abort_hook{nullptr};
struct sigaction g_previous_abort;
std::once_flag g_abort_installed;

void on_abort(int sig, siginfo_t* info, void* raw) {
    const int saved_errno = errno;
    // Once only: an abort inside the hook, or a second thread's, goes straight on.
    if (auto hook = g_abort_hook.exchange(nullptr)) hook();
    if (is_handler(g_previous_abort)) {
        errno = saved_errno;
        if (g_previous_abort.sa_flags & SA_SIGINFO) g_previous_abort.sa_sigaction(sig, info, raw);
        else g_previous_abort.sa_handler(sig);
        return;
    }
    // abort() raises the signal again once a handler returns, with the default action restored.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

void install_abort_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_abort;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGABRT, &action, &g_previous_abort);
}

}  // namespace

void ensure_alternate_signal_stack() noexcept {
    ThreadAltStack& mine = t_alt_stack;
    if (mine.checked) return;
    mine.checked = true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kAltStackSize) return;
    void* memory = std::malloc(kAltStackSize);
    if (memory == nullptr) return;
    stack_t alt{};
    alt.ss_sp = memory;
    alt.ss_size = kAltStackSize;
    alt.ss_flags = 0;
    if (::sigaltstack(&alt, &mine.previous) != 0) {
        std::free(memory);
        return;
    }
    if (static_cast<pid_t>(thread_number()) == ::getpid()) {
        g_main_alt_stack = memory;
    } else {
        mine.memory = memory;
    }
}

void set_abort_hook(AbortHook hook) {
    std::call_once(g_abort_installed, install_abort_handler);
    g_abort_hook.store(hook);
}

void install_fault_handlers() { std::call_once(g_fault_handlers_installed, install); }

bool add_vectored_handler(VectoredHandler handler) {
    std::call_once(g_fault_handlers_installed, install);
    if (!g_install_ok) return false;
    g_vectored.store(handler);
    return true;
}

UnhandledFilter set_unhandled_filter(UnhandledFilter filter) {
    std::call_once(g_fault_handlers_installed, install);
    return g_filter.exchange(filter);
}

std::string_view ModuleAt::path_view() const { return std::string_view(path.data(), ::strnlen(path.data(), path.size())); }

std::optional<ModuleAt> module_at(std::uint64_t address) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fbase == nullptr) return std::nullopt;
    ModuleAt m;
    m.base = reinterpret_cast<std::uint64_t>(info.dli_fbase);
    if (address < m.base || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return std::nullopt;
    std::size_t n = ::strnlen(info.dli_fname, m.path.size() - 1);
    std::memcpy(m.path.data(), info.dli_fname, n);
    m.path[n] = '\0';
    return m;
}

std::optional<MemoryInfo> query_memory(std::uint64_t address) {
    // /proc/self/maps, read with plain system calls into a stack buffer line by line.
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[4096];
    std::size_t have = 0;
    std::optional<MemoryInfo> found;
    bool done = false;
    while (!done) {
        ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < have; ++i) {
            if (buf[i] != '\n') continue;
            // "start-end perms ..."
            char* p = buf + line_start;
            char* end_ptr = nullptr;
            unsigned long long lo = std::strtoull(p, &end_ptr, 16);
            unsigned long long hi = (end_ptr && *end_ptr == '-') ? std::strtoull(end_ptr + 1, &end_ptr, 16) : 0;
            if (address >= lo && address < hi && end_ptr && *end_ptr == ' ') {
                const char* perms = end_ptr + 1;
                MemoryInfo info;
                info.committed = true;
                info.no_access = perms[0] != 'r' && perms[1] != 'w' && perms[2] != 'x';
                found = info;
                done = true;
                break;
            }
            line_start = i + 1;
        }
        if (done) break;
        std::memmove(buf, buf + line_start, have - line_start);
        have -= line_start;
        if (have == sizeof buf) break;  // a line longer than the buffer: give up
    }
    ::close(fd);
    return found;
}

std::optional<FunctionEntry> function_entry(std::uint64_t) { return std::nullopt; }

std::optional<std::size_t> context_backtrace(const FaultContext& context, std::span<std::uint64_t> frames) {
    // Inside the fault hook the unwinder passes through the signal frame into the faulting code;
    // its frames start at the interrupted instruction pointer.
    UnwindWalk walk{context.rip, false, frames, 0};
    _Unwind_Backtrace(unwind_step, &walk);
    if (!walk.started || walk.count == 0) return std::nullopt;
    return walk.count;
}

std::size_t walk_stack(std::span<std::uint64_t> frames) {
    UnwindWalk walk{0, true, frames, 0};
    _Unwind_Backtrace(unwind_step, &walk);
    return walk.count;
}

std::uint64_t thread_number() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

}  // namespace platform::os
