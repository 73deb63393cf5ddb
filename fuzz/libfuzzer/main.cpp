// The libFuzzer entry of one target, chosen when the program is built (KS_FUZZ_TARGET).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ks_fuzz/targets.hpp"

namespace {
const ks_fuzz::Target& chosen() {
    static const ks_fuzz::Target* target = ks_fuzz::find_target(KS_FUZZ_TARGET);
    if (target == nullptr) {
        std::fprintf(stderr, "no fuzz target %s\n", KS_FUZZ_TARGET);
        std::abort();
    }
    return *target;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    chosen().run(data, size);
    return 0;
}
