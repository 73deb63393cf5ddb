#include "shared/crash_handler.hpp"

#include <atomic>
#include <mutex>

namespace shared::crash_handler {

namespace {
std::atomic<bool> g_armed{false};
std::filesystem::path* g_directory = nullptr;  // written once, before any reader
}  // namespace

void arm(const std::filesystem::path& log_directory) {
    if (g_armed.exchange(true)) return;
    g_directory = new std::filesystem::path(log_directory);
}

std::optional<std::filesystem::path> armed_directory() {
    if (!g_armed.load() || g_directory == nullptr) return std::nullopt;
    return *g_directory;
}

}  // namespace shared::crash_handler
