/*
 * Runs the memory query, the module lookup and the program start against the real process: live,
 * blocked and unmapped addresses, a function's own address, and programs that do and do not exist.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <vector>

#include "platform/os/fault.hpp"
#include "platform/os/process.hpp"

namespace fault_process_test {

namespace os = platform::os;

TEST(MemoryQuery, TellsMappedReadableAndNoAccessPagesApart) {
    void* none = ::mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    std::vector<int> heap(100);
    auto readable = os::query_memory(reinterpret_cast<std::uint64_t>(heap.data()));
    ASSERT_TRUE(readable);
    EXPECT_TRUE(readable->committed);
    EXPECT_FALSE(readable->no_access);
    // With 4096-byte pages, this offset is the start of the second of the two mapped pages.
    auto blocked = os::query_memory(reinterpret_cast<std::uint64_t>(none) + 4096);
    ASSERT_TRUE(blocked);
    EXPECT_TRUE(blocked->no_access);
    ::munmap(none, 8192);
    // The same address that was found but blocked above gives no result once it is unmapped.
    EXPECT_FALSE(os::query_memory(reinterpret_cast<std::uint64_t>(none) + 4096));
    EXPECT_FALSE(os::query_memory(8));
}

TEST(ModuleAt, NamesTheModuleThatHoldsCode) {
    auto self = os::module_at(reinterpret_cast<std::uint64_t>(&os::module_at));
    ASSERT_TRUE(self);
    EXPECT_NE(self->path_view().find("platform"), std::string_view::npos) << self->path_view();
    EXPECT_LE(self->base, reinterpret_cast<std::uint64_t>(&os::module_at));
    EXPECT_FALSE(os::module_at(8));
}

TEST(StartProcess, AProgramOnThePathStartsAndAMissingOneIsAnError) {
    // The quotes, spaces and semicolon stay inside one argument, as no shell parses it.
    auto started = os::start_process("true", {"/select,\"/tmp/a b; rm -rf x\""});
    EXPECT_TRUE(started.has_value());
    auto missing = os::start_process("ks-no-such-program-anywhere", {});
    ASSERT_FALSE(missing.has_value());
    // The launcher passes on posix_spawnp's return value as the code.
    EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace fault_process_test
