/*
 * Reads the flask ladder from a slot's JSON, giving an empty list when the ladder is missing or
 * not an array and holding each number to its cap.
 */
#include "ks_logic/delivery/flask.hpp"

#include <algorithm>

#include <boost/json.hpp>

namespace ks_logic::flask {

namespace {

std::uint32_t capped(const boost::json::object& o, std::string_view key, std::uint32_t cap) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) return 0;
    if (v->is_uint64()) return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get_uint64(), cap));
    // The Boost.JSON parser stores integers as int64 when they fit, so both kinds are accepted;
    // negatives, fractions and other types become 0.
    if (v->is_int64() && v->get_int64() >= 0) {
        return static_cast<std::uint32_t>(std::min<std::int64_t>(v->get_int64(), cap));
    }
    return 0;
}

}  // namespace

std::vector<Rung> parse_flask_ladder(const boost::json::value& slot) {
    std::vector<Rung> out;
    const auto* o = slot.if_object();
    if (o == nullptr) return out;
    const auto* ladder = o->if_contains("flaskLadder");
    if (ladder == nullptr || !ladder->is_array()) return out;
    for (const auto& e : ladder->get_array()) {
        const auto* rung = e.if_object();
        // A skipped entry leaves no gap: later rungs move up one place.
        if (rung == nullptr) continue;
        out.push_back({capped(*rung, "charges", kMaxCharges), capped(*rung, "potency", kMaxPotency)});
    }
    return out;
}

}  // namespace ks_logic::flask
