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

}  // namespace prefetch_test
