// A process that sets the client's logger up (which arms the crash handler), fills the crash
// registries and then faults, as a client inside a crashing game would.
//   shared_crash_child <library folder> fault   -- no handler of its own: dies of SIGSEGV
//   shared_crash_child <library folder> chain   -- a host handler installed first exits with 42
//   shared_crash_child <library folder> worker-overflow -- a worker thread overflows its stack
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_modules.hpp"
#include "platform/os/thread.hpp"
#include "shared/crash_handler.hpp"
#include "ks_base/log.hpp"
#include "shared/logging.hpp"

namespace {

void host_handler(int) { ::_exit(42); }

// Recursion that the stack ends first, each level keeping a page of its stack in use.
std::size_t descend(std::size_t depth) {
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    if (depth == SIZE_MAX) return page[0];
    return descend(depth + 1) + static_cast<std::size_t>(page[0]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[2];
    shared::testing::FakeModules modules;
    modules.paths = {"/usr/bin/kestrune", std::string(argv[1]) + "/libkestrune_tessary.so"};
    modules.own = 1;
    shared::testing::ScopedModules scope(modules);

    if (mode == "chain") {
        struct sigaction host {};
        host.sa_handler = host_handler;
        sigemptyset(&host.sa_mask);
        ::sigaction(SIGSEGV, &host, nullptr);
    }

    shared::init_logging();
    shared::crash_handler::arm(std::string(argv[1]) + "/elsewhere");  // a second arm does nothing

    if (mode == "worker-overflow") {
        auto worker = platform::os::BackgroundThread::start("ks-test", [] { std::fprintf(stderr, "%zu\n", descend(0)); });
        if (worker) worker->join();
        return 4;
    }

    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 3;
    const auto base = reinterpret_cast<std::uintptr_t>(page);
    shared::crash_handler::record_foreign_block(base + 0x20, 0x100);
    shared::crash_handler::register_seed_id(0x40000005, shared::crash_handler::kEnemyDropRoll);
    shared::crash_handler::stamp_world_edge(1);
    shared::crash_handler::stamp_add_item(true);
    std::fprintf(stderr, "TARGET=%#lx\n", static_cast<unsigned long>(base + 0x18));
    std::fflush(stderr);

    *reinterpret_cast<volatile std::uint32_t*>(base + 0x18) = 0x40000005;
    return 0;
}
