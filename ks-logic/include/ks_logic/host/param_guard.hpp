#pragma once
// The one summary text of a parameter rewrite pass. A pass that walked no row did not see the
// table at all, so its summary says so and the pass must not latch.

#include <cstdint>
#include <string>
#include <string_view>

namespace ks_logic::param_guard {

// The counts of one rewrite pass.
struct ParamPassCounts {
    std::uint32_t walked = 0;
    std::uint32_t changed = 0;
    std::uint32_t already_correct = 0;
    std::uint32_t absent = 0;
    friend bool operator==(const ParamPassCounts&, const ParamPassCounts&) = default;
};

std::string pass_summary(std::string_view label, std::uint32_t changed, std::uint32_t already_correct,
                         std::uint32_t absent, std::uint32_t walked);
inline std::string pass_summary(std::string_view label, const ParamPassCounts& c) {
    return pass_summary(label, c.changed, c.already_correct, c.absent, c.walked);
}

}  // namespace ks_logic::param_guard
