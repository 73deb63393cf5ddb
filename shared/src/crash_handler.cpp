/*
 * Turns an exception into a text report with registers, a module+offset backtrace and the state
 * held in the registries, appends it to a per-process crash file and mirrors it into the log.
 * Calling arm gives the process-wide handler its directory and then installs two hooks that lead
 * back to it. The vectored path filters by exception class, guarded probe and budget; the
 * unhandled path reports without these checks and then passes on to the previous filter. Both meet
 * in write_report, where an atomic flag guards the one shared buffer. Module, memory and stack
 * queries go through Seams, so the report logic does not depend on the real process.
 */
#include "shared/crash_handler.hpp"
#include "shared/logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <iterator>

#include "platform/os/env.hpp"
#include "ks_base/log.hpp"

namespace shared::crash_handler {

namespace os = platform::os;

namespace {

constexpr std::string_view kTarget = "shared::crash_handler";
// This is 2^47 - 1, the top of the lower half of the 48-bit address space.
constexpr std::uint64_t kHighestUserAddress = 0x7FFFFFFFFFFFull;
// Reserved up front so that a report of up to 64 KiB grows inside existing storage instead of
// allocating while the process is faulting.
constexpr std::size_t kReportReserve = 64 * 1024;
constexpr std::uint64_t kNoticeLimit = 3;

template <class... A>
void append(std::string& out, fmt::format_string<A...> f, A&&... args) {
    fmt::format_to(std::back_inserter(out), f, std::forward<A>(args)...);
}

// Accepts both separators, so "C:\game\a.dll" and "game/a.dll" both give "a.dll". A path that ends
// in a separator gives an empty name, which module_and_offset rejects.
std::string_view file_name_of(std::string_view path) {
    auto cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool in_user_range(std::uint64_t address) { return address >= 1 && address <= kHighestUserAddress; }

// A guard page counts as unreadable although it is committed, because touching it would raise a
// new exception from inside the handler.
bool readable(const Seams& seams, std::uint64_t address) {
    auto info = seams.query_memory(address);
    return info && info->committed && !info->no_access && !info->guard;
}

class PlatformSeams final : public Seams {
public:
    std::optional<os::ModuleAt> module_at(std::uint64_t address) const override { return os::module_at(address); }
    std::optional<std::size_t> context_backtrace(const FaultContext& context,
                                                 std::span<std::uint64_t> frames) const override {
        return os::context_backtrace(context, frames);
    }
    std::size_t walk_stack(std::span<std::uint64_t> frames) const override { return os::walk_stack(frames); }
    std::optional<os::FunctionEntry> function_entry(std::uint64_t ip) const override { return os::function_entry(ip); }
    std::optional<os::MemoryInfo> query_memory(std::uint64_t address) const override {
        return os::query_memory(address);
    }
    // Dereferences the raw address, so the caller must have checked the range with readable first.
    // Copying byte by byte puts no alignment demand on the address.
    void read_memory(std::uint64_t address, std::span<std::uint8_t> out) const override {
        const auto* from = reinterpret_cast<const std::uint8_t*>(address);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = from[i];
    }
    std::uint64_t thread_number() const override { return os::thread_number(); }
    // Uses the same clock as the quiescence stamps, so that subtracting a stamp from this value
    // gives a real age.
    std::uint64_t now_ms() const override { return quiescence_now_ms(); }
};

std::atomic<std::uint8_t> g_armed{0};
// Holds a heap copy of the path made by arm, published through an atomic pointer so that
// armed_directory can read it without a lock. Null means arm has not got that far.
std::atomic<const std::filesystem::path*> g_log_dir{nullptr};

// The hooks carry no object, so these free functions find the handler through process_handler.
void vectored_trampoline(const ExceptionPointers& pointers) { vectored_handler(pointers); }
FilterResult filter_trampoline(const ExceptionPointers& pointers) { return top_level_filter(pointers); }

}  // namespace

// Decides both the report's heading and whether the vectored path reacts at all, since that path
// ignores whatever is not Fatal. Unlisted codes fall to NonFatal, so a new fatal code must be
// added here to get a first-chance report.
ExceptionClass classify(std::uint32_t code) {
    switch (code) {
        case os::kAccessViolation:
        case os::kInPageError:
        case os::kIllegalInstruction:
        case os::kNoncontinuable:
        case os::kArrayBoundsExceeded:
        case os::kIntDivideByZero:
        case os::kPrivInstruction:
        case os::kStackOverflow:
        case os::kHeapCorruption: return ExceptionClass::Fatal;
        case os::kBreakpoint:
        case os::kSingleStep: return ExceptionClass::Breakpoint;
        default: return ExceptionClass::NonFatal;
    }
}

std::string_view exception_name(std::uint32_t code) {
    switch (code) {
        case os::kAccessViolation: return "ACCESS_VIOLATION";
        case os::kInPageError: return "IN_PAGE_ERROR";
        case os::kIllegalInstruction: return "ILLEGAL_INSTRUCTION";
        case os::kNoncontinuable: return "NONCONTINUABLE_EXCEPTION";
        case os::kArrayBoundsExceeded: return "ARRAY_BOUNDS_EXCEEDED";
        case os::kIntDivideByZero: return "INT_DIVIDE_BY_ZERO";
        case os::kPrivInstruction: return "PRIV_INSTRUCTION";
        case os::kStackOverflow: return "STACK_OVERFLOW";
        case os::kHeapCorruption: return "HEAP_CORRUPTION";
        case os::kBreakpoint: return "BREAKPOINT";
        case os::kSingleStep: return "SINGLE_STEP";
        case 0xE06D7363: return "CXX_EXCEPTION";
        case 0x406D1388: return "THREAD_NAME";
        default: return "?";
    }
}

// Takes parameters[0] of an access violation or in-page error; the value 1 becomes "write" in a
// line such as "(write at 0x10)".
std::string_view access_word(std::uint64_t operation) {
    switch (operation) {
        case 0: return "read";
        case 1: return "write";
        case 8: return "execute";
        default: return "access";
    }
}

const Seams& platform_seams() {
    static const PlatformSeams seams;
    return seams;
}

std::string_view ModuleOffset::name() const { return file_name_of(module.path_view()); }

// Subtracts the load base, so 0x140001234 in a module based at 0x140000000 gives offset 0x1234,
// which stays comparable between runs that load the module elsewhere. An address below the base,
// or a module without a file name, counts as no module.
std::optional<ModuleOffset> module_and_offset(const Seams& seams, std::uint64_t address) {
    auto module = seams.module_at(address);
    if (!module || address < module->base) return std::nullopt;
    ModuleOffset found{module->base, address - module->base, *module};
    if (found.name().empty()) return std::nullopt;
    return found;
}

void format_address(std::string& out, const Seams& seams, std::uint64_t address) {
    if (auto m = module_and_offset(seams, address)) {
        append(out, "{}+{:#x} ({:#x})", m->name(), m->offset, address);
    } else {
        append(out, "{:#x} (no module)", address);
    }
}

// Walks the x64 unwind records of the function around ip until one declares an exception handler.
// A missing entry, an unreadable record or a chain that ends without a handler gives false, so the
// fault is then treated as a real one.
bool is_guarded_probe_read(const Seams& seams, std::uint64_t ip) {
    auto entry = seams.function_entry(ip);
    if (!entry || entry->image_base == 0) return false;
    std::uint32_t unwind = entry->unwind_data;
    // Four records at most, so a damaged chain that points back to itself cannot hold the handler
    // in a loop.
    for (int record_index = 0; record_index < 4; ++record_index) {
        const std::uint64_t record = entry->image_base + unwind;
        if (!readable(seams, record)) return false;
        std::uint8_t head[3];
        // The three header bytes may straddle a page boundary, so the last byte is checked as well
        // as the first.
        if (!readable(seams, record + 2)) return false;
        seams.read_memory(record, head);
        const std::uint8_t flags = head[0];
        if (flags & 0x08) return true;        // the function declares an exception handler
        if (!(flags & 0x20)) return false;   // neither a handler nor chained information
        const std::uint64_t codes = head[2];
        // The unwind codes take two bytes each after a four-byte header and are padded to an even
        // number. With 3 codes the chained entry starts at record + 4 + 4 * 2 = record + 12, and
        // its unwind offset lies at record + 20.
        const std::uint64_t chained = record + 4 + 4 * ((codes + 1) / 2);
        const std::uint64_t next_field = chained + 8;  // the chained entry's unwind-data offset
        if (!readable(seams, next_field) || !readable(seams, next_field + 3)) return false;
        std::uint8_t raw[4];
        seams.read_memory(next_field, raw);
        // The four bytes are joined lowest first into an offset from the image base, which the
        // next pass turns into a record address.
        unwind = static_cast<std::uint32_t>(raw[0]) | (static_cast<std::uint32_t>(raw[1]) << 8) |
                 (static_cast<std::uint32_t>(raw[2]) << 16) | (static_cast<std::uint32_t>(raw[3]) << 24);
    }
    return false;  // the fourth record was chained again
}

// Appends to out without clearing it, which lets write_report put the time stamp in front. Either
// pointer may be null: without a record the code and address are 0, and without a context the
// register section is left out.
void build_report(std::string& out, const ExceptionPointers& pointers, std::string_view occasion, const Seams& seams,
                  const Registries& registries) {
    const ExceptionRecord* rec = pointers.record;
    const FaultContext* ctx = pointers.context;
    const std::uint32_t code = rec ? rec->code : 0;
    const std::uint64_t address = rec ? rec->address : 0;
    // The access kind and target are parameters[0] and parameters[1], so they are read only when
    // the record says that both are there.
    const bool has_access = rec && (code == os::kAccessViolation || code == os::kInPageError) && rec->parameter_count >= 2;
    const std::uint64_t target = has_access ? rec->parameters[1] : 0;

    switch (classify(code)) {
        case ExceptionClass::Fatal: append(out, "=== NATIVE CRASH [{}] ===\n", occasion); break;
        case ExceptionClass::Breakpoint:
            append(out, "=== BREAKPOINT [{}] — NOT a crash: this is what closing the game looks like ===\n", occasion);
            break;
        case ExceptionClass::NonFatal: append(out, "=== non-fatal exception [{}] — not a crash ===\n", occasion); break;
    }
    append(out, "exception {:#010x} {}", code, exception_name(code));
    if (has_access) append(out, " ({} at {:#x})", access_word(rec->parameters[0]), target);
    out += "\nat  ";
    format_address(out, seams, address);
    out += '\n';
    // A target of 0 means a null access or no access data, and neither can match a recorded block
    // or a seed id.
    if (target != 0) {
        registries.foreign_blocks.report(out, target);
        report_fault_target(out, registries.seed_ids, target);
    }
    // For most faults rip would repeat the exception address, so it gets a line only when the two
    // differ.
    if (ctx && ctx->rip != 0 && ctx->rip != address) {
        out += "rip ";
        format_address(out, seams, ctx->rip);
        out += '\n';
    }
    if (ctx && ctx->rsp != 0) append(out, "rsp {:#x}\n", ctx->rsp);
    if (ctx) {
        const FaultContext& c = *ctx;
        append(out, "registers at fault (current frame):\n");
        append(out, "  rax {:#018x}  rbx {:#018x}  rcx {:#018x}  rdx {:#018x}\n", c.rax, c.rbx, c.rcx, c.rdx);
        append(out, "  rsi {:#018x}  rdi {:#018x}  rbp {:#018x}\n", c.rsi, c.rdi, c.rbp);
        append(out, "  r8 {:#018x}   r9 {:#018x}  r10 {:#018x}  r11 {:#018x}\n", c.r8, c.r9, c.r10, c.r11);
        append(out, "  r12 {:#018x}  r13 {:#018x}  r14 {:#018x}  r15 {:#018x}\n", c.r12, c.r13, c.r14, c.r15);
        const std::pair<std::string_view, std::uint64_t> regs[] = {
            {"rax", c.rax}, {"rbx", c.rbx}, {"rcx", c.rcx}, {"rdx", c.rdx}, {"rsi", c.rsi},
            {"rdi", c.rdi}, {"rbp", c.rbp}, {"r8", c.r8},   {"r9", c.r9},   {"r10", c.r10},
            {"r11", c.r11}, {"r12", c.r12}, {"r13", c.r13}, {"r14", c.r14}, {"r15", c.r15},
        };
        report_register_seed_ids(out, registries.seed_ids, regs);
    }
    const auto& stamps = registries.stamps;
    if (stamps.rungs_written() != 0) {
        append(out,
               "session: enemy-scaling wrote {} rung(s) this session ({} to UNLOADED chrs, {} recompute-failed-loaded) "
               "[client#301 correlation]\n",
               stamps.rungs_written(), stamps.rungs_unloaded(), stamps.recompute_failed());
    }
    stamps.report(out, seams.now_ms());
    append(out, "thread ThreadId({})\n", seams.thread_number());

    if (code == os::kStackOverflow) return;  // the stack cannot be trusted: no backtrace, no modules

    std::array<std::uint64_t, kMaxFrames> frames{};
    std::size_t count = 0;
    bool from_context = false;
    // A jump through a bad pointer can leave rip outside the user range; unwinding from there is
    // not tried, and the handler's own stack is walked instead.
    if (ctx && in_user_range(ctx->rip)) {
        // An engaged result counts as success even with zero frames. The clamp keeps the later
        // loops inside the array whatever count the seam returns.
        if (auto n = seams.context_backtrace(*ctx, frames)) {
            count = std::min(*n, frames.size());
            from_context = true;
        }
    }
    if (!from_context) count = std::min(seams.walk_stack(frames), frames.size());
    out += from_context ? "backtrace (module+offset):\n"
                        : "backtrace (module+offset, HANDLER stack — fault context unusable):\n";
    for (std::size_t i = 0; i < count; ++i) {
        append(out, "  {:2}: ", i);
        format_address(out, seams, frames[i]);
        out += '\n';
    }

    // One line per module, in the order the frames (and then the exception address) first meet it.
    std::array<ModuleOffset, kMaxFrames + 1> modules;
    std::size_t n_modules = 0;
    // Modules are told apart by base address. The array cannot overflow, because note runs once
    // for each frame and once for the exception address, at most kMaxFrames + 1 times.
    auto note = [&](std::uint64_t at) {
        auto m = module_and_offset(seams, at);
        if (!m) return;
        for (std::size_t i = 0; i < n_modules; ++i)
            if (modules[i].base == m->base) return;
        modules[n_modules++] = *m;
    };
    for (std::size_t i = 0; i < count; ++i) note(frames[i]);
    note(address);
    if (n_modules == 0) return;
    out += "modules:\n";
    for (std::size_t i = 0; i < n_modules; ++i) append(out, "  {} @ {:#x}\n", modules[i].name(), modules[i].base);
}

// The file name is relative until set_log_dir runs, so an earlier report lands in the current
// directory. Process id 4321 gives crash-4321.txt.
CrashHandler::CrashHandler(const Seams& seams, Registries& registries) : seams_(seams), registries_(registries) {
    crash_file_ = fmt::format("crash-{}.txt", os::process_id());
    buffer_.reserve(kReportReserve);
}

// Builds the full path ahead of time, so that write_report has only to open it. Nothing here is
// locked; arm calls it before the hooks are in place.
void CrashHandler::set_log_dir(const std::filesystem::path& log_dir) {
    crash_file_ = (log_dir / fmt::format("crash-{}.txt", os::process_id())).string();
    buffer_.reserve(kReportReserve);
}

// Sees exceptions before any frame handler has had its chance, so a fault that arrives here may
// still be handled. That is why guarded probes are sorted out first and the rest draw on a limited
// budget.
void CrashHandler::vectored_handler(const ExceptionPointers& pointers) {
    const ExceptionRecord* rec = pointers.record;
    if (rec == nullptr) return;
    if (classify(rec->code) != ExceptionClass::Fatal) return;
    const std::uint64_t ip = pointers.context ? pointers.context->rip : 0;
    const std::uint64_t target = rec->parameter_count >= 2 ? rec->parameters[1] : 0;

    if (rec->code == os::kAccessViolation && ip != 0 && is_guarded_probe_read(seams_, ip)) {
        // The count goes up even when logging is off. Faults 1 to 3 may produce a notice, the
        // third adds that later ones are silent, and from the fourth on the method returns at
        // once.
        const std::uint64_t n = absorbed_.fetch_add(1) + 1;
        if (n > kNoticeLimit) return;
        if (ks_base::log::level_enabled(ks_base::log::Level::Info)) {
            std::string where;
            format_address(where, seams_, ip);
            std::string notice = fmt::format(
                "first-chance ACCESS_VIOLATION at {} (target {:#x}) absorbed by design: the faulting function declares "
                "its own SEH handler (UNW_FLAG_EHANDLER), so this is a guarded probe read, not a crash. Not reported; "
                "first-chance budget untouched.{}",
                where, target, n == kNoticeLimit ? " Further faults of this class are counted silently." : "");
            ks_base::log::try_dispatch(ks_base::log::Level::Info, kTarget, notice);
        }
        return;
    }

    // Takes one unit from the budget. A failed exchange reloads left, so the zero test runs again
    // on the fresh value and concurrent faults cannot push the counter below zero.
    std::uint64_t left = budget_.load();
    while (true) {
        if (left == 0) return;
        if (budget_.compare_exchange_weak(left, left - 1)) break;
    }
    write_report(pointers, kFirstChance);
}

// Does not touch the first-chance budget, so an unhandled exception is still reported after that
// budget is spent. The earlier filter runs last and its result is returned, which keeps a filter
// installed before arm working.
FilterResult CrashHandler::top_level_filter(const ExceptionPointers& pointers) {
    write_report(pointers, kUnhandled);
    if (previous_filter_ != nullptr) return previous_filter_(pointers);
    return FilterResult::ContinueSearch;
}

void CrashHandler::write_report(const ExceptionPointers& pointers, std::string_view occasion) {
    // The flag also stops recursion: a fault raised while a report is being built comes back here
    // on the same thread and returns, where a lock would hang.
    if (in_progress_.exchange(1) != 0) return;  // one report at a time; a loser never waits
    // What was logged before the fault is in the file before the report.
    logging::flush_file_outputs_at_fault();

    buffer_.clear();
    // The file record: local date and time, one space, the report, one line feed.
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&now, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    buffer_ += stamp;
    buffer_ += ' ';
    // These two offsets bracket the bare report, so the log copy leaves out the stamp and the
    // closing line feed that belong to the file record.
    const std::size_t text_start = buffer_.size();
    build_report(buffer_, pointers, occasion, seams_, registries_);
    const std::size_t text_end = buffer_.size();
    buffer_ += '\n';

    // Plain system calls; a file that cannot be written is skipped silently.
    int fd = ::open(crash_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string_view rest = buffer_;
        // A write may take just part of the data, so the loop drops what was accepted and goes on.
        // An interrupted call is repeated; any other error, or a count of zero, ends the attempt.
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::fsync(fd);
        ::close(fd);
    }

    // The mirror into the log never waits: when the faulting thread (or any other) is inside the
    // logger, the log misses this report and the file still has it.
    const std::string_view text(buffer_.data() + text_start, text_end - text_start);
    const bool fatal = pointers.record && classify(pointers.record->code) == ExceptionClass::Fatal;
    const ks_base::log::Level level = fatal ? ks_base::log::Level::Error : ks_base::log::Level::Info;
    if (ks_base::log::level_enabled(level) && ks_base::log::try_dispatch(level, kTarget, text)) ks_base::log::try_flush();

    // Released after the mirror, because text still points into buffer_ and another report would
    // clear it.
    in_progress_.store(0);
}

// Because the object is never destroyed, a fault during static destruction still finds a live
// handler.
CrashHandler& process_handler() {
    static auto* handler = new CrashHandler(platform_seams(), registries());  // never freed
    return *handler;
}

// The first call wins; later calls return at once and leave the directory as it was. The handler
// and its path are ready before either hook is installed, so the first exception does not have to
// construct them.
void arm(const std::filesystem::path& log_directory) {
    if (g_armed.exchange(1) != 0) return;
    g_log_dir.store(new std::filesystem::path(log_directory));
    CrashHandler& handler = process_handler();
    handler.set_log_dir(log_directory);
    // Keeps the filter that was installed before, so top_level_filter can pass the exception on to
    // it.
    handler.set_previous_filter(os::set_unhandled_filter(filter_trampoline));
    if (!os::add_vectored_handler(vectored_trampoline)) {
        ks_base::log::warn(kTarget,
                  "crash-handler: AddVectoredExceptionHandler failed — first-chance telemetry off (top-level filter "
                  "still armed)");
    }
    ks_base::log::info(kTarget,
              "crash-handler armed: fatal exceptions will be reported as module+offset (crash-<pid>.txt beside the "
              "log, mirrored into this log)");
}

std::optional<std::filesystem::path> armed_directory() {
    if (auto* p = g_log_dir.load()) return *p;
    return std::nullopt;
}

void vectored_handler(const ExceptionPointers& pointers) { process_handler().vectored_handler(pointers); }
FilterResult top_level_filter(const ExceptionPointers& pointers) { return process_handler().top_level_filter(pointers); }
void write_report(const ExceptionPointers& pointers, std::string_view occasion) {
    process_handler().write_report(pointers, occasion);
}

}  // namespace shared::crash_handler
