#pragma once
// A save's flag band for the marker and receipt tests: flags by number, a write log, and a host
// that refuses the n-th write or accepts writes that never land.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "ks_logic/delivery/save_identity.hpp"

namespace band_flags {

struct BandFlags {
    std::map<std::uint32_t, bool> bits;
    std::vector<std::pair<std::uint32_t, bool>> writes;  // accepted writes, in order
    std::optional<int> refuse_write;                     // 0-based number of the write to refuse
    bool refuse_all_after = false;                       // every write from that one on is refused
    bool lands = true;                                   // false: accepted, nothing changes
    int attempts = 0;

    bool get(std::uint32_t flag) const {
        auto it = bits.find(flag);
        return it != bits.end() && it->second;
    }

    ks_logic::save_identity::FlagPrimitives primitives() {
        return {[this](std::uint32_t flag) { return get(flag); },
                [this](std::uint32_t flag, bool value) {
                    const int n = attempts++;
                    if (refuse_write && (n == *refuse_write || (refuse_all_after && n > *refuse_write))) {
                        return false;
                    }
                    writes.emplace_back(flag, value);
                    if (lands) bits[flag] = value;
                    return true;
                }};
    }
};

}  // namespace band_flags
