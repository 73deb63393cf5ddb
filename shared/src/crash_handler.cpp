#include "shared/crash_handler.hpp"

#include <atomic>
#include <mutex>

namespace shared::crash_handler {

namespace {
std::atomic<bool> g_armed{false};
std::filesystem::path* g_directory = nullptr;  // written once, before any reader

struct ForeignBlockRing {
    std::atomic<std::uint64_t> recorded{0};
    std::atomic<std::uint64_t> addresses[256]{};
    std::atomic<std::uint64_t> sizes[256]{};
};
ForeignBlockRing g_foreign_blocks;
}  // namespace

void arm(const std::filesystem::path& log_directory) {
    if (g_armed.exchange(true)) return;
    g_directory = new std::filesystem::path(log_directory);
}

std::optional<std::filesystem::path> armed_directory() {
    if (!g_armed.load() || g_directory == nullptr) return std::nullopt;
    return *g_directory;
}

void record_foreign_block(std::uint64_t address, std::uint64_t size) {
    const std::uint64_t n = g_foreign_blocks.recorded.fetch_add(1);
    g_foreign_blocks.addresses[n % 256].store(address, std::memory_order_relaxed);
    g_foreign_blocks.sizes[n % 256].store(size, std::memory_order_relaxed);
}

std::uint64_t foreign_block_count() { return g_foreign_blocks.recorded.load(); }

}  // namespace shared::crash_handler
