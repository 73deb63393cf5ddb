#pragma once
// The seed's flask ladder: for the n-th "Progressive Flask Upgrade" received, the total flask
// charges the character should have.

#include <cstdint>
#include <vector>

#include <boost/json/fwd.hpp>

namespace ks_logic::flask {

inline constexpr std::uint32_t kMaxCharges = 14;
inline constexpr std::uint32_t kMaxPotency = 12;

struct Rung {
    std::uint32_t charges = 0;
    std::uint32_t potency = 0;  // carried, not acted on
    bool operator==(const Rung&) const = default;
};

// "flaskLadder"; elements that are not objects are skipped. Empty means no ladder.
std::vector<Rung> parse_flask_ladder(const boost::json::value& slot);

}  // namespace ks_logic::flask
