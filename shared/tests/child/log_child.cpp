// A process that sets the logger up as the client library would, with its library folder given on
// the command line, logs a few lines and reports what it got.
//   shared_log_child <library folder> [message...]
// With KS_LOG_CHILD_END set, it logs the messages as info lines and one warning, as on a frame of
// the game (queued, not written at once), and then ends abnormally:
// "abort" (std::abort), "terminate" (an exception nobody catches), "panic" (a panic that nothing
// catches, with the panic hook installed) or "fault" (a read of an unmapped address, crash handler armed).
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "fake_modules.hpp"
#include "shared/crash_handler.hpp"
#include "shared/lib.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/log.hpp"
#include "shared/logging.hpp"
#include "shared/mod_stack.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    shared::testing::FakeModules modules;
    modules.paths = {"/usr/bin/kestrune", std::string(argv[1]) + "/libkestrune_tessary.so"};
    modules.own = 1;
    shared::testing::ScopedModules scope(modules);

    shared::init_logging();
    if (const char* end = std::getenv("KS_LOG_CHILD_END")) {
        {
            // As on a frame of the game: the warning waits in the queue like the info lines.
            const shared::logging::FrameLines frame_lines;
            for (int i = 2; i < argc; ++i) ks_base::log::info("shared::test", "{}", argv[i]);
            ks_base::log::warn("shared::test", "the last warning");
        }
        const std::string_view how(end);
        if (how == "abort") std::abort();
        if (how == "terminate") throw std::runtime_error("nobody catches this");
        if (how == "panic") {
            ks_base::set_panic_hook(shared::panic_hook);
            std::thread([] { ks_base::panic("the last words were logged"); }).join();
        }
        if (how == "fault") {
            // An unmapped page (not null, which the undefined-behaviour checker stops at first).
            // The address goes through a volatile so the optimiser cannot see it is constant.
            volatile std::uintptr_t where = 16;
            volatile int* nowhere = reinterpret_cast<volatile int*>(where);
            std::fprintf(stderr, "%d\n", *nowhere);
        }
        return 3;
    }
    for (int i = 2; i < argc; ++i) ks_base::log::info("shared::test", "{}", argv[i]);
    ks_base::log::warn("shared::test", "a warning");
    ks_base::log::debug("shared::test", "never written");

    auto path = shared::log_file_path();
    auto armed = shared::crash_handler::armed_directory();
    std::fprintf(stderr, "LOGFILE=%s\nARMED=%s\nMODSTACK=%d\nMAXLEVEL=%d\n",
                 path ? path->c_str() : "none", armed ? armed->c_str() : "none",
                 static_cast<int>(shared::mod_stack::icon_override_status()), static_cast<int>(ks_base::log::max_level()));
    return 0;
}
