// The headless runner: loads the client into the simulated host as the mod loader would and plays
// a scenario. Until the host simulation lands it only reports its version.
#include <fmt/core.h>

#include <string_view>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version") break;
    }
    fmt::print("ks-runner {}\n", KS_VERSION);
    return 0;
}
