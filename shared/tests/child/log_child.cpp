// A process that sets the logger up as the client library would, with its library folder given on
// the command line, logs a few lines and reports what it got.
//   shared_log_child <library folder> [message...]
#include <cstdio>
#include <string>

#include "fake_modules.hpp"
#include "shared/crash_handler.hpp"
#include "shared/log.hpp"
#include "shared/logging.hpp"
#include "shared/mod_stack.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    shared::testing::FakeModules modules;
    modules.paths = {"/usr/bin/kestrune", std::string(argv[1]) + "/libkestrune_tessary.so"};
    modules.own = 1;
    shared::testing::ScopedModules scope(modules);

    shared::init_logging();
    for (int i = 2; i < argc; ++i) shared::log::info("shared::test", "{}", argv[i]);
    shared::log::warn("shared::test", "a warning");
    shared::log::debug("shared::test", "never written");

    auto path = shared::log_file_path();
    auto armed = shared::crash_handler::armed_directory();
    std::fprintf(stderr, "LOGFILE=%s\nARMED=%s\nMODSTACK=%d\nMAXLEVEL=%d\n",
                 path ? path->c_str() : "none", armed ? armed->c_str() : "none",
                 static_cast<int>(shared::mod_stack::icon_override_status()), static_cast<int>(shared::log::max_level()));
    return 0;
}
