/*
 * Starts external programs without waiting for them to finish. start_process passes the request to
 * the current launcher: the one last stored, or a built-in one that spawns the child and leaves a
 * detached thread to collect its exit status. The result therefore tells whether the program could
 * be started, not how it ended.
 */
#include "platform/os/process.hpp"

#include "platform/os/fault.hpp"
#include "platform/os/thread.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform::os {

namespace {

class SpawnLauncher final : public ProcessLauncher {
public:
    std::expected<void, SystemError> start(const std::string& program, const std::vector<std::string>& args) override {
        std::vector<std::string> owned;
        owned.reserve(args.size() + 1);
        owned.push_back(program);
        owned.insert(owned.end(), args.begin(), args.end());
        // These pointers reach into `owned`, which must stay unchanged until the spawn returns.
        // Program "a" with argument "b" gives "a", "b", null.
        std::vector<char*> argv;
        for (auto& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
        // posix_spawnp returns its error number, so errno is not read here.
        if (rc != 0) return std::unexpected(SystemError{rc, std::strerror(rc)});
        // Nobody waits for the program; a background reaper keeps it from lingering as a zombie.
        std::thread([pid] {
            name_this_thread("ks-reaper");
            ensure_alternate_signal_stack();
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return {};
    }
};

std::atomic<ProcessLauncher*> g_launcher{nullptr};

}  // namespace

ProcessLauncher& process_launcher() {
    if (auto* l = g_launcher.load(std::memory_order_acquire)) return *l;
    static SpawnLauncher spawn;
    return spawn;
}

// The launcher is borrowed and must outlive its use; null brings back the built-in one.
void set_process_launcher(ProcessLauncher* launcher) { g_launcher.store(launcher, std::memory_order_release); }

std::expected<void, SystemError> start_process(const std::string& program, const std::vector<std::string>& args) {
    return process_launcher().start(program, args);
}

}  // namespace platform::os
