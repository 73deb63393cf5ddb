#pragma once
// Why the swept members of one poll needed no flag written.

#include <cstdint>
#include <optional>
#include <string>

namespace ks_logic::sweep {

struct FlushSummary {
    std::uint32_t no_flag = 0;      // members whose own guarding flag is 0
    std::uint32_t sibling = 0;      // members whose flag an earlier member of the batch carries
    std::uint32_t already_set = 0;  // members whose flag reads set

    // Nothing when all three counts are 0.
    std::optional<std::string> fmt() const;
    friend bool operator==(const FlushSummary&, const FlushSummary&) = default;
};

}  // namespace ks_logic::sweep
