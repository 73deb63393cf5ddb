/*
 * Checks the text of a native crash report and the rules for when one is written, without any real
 * fault taking place. A fake process supplies modules, stacks, memory, clock and thread number, so
 * the expected reports can be spelled out to the last digit. The first tests call the report
 * builder and the probe-read check directly; the CrashFile tests go through a CrashHandler and
 * read back the file it leaves in a temporary directory. Tests change the fake between calls to
 * steer what the code under test sees, and the exception records and contexts are plain structs
 * filled in by hand.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ks_test/temp_dir.hpp"
#include "shared/crash_handler.hpp"
#include "ks_base/log.hpp"

namespace crash_handler_test {

namespace ch = shared::crash_handler;
namespace os = platform::os;
namespace fs = std::filesystem;

// A process as the report sees it: modules, frames, function tables and memory, all made up.
class FakeSeams final : public ch::Seams {
public:
    struct Module {
        std::string path;
        std::uint64_t base, size;
    };
    struct Region {
        std::uint64_t start;
        std::vector<std::uint8_t> bytes;
        // The default state passes the check in read_memory, so a test that wants refused memory
        // has to set no_access or guard itself.
        os::MemoryInfo info{true, false, false};
    };
    std::vector<Module> modules;
    // Empty optional and empty vector differ: without a value the context cannot be unwound at
    // all, while an empty vector is an unwind that succeeds with zero frames.
    std::optional<std::vector<std::uint64_t>> context_frames;
    std::vector<std::uint64_t> handler_frames;
    // Keyed by the exact instruction pointer, not by a range: an address one byte further on has
    // no entry.
    std::map<std::uint64_t, os::FunctionEntry> functions;
    std::vector<Region> memory;
    // Runs at the start of each module_at call, which lets a test act in the middle of a report
    // being built.
    std::function<void()> on_module_lookup;

    // The first module whose half-open range [base, base + size) holds the address wins. With the
    // exe at 0x140000000 and size 0x1000000, 0x140ffffff is inside and 0x141000000 is not.
    std::optional<os::ModuleAt> module_at(std::uint64_t address) const override {
        if (on_module_lookup) on_module_lookup();
        for (const auto& m : modules) {
            if (address < m.base || address >= m.base + m.size) continue;
            os::ModuleAt at;
            at.base = m.base;
            // The length comes from the string alone, so a path in modules must fit the array in
            // ModuleAt. No terminator is copied; the bytes after the path stay as ModuleAt's
            // default left them.
            std::memcpy(at.path.data(), m.path.data(), m.path.size());
            return at;
        }
        return std::nullopt;
    }
    std::optional<std::size_t> context_backtrace(const os::FaultContext&, std::span<std::uint64_t> out) const override {
        if (!context_frames) return std::nullopt;
        // Cut to the caller's buffer: four frames into a span of two copy the first two and return
        // 2.
        std::size_t n = std::min(out.size(), context_frames->size());
        std::copy_n(context_frames->begin(), n, out.begin());
        return n;
    }
    std::size_t walk_stack(std::span<std::uint64_t> out) const override {
        std::size_t n = std::min(out.size(), handler_frames.size());
        std::copy_n(handler_frames.begin(), n, out.begin());
        return n;
    }
    std::optional<os::FunctionEntry> function_entry(std::uint64_t ip) const override {
        auto it = functions.find(ip);
        if (it == functions.end()) return std::nullopt;
        return it->second;
    }
    // Shared by query_memory and read_memory, so both agree on what is mapped. The pointer goes
    // into the memory vector and is valid only until that vector changes; null means that no
    // region covers the address.
    const Region* region(std::uint64_t address) const {
        for (const auto& r : memory)
            if (address >= r.start && address < r.start + r.bytes.size()) return &r;
        return nullptr;
    }
    std::optional<os::MemoryInfo> query_memory(std::uint64_t address) const override {
        if (auto* r = region(address)) return r->info;
        return std::nullopt;
    }
    void read_memory(std::uint64_t address, std::span<std::uint8_t> out) const override {
        // The report must query before it reads: a read of memory nobody queried is a second fault.
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Looked up afresh for each byte, so a read that starts inside a region and runs past
            // its end fails at the first byte outside.
            auto* r = region(address + i);
            // What is tested is the state of the memory, not whether query_memory was called: a
            // read fails where a query would have shown unmapped, uncommitted, no-access or
            // guarded memory.
            if (!r || !r->info.committed || r->info.no_access || r->info.guard) {
                // A non-fatal failure: the test is marked as failed but the loop goes on, and the
                // zero stored next gives the caller a defined byte to work with.
                ADD_FAILURE() << "unchecked read at " << std::hex << address + i;
                out[i] = 0;
                continue;
            }
            out[i] = r->bytes[address + i - r->start];
        }
    }
    std::uint64_t thread_number() const override { return 4321; }
    // Ages in the report count back from this fixed clock: a stamp of 3000 reads as "2000ms ago".
    std::uint64_t now_ms() const override { return 5000; }
};

constexpr std::uint64_t kExeBase = 0x140000000;
constexpr std::uint64_t kDllBase = 0x7ff800000000;

FakeSeams game_process() {
    FakeSeams s;
    s.modules = {{"C:\\Games\\Kestrune\\kestrune.exe", kExeBase, 0x1000000},
                 {"C:\\Games\\Kestrune\\mods\\kestrune_tessary.dll", kDllBase, 0x100000}};
    return s;
}

// The rip equals the address in access_violation, and the report then prints no separate rip line.
// Both rbx and r15 hold 0x140000005, whose low half is 0x40000005; the full layout test expects
// the seed-ids line for rbx alone, so a repeated value is not reported twice.
os::FaultContext context() {
    os::FaultContext c;
    c.rip = kExeBase + 0x1234;
    c.rsp = 0x14fe00;
    c.rax = 1, c.rbx = 0x1'4000'0005, c.rcx = 3, c.rdx = 4, c.rsi = 5, c.rdi = 6, c.rbp = 7;
    c.r8 = 8, c.r9 = 9, c.r10 = 10, c.r11 = 11, c.r12 = 12, c.r13 = 13, c.r14 = 14, c.r15 = 0x1'4000'0005;
    return c;
}

// For an access fault the first parameter is the operation (0 read, 1 write, 8 execute) and the
// second the address that was touched. The report uses them only if parameter_count says that both
// are there.
os::ExceptionRecord access_violation(std::uint64_t operation, std::uint64_t target) {
    os::ExceptionRecord r;
    r.code = os::kAccessViolation;
    r.address = kExeBase + 0x1234;
    r.parameter_count = 2;
    r.parameters = {operation, target};
    return r;
}

// Goes straight to build_report, so neither the first-chance budget nor the crash file plays a
// part. Null for rec or ctx is passed on as it is and stands for a fault without that half.
std::string report(const ch::Seams& seams, const os::ExceptionRecord* rec, const os::FaultContext* ctx,
                   const ch::Registries& registries, std::string_view occasion = ch::kUnhandled) {
    std::string out;
    ch::build_report(out, {rec, ctx}, occasion, seams, registries);
    return out;
}

TEST(CrashReport, AFatalFaultWithItsContextHasTheFullLayout) {
    auto seams = game_process();
    // The third frame, 0x5000, lies in neither module and must come out as "(no module)" without
    // ending the backtrace.
    seams.context_frames = {{kExeBase + 0x1234, kDllBase + 0x100, 0x5000, kExeBase + 0x2000}};
    auto reg = std::make_unique<ch::Registries>();
    // Ends up in the foreign-blocks line: the write goes to 0x20000 - 8 = 0x1fff8, so the fault
    // lies 8 bytes below this block.
    reg->foreign_blocks.record(0x20000, 0x100);
    reg->seed_ids.register_id(0x40000005, ch::kEnemyDropRoll);
    // Stamps an entry at 4000 and no exit, hence "AddItem entry 1000ms ago" next to "AddItem exit
    // never".
    reg->stamps.add_item(true, 4000);
    // The first three numbers return in the session line as 3 rungs, 1 unloaded and 0
    // recompute-failed; the last is the time of the sweep.
    reg->stamps.scaling_sweep(3, 1, 0, 3000);
    auto rec = access_violation(1, 0x20000 - 8);
    auto ctx = context();

    // Compares the whole text, so adding, dropping or reordering a line anywhere in the report
    // breaks this test.
    EXPECT_EQ(report(seams, &rec, &ctx, *reg, ch::kFirstChance),
              "=== NATIVE CRASH [first-chance — a handler may still absorb it] ===\n"
              "exception 0xc0000005 ACCESS_VIOLATION (write at 0x1fff8)\n"
              "at  kestrune.exe+0x1234 (0x140001234)\n"
              "foreign-blocks: HIT -- fault is 8 byte(s) BELOW our block @ 0x20000 (size 0x100); this is the game "
              "reading an allocator header under memory fmg_inject::valloc handed it. 1 block(s) recorded.\n"
              "seed-ids: fault target low half 0x0001fff8 is not id-shaped; 1 id(s) registered\n"
              "rsp 0x14fe00\n"
              "registers at fault (current frame):\n"
              "  rax 0x0000000000000001  rbx 0x0000000140000005  rcx 0x0000000000000003  rdx 0x0000000000000004\n"
              "  rsi 0x0000000000000005  rdi 0x0000000000000006  rbp 0x0000000000000007\n"
              "  r8 0x0000000000000008   r9 0x0000000000000009  r10 0x000000000000000a  r11 0x000000000000000b\n"
              "  r12 0x000000000000000c  r13 0x000000000000000d  r14 0x000000000000000e  r15 0x0000000140000005\n"
              "seed-ids: register rbx low half 0x40000005 = goods FullID row 5; PRESENT in this seed's tables: "
              "enemyDropRoll -- an id OUR writers handle sitting inside a pointer-shaped value is the #351 shape\n"
              "session: enemy-scaling wrote 3 rung(s) this session (1 to UNLOADED chrs, 0 recompute-failed-loaded) "
              "[client#301 correlation]\n"
              "quiescence: world edge left never; scaling sweep 2000ms ago; reconcile apply never; AddItem entry "
              "1000ms ago; AddItem exit never [client#463]\n"
              "thread ThreadId(4321)\n"
              "backtrace (module+offset):\n"
              "   0: kestrune.exe+0x1234 (0x140001234)\n"
              "   1: kestrune_tessary.dll+0x100 (0x7ff800000100)\n"
              "   2: 0x5000 (no module)\n"
              "   3: kestrune.exe+0x2000 (0x140002000)\n"
              "modules:\n"
              "  kestrune.exe @ 0x140000000\n"
              "  kestrune_tessary.dll @ 0x7ff800000000\n");
}

// The access text needs both a fitting code and two parameters: an access violation with one
// parameter has none, and neither has heap corruption with two. An operation other than 0, 1 or 8,
// here 5, falls back to "access". A code without a known name prints "?".
TEST(CrashReport, TheCodeDecidesHeaderNameAndAccessText) {
    auto seams = game_process();
    auto reg = std::make_unique<ch::Registries>();
    struct Case {
        std::uint32_t code;
        std::uint32_t parameter_count;
        std::uint64_t operation;
        const char* header;
        const char* exception;
    } cases[] = {
        {os::kAccessViolation, 2, 0, "=== NATIVE CRASH [UNHANDLED — process dying] ===",
         "exception 0xc0000005 ACCESS_VIOLATION (read at 0x99)"},
        {os::kAccessViolation, 2, 8, "=== NATIVE CRASH [UNHANDLED — process dying] ===",
         "exception 0xc0000005 ACCESS_VIOLATION (execute at 0x99)"},
        {os::kInPageError, 2, 5, "=== NATIVE CRASH [UNHANDLED — process dying] ===",
         "exception 0xc0000006 IN_PAGE_ERROR (access at 0x99)"},
        {os::kAccessViolation, 1, 1, "=== NATIVE CRASH [UNHANDLED — process dying] ===",
         "exception 0xc0000005 ACCESS_VIOLATION"},
        {os::kHeapCorruption, 2, 1, "=== NATIVE CRASH [UNHANDLED — process dying] ===",
         "exception 0xc0000374 HEAP_CORRUPTION"},
        {os::kBreakpoint, 0, 0,
         "=== BREAKPOINT [UNHANDLED — process dying] — NOT a crash: this is what closing the game looks like ===",
         "exception 0x80000003 BREAKPOINT"},
        {os::kSingleStep, 0, 0,
         "=== BREAKPOINT [UNHANDLED — process dying] — NOT a crash: this is what closing the game looks like ===",
         "exception 0x80000004 SINGLE_STEP"},
        {0xE06D7363, 0, 0, "=== non-fatal exception [UNHANDLED — process dying] — not a crash ===",
         "exception 0xe06d7363 CXX_EXCEPTION"},
        {0xC0000409, 0, 0, "=== non-fatal exception [UNHANDLED — process dying] — not a crash ===",
         "exception 0xc0000409 ?"},
    };
    for (const auto& c : cases) {
        os::ExceptionRecord rec;
        rec.code = c.code;
        rec.address = kExeBase + 0x10;
        rec.parameter_count = c.parameter_count;
        // Filled in even where parameter_count is 0 or 1, so a report that ignored the count would
        // print a target of 0x99 and fail.
        rec.parameters = {c.operation, 0x99};
        auto text = report(seams, &rec, nullptr, *reg);
        EXPECT_EQ(text.substr(0, text.find('\n')), c.header) << std::hex << c.code;
        // The line feed and the "at" line around the exception text pin its end. Without them the
        // bare "ACCESS_VIOLATION" would also match a line that goes on with "(read at 0x99)".
        EXPECT_NE(text.find(std::string("\n") + c.exception + "\nat  kestrune.exe+0x10 (0x140000010)\n"),
                  std::string::npos)
            << text;
        // Only an access text carries a target, and only a target brings the registry lines.
        EXPECT_EQ(text.find("foreign-blocks:") != std::string::npos, std::string(c.exception).find(" at ") != std::string::npos)
            << text;
    }
    // No record at all: code 0, address 0.
    auto none = report(seams, nullptr, nullptr, *reg);
    // Everything before the thread line is compared, which also shows that no rsp or register
    // lines appear without a context.
    EXPECT_EQ(none.substr(0, none.find("thread")),
              "=== non-fatal exception [UNHANDLED — process dying] — not a crash ===\n"
              "exception 0x00000000 ?\n"
              "at  0x0 (no module)\n");
}

TEST(CrashReport, SectionsFollowWhatTheContextAndCodeAllow) {
    auto reg = std::make_unique<ch::Registries>();
    struct Case {
        const char* name;
        std::uint32_t code;
        bool with_context;
        std::uint64_t rip;
        bool context_unwinds;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"stack overflow", os::kStackOverflow, true, kExeBase + 0x1234, true,
         {"STACK_OVERFLOW", "registers at fault", "thread ThreadId(4321)\n"},
         {"backtrace", "modules:"}},
        {"no context", os::kAccessViolation, false, 0, true,
         {"backtrace (module+offset, HANDLER stack — fault context unusable):\n   0: kestrune_tessary.dll+0x42 "
          "(0x7ff800000042)\n",
          "modules:\n  kestrune_tessary.dll @ 0x7ff800000000\n  kestrune.exe @ 0x140000000\n"},
         {"rip ", "rsp ", "registers at fault"}},
        {"rip elsewhere than the address", os::kAccessViolation, true, kDllBase + 0x77, true,
         {"at  kestrune.exe+0x1234 (0x140001234)\nforeign-blocks", "rip kestrune_tessary.dll+0x77 (0x7ff800000077)\nrsp "},
         {}},
        {"rip outside user space", os::kAccessViolation, true, 0x800000000000, true,
         {"rip 0x800000000000 (no module)\n", "HANDLER stack"},
         {"backtrace (module+offset):"}},
        {"context that cannot be unwound", os::kAccessViolation, true, kExeBase + 0x1234, false, {"HANDLER stack"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seams = game_process();
        // Set in each case and at an address used nowhere else, so dll+0x42 in a backtrace proves
        // that the handler's stack was walked.
        seams.handler_frames = {kDllBase + 0x42};
        // Also set for the rip of 0x800000000000, where the unwind would succeed; the fallback to
        // the handler stack there must come from the rip itself.
        if (c.context_unwinds) seams.context_frames = {{kExeBase + 0x1234}};
        auto rec = access_violation(0, 0x1000);
        // Only the code changes. The parameters stay those of a read at 0x1000, a target other
        // than zero, so access faults still get their registry lines.
        rec.code = c.code;
        auto ctx = context();
        ctx.rip = c.rip;
        auto text = report(seams, &rec, c.with_context ? &ctx : nullptr, *reg);
        for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
    }
    // A target of 0 prints no registry lines.
    auto seams = game_process();
    auto rec = access_violation(0, 0);
    auto text = report(seams, &rec, nullptr, *reg);
    EXPECT_EQ(text.find("foreign-blocks"), std::string::npos) << text;
    EXPECT_EQ(text.find("seed-ids"), std::string::npos) << text;
}

// Unwind records in fake memory: a record's first byte holds the flags (0x08 handler, 0x20
// chained), its third the count of unwind codes; a chained entry follows the codes.
class UnwindImage {
public:
    static constexpr std::uint64_t kBase = 0x10000000;
    // The records go into memory[0], so the seams must have no region yet when the image is built,
    // and they must outlive it.
    explicit UnwindImage(FakeSeams& seams) : seams_(seams) {
        seams_.memory.push_back({kBase, std::vector<std::uint8_t>(0x1000, 0)});
    }
    // A record at `offset`; `next` is the chained record's offset when chained.
    void record(std::uint32_t offset, std::uint8_t flags, std::uint8_t codes, std::uint32_t next = 0) {
        auto& b = seams_.memory[0].bytes;
        b[offset] = flags;
        b[offset + 2] = codes;
        if (flags & 0x20) {
            // Unwind codes take two bytes each and are padded to an even count, after a header of
            // four bytes. Three codes at offset 0x100 fill 4 + 4 * 2 = 12 bytes, so the chained
            // entry starts at 0x10c.
            std::uint32_t entry = offset + 4 + 4 * ((codes + 1u) / 2);
            // The entry consists of three 32-bit fields, of which the third is the offset of the
            // next record from the image base. The other two, start and end of the function, stay
            // zero.
            std::memcpy(&b[entry + 8], &next, 4);
        }
    }
    void function(std::uint64_t ip, std::uint32_t unwind) { seams_.functions[ip] = {kBase, unwind}; }

private:
    FakeSeams& seams_;
};

// The low three bits of the first byte are the record's version, so the plain record's 0x01 is
// version 1 and no handler flag. The cases that fail on memory state still declare a handler,
// which leaves the memory check as the sole reason for the answer.
TEST(GuardedProbeRead, AHandlerDeclaredDirectlyOrThroughUpToThreeChainedRecordsCounts) {
    struct Case {
        const char* name;
        std::function<void(UnwindImage&, FakeSeams&)> setup;
        bool guarded;
    } cases[] = {
        {"handler in the own record", [](UnwindImage& u, FakeSeams&) { u.record(0x100, 0x08 | 0x01, 2); }, true},
        {"plain record", [](UnwindImage& u, FakeSeams&) { u.record(0x100, 0x01, 2); }, false},
        {"third chained record declares it",
         [](UnwindImage& u, FakeSeams&) {
             // The code counts 3, 0 and 5 put the chained entries at 0x10c, 0x204 and 0x310. A
             // walk that forgot the padding would look for the first and third in the wrong place.
             u.record(0x100, 0x20, 3, 0x200);
             u.record(0x200, 0x20, 0, 0x300);
             u.record(0x300, 0x20, 5, 0x400);
             u.record(0x400, 0x08, 1);
         },
         true},
        {"fourth record chained again",
         [](UnwindImage& u, FakeSeams&) {
             // The walk may take three hops, here to 0x400, and that record is chained once more.
             // The handler at 0x500 is one hop too far and must not count.
             u.record(0x100, 0x20, 1, 0x200);
             u.record(0x200, 0x20, 1, 0x300);
             u.record(0x300, 0x20, 1, 0x400);
             u.record(0x400, 0x20, 1, 0x500);
             u.record(0x500, 0x08, 1);
         },
         false},
        {"record in no-access memory",
         [](UnwindImage& u, FakeSeams& s) {
             // A read of this record would also trip the failure in read_memory, so the case
             // checks that the memory is queried first.
             u.record(0x100, 0x08, 0);
             s.memory[0].info.no_access = true;
         },
         false},
        {"record in a guard page",
         [](UnwindImage& u, FakeSeams& s) {
             u.record(0x100, 0x08, 0);
             s.memory[0].info.guard = true;
         },
         false},
        {"chain leads out of mapped memory", [](UnwindImage& u, FakeSeams&) { u.record(0x100, 0x20, 0, 0x5000); }, false},
        {"zero image base", [](UnwindImage& u, FakeSeams& s) {
             u.record(0x100, 0x08, 0);
             s.functions[0x777].image_base = 0;
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSeams seams;
        UnwindImage image(seams);
        // Has to come before setup, because the zero image base case edits this very entry and a
        // later call would undo it.
        image.function(0x777, 0x100);
        c.setup(image, seams);
        EXPECT_EQ(ch::is_guarded_probe_read(seams, 0x777), c.guarded);
    }
    FakeSeams seams;
    EXPECT_FALSE(ch::is_guarded_probe_read(seams, 0x777));  // no function entry
}

// Each test builds its own CrashHandler on these registries and points it at dir_, then judges it
// by the file. The file name holds nothing but the process id, so tests in one process depend on
// temp_ for a directory of their own.
class CrashFile : public ::testing::Test {
protected:
    void SetUp() override { registries_ = std::make_unique<ch::Registries>(); }
    // Gives an empty string when no file was written, since a stream that failed to open yields
    // nothing.
    std::string file() const {
        std::ifstream f(dir_ / ("crash-" + std::to_string(::getpid()) + ".txt"), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::vector<std::string> headers() const {
        std::vector<std::string> out;
        // Needs a name of its own: the regex iterators point into this string, and a temporary
        // would be gone before the loop runs.
        std::string text = file();
        // A header counts only right after a time stamp at the start of a line. Group 2 is the
        // header without the stamp, so the tests need not know the time.
        std::regex record(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (=== [^\n]*))");
        for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it) out.push_back((*it)[2]);
        return out;
    }
    // Must stay above dir_: members are initialised in the order of declaration, and dir_ is taken
    // from temp_.
    ks_test::TempDir temp_{"ks-crash"};
    const fs::path& dir_ = temp_.path();
    std::unique_ptr<ch::Registries> registries_;
};

TEST_F(CrashFile, AtMostFiveFirstChanceReportsAndTheFilterStillReports) {
    auto seams = game_process();
    ch::CrashHandler handler(seams, *registries_);
    handler.set_log_dir(dir_);
    auto rec = access_violation(0, 0x10);
    auto ctx = context();
    os::ExceptionRecord cxx;
    cxx.code = 0xE06D7363;
    handler.vectored_handler({&cxx, &ctx});  // not fatal: no report, no budget
    // Without a record there is no code to judge, so this call must use up no budget either.
    handler.vectored_handler({nullptr, &ctx});
    // One more than the budget of five: the sixth fault leaves no report, and the counter stops at
    // 0 instead of wrapping round.
    for (int i = 0; i < 6; ++i) handler.vectored_handler({&rec, &ctx});
    EXPECT_EQ(handler.first_chance_budget(), 0u);
    // The filter reports although the budget is spent. With no previous filter set, its answer is
    // to continue the search.
    EXPECT_EQ(handler.top_level_filter({&rec, &ctx}), os::FilterResult::ContinueSearch);

    std::vector<std::string> expected(5, "=== NATIVE CRASH [first-chance — a handler may still absorb it] ===");
    expected.push_back("=== NATIVE CRASH [UNHANDLED — process dying] ===");
    EXPECT_EQ(headers(), expected);
    // Each record: time stamp, one space, the report (its lines end in line feeds), one line feed.
    std::string text = file();
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(thread ThreadId\(4321\)\n)")));
}

TEST_F(CrashFile, GuardedProbeReadsWriteNoReportAndOnlyTheFirstThreeAreLogged) {
    FakeSeams seams = game_process();
    UnwindImage image(seams);
    image.record(0x100, 0x08, 0);
    auto ctx = context();
    // Ties the faulting instruction to a record that declares a handler, which turns the access
    // violation below into a guarded probe read.
    image.function(ctx.rip, 0x100);
    ch::CrashHandler handler(seams, *registries_);
    handler.set_log_dir(dir_);
    auto rec = access_violation(0, 0xdead0);

    ks_base::log::Capture capture;
    for (int i = 0; i < 5; ++i) handler.vectored_handler({&rec, &ctx});
    // The counter goes on to 5 after the log has fallen silent at 3, so it still tells how many
    // faults were absorbed.
    EXPECT_EQ(handler.absorbed_notices(), 5u);
    EXPECT_EQ(handler.first_chance_budget(), 5u);
    EXPECT_FALSE(fs::exists(dir_ / ("crash-" + std::to_string(::getpid()) + ".txt")));
    auto lines = capture.messages(ks_base::log::Level::Info);
    ASSERT_EQ(lines.size(), 3u);
    const std::string notice =
        "first-chance ACCESS_VIOLATION at kestrune.exe+0x1234 (0x140001234) (target 0xdead0) absorbed by design: the "
        "faulting function declares its own SEH handler (UNW_FLAG_EHANDLER), so this is a guarded probe read, not a "
        "crash. Not reported; first-chance budget untouched.";
    EXPECT_EQ(lines[0], notice);
    EXPECT_EQ(lines[1], notice);
    // The last notice to be logged also announces the silence that follows.
    EXPECT_EQ(lines[2], notice + " Further faults of this class are counted silently.");

    // The same fault without a handler in its unwind data is reported; so is any other code.
    auto other = context();
    // The exception record is unchanged and still names the old address; only the context's rip
    // moves. The different outcome shows that the function entry is looked up by the context's
    // rip.
    other.rip = kExeBase + 0x9999;
    handler.vectored_handler({&rec, &other});
    EXPECT_EQ(headers().size(), 1u);
    EXPECT_EQ(handler.first_chance_budget(), 4u);
    // The mirror into the log is one record at error level, with the report's text.
    auto errors = capture.messages(ks_base::log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // Searching backwards from position 0 is a test for a prefix: the logged text starts with the
    // header, without the time stamp the file has.
    EXPECT_EQ(errors[0].rfind("=== NATIVE CRASH [first-chance", 0), 0u) << errors[0];
}

TEST_F(CrashFile, AFaultWhileAReportIsWrittenWritesNoSecondReport) {
    auto seams = game_process();
    ch::CrashHandler handler(seams, *registries_);
    handler.set_log_dir(dir_);
    auto rec = access_violation(0, 0x10);
    int nested = 0;
    seams.on_module_lookup = [&] {
        // Enters the handler again while the outer report is looking up a module. The counter
        // allows one attempt, as a nested report that did get written would look up modules itself
        // and recurse without end.
        if (nested++ == 0) handler.write_report({&rec, nullptr}, "nested");
    };
    handler.write_report({&rec, nullptr}, ch::kUnhandled);
    // Removed so that the next report runs undisturbed and shows that the guard was released after
    // the first.
    seams.on_module_lookup = nullptr;
    handler.write_report({&rec, nullptr}, ch::kUnhandled);  // and the next one is written again
    // A nested report would show up here as a third header with the occasion "nested".
    EXPECT_EQ(headers(), std::vector<std::string>(2, "=== NATIVE CRASH [UNHANDLED — process dying] ==="));
}

// Answers differently from a handler without a previous filter, which returns ContinueSearch, so a
// dropped answer would be noticed.
os::FilterResult previous_filter(const os::ExceptionPointers&) { return os::FilterResult::ExecuteHandler; }

TEST_F(CrashFile, TheFilterAnswersWhatThePreviousFilterAnswers) {
    auto seams = game_process();
    ch::CrashHandler handler(seams, *registries_);
    handler.set_log_dir(dir_);
    handler.set_previous_filter(previous_filter);
    os::ExceptionRecord rec;
    rec.code = os::kBreakpoint;
    EXPECT_EQ(handler.top_level_filter({&rec, nullptr}), os::FilterResult::ExecuteHandler);
    // A breakpoint is no crash, yet the unhandled filter still writes it down, under its own
    // header.
    EXPECT_EQ(headers(), std::vector<std::string>{"=== BREAKPOINT [UNHANDLED — process dying] — NOT a crash: this is "
                                                  "what closing the game looks like ==="});
}

}  // namespace crash_handler_test
