#include "platform/os/prefetch.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace prefetch_test {

int in_this_program() { return 7; }

// The module holding the code is gone over whole: its pages are mapped afterwards, the page of the
// given code among them. An address in no module (the heap) finds nothing.
TEST(PrefetchModuleImage, MapsTheModuleThatHoldsTheAddressAndNothingElse) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const void* code = reinterpret_cast<const void*>(&in_this_program);
    const std::size_t bytes = platform::os::prefetch_module_image(code);
    EXPECT_GT(bytes, page);
    EXPECT_EQ(bytes % page, 0u);
    const auto at = reinterpret_cast<std::uintptr_t>(code) & ~(page - 1);
    unsigned char resident = 0;
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(at), page, &resident), 0);
    EXPECT_TRUE(resident & 1);

    const auto heap = std::make_unique<std::vector<int>>(1000, 1);
    EXPECT_EQ(platform::os::prefetch_module_image(heap->data()), 0u);
    EXPECT_EQ(in_this_program(), 7);
}

// Only the whole pages inside the range are mapped, what the memory holds stays as it was, and a
// range that is no longer mapped ends the call instead of failing it.
TEST(PrefaultWritable, MapsTheWholePagesOfTheRangeAndKeepsTheirContents) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = 8 * page;
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(block);
    bytes[10] = 0x5a;             // in the first page, which the range only starts inside
    bytes[3 * page + 1] = 0xa5;  // in a page the range covers whole

    const std::size_t mapped = platform::os::prefault_writable(bytes + 10, 6 * page);
    EXPECT_EQ(mapped, 5 * page);  // pages 1 to 5; page 0 and page 6 are only partly inside
    std::vector<unsigned char> resident(8);
    ASSERT_EQ(::mincore(block, size, resident.data()), 0);
    for (std::size_t i = 1; i <= 5; ++i) EXPECT_TRUE(resident[i] & 1) << "page " << i;
    EXPECT_FALSE(resident[7] & 1);
    EXPECT_EQ(bytes[10], 0x5a);
    EXPECT_EQ(bytes[3 * page + 1], 0xa5);
    EXPECT_EQ(bytes[2 * page], 0);

    ASSERT_EQ(::munmap(bytes + 4 * page, 4 * page), 0);
    EXPECT_EQ(platform::os::prefault_writable(bytes + 4 * page, 2 * page), 0u);
    ASSERT_EQ(::munmap(block, 4 * page), 0);
}

}  // namespace prefetch_test
