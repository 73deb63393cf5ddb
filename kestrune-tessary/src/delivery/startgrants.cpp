/*
 * Turns the slot data JSON into a StartGrantsConfig and then writes the event flags that config
 * calls for. read_slot_data drops entries it can't use instead of failing, so one bad element
 * doesn't cost the rest. tick sets each flag and reads it back, returning true only when the whole
 * sequence held in a single call; after a false, the next call starts again from the first flag.
 * The only state kept between ticks is the mutex-guarded set of flags already warned about.
 */
#include "kestrune_tessary/delivery/startgrants.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <set>
#include <string>

#include "kestrune_tessary/host/event_flags.hpp"
#include "ks_logic/core/items.hpp"
#include "ks_logic/core/options.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::startgrants {

namespace {

constexpr std::array<std::uint32_t, 19> kBaseReveal{62010, 62011, 62012, 62020, 62021, 62022, 62030,
                                                    62031, 62032, 62040, 62041, 62050, 62051, 62052,
                                                    62060, 62061, 62062, 62063, 62064};
// tick writes these only when reveal_all_maps and enable_dlc are both on.
constexpr std::array<std::uint32_t, 5> kDlcReveal{62080, 62081, 62082, 62083, 62084};

// An integer that fits a signed 64-bit number, its low 32 bits kept.
std::optional<std::uint32_t> low_bits_i64(const boost::json::value& v) {
    // The cast wraps instead of rejecting: -1 becomes 0xffffffff, and 0x140000001 becomes
    // 0x40000001.
    if (v.is_int64()) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.get_int64()));
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::uint32_t>(v.get_uint64());
    }
    return std::nullopt;
}

// Refuses negatives, unlike low_bits_i64, but takes the whole unsigned range. The upper half is
// dropped without a check, so 0x100000001 gives 1.
std::optional<std::uint32_t> low_bits_non_negative(const boost::json::value& v) {
    if (v.is_int64()) {
        if (v.get_int64() < 0) return std::nullopt;
        return static_cast<std::uint32_t>(v.get_int64());
    }
    if (v.is_uint64()) return static_cast<std::uint32_t>(v.get_uint64());
    return std::nullopt;
}

// The categories of the host's full item ids (the top nibble): weapon, protector, accessory,
// goods and gem. A start item of any other category is no item at all: the game would still put
// it into the bag, as a thing the player can neither use nor drop, and the backfill would never
// find it there.
bool is_item_category(std::uint32_t id) {
    // The shift leaves only the top nibble: 0x40000001 gives 4 and passes, 0x30000001 gives 3 and
    // is refused.
    switch (id >> 28) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x4:
        case 0x8:
            return true;
        default:
            return false;
    }
}

// The value must already be known to hold an integer, since get_uint64 throws on other kinds. It
// prints the number as it was sent, before low_bits_i64 cuts it down.
std::string json_integer_text(const boost::json::value& v) {
    return v.is_int64() ? std::to_string(v.get_int64()) : std::to_string(v.get_uint64());
}

// A missing key and a value that is not an array both give null, so callers treat either as an
// empty list.
const boost::json::array* array_member(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v == nullptr ? nullptr : v->if_array();
}

// Flags whose read-back already warned, until they read back set again: the warning is given
// once per failure streak, not on every tick of it.
struct Warned {
    std::mutex mutex;
    std::set<std::uint32_t> flags;
};
Warned& warned() {
    static Warned w;
    return w;
}

// True only when the flag was written and also reads back set. A refused write returns false
// without a warning; only a failed read-back is logged.
bool write_one(std::uint32_t flag, std::string_view label) {
    if (!event_flags::set_flag(flag, true)) return false;
    std::lock_guard lock(warned().mutex);
    if (!event_flags::get_flag(flag)) {
        // insert reports true only for a flag not yet in the set. Read-backs of fail, fail, set,
        // fail therefore warn on the first and the fourth.
        if (warned().flags.insert(flag).second) {
            ks_base::log::warn(kLogTarget,
                              "start flags: {} flag {} read back FALSE after write (clobbered by save load?) -- "
                              "retrying next tick",
                              label, flag);
        }
        return false;
    }
    warned().flags.erase(flag);
    return true;
}

template <typename Range>
bool write_all(const Range& flags, std::string_view label) {
    // Stops at the first failure, leaving the later flags for another tick. An empty range counts
    // as written.
    for (const auto flag : flags) {
        if (!write_one(flag, label)) return false;
    }
    return true;
}

}  // namespace

// A slot that is no object gives the default config. warnings may be null, in which case entries
// are dropped without a message.
StartGrantsConfig read_slot_data(const boost::json::value& slot, std::vector<std::string>* warnings) {
    StartGrantsConfig config;
    const auto* o = slot.if_object();
    if (o == nullptr) return config;
    if (const auto* items = array_member(*o, "startItems")) {
        for (const auto& e : *items) {
            const auto id = low_bits_i64(e);
            // Elements that are not usable integers are skipped without a warning; only a wrong
            // category is reported.
            if (!id) continue;
            if (!is_item_category(*id)) {
                if (warnings != nullptr) {
                    warnings->push_back(fmt::format(
                        "slot_data: `startItems` entry {} is host id {:#010x}, whose category {:#x} is no item "
                        "category (weapon 0, protector 1, accessory 2, goods 4, gem 8) -- DROPPED (the game would put "
                        "it into the bag as a thing that is no item)",
                        json_integer_text(e), *id, *id >> 28));
                }
                continue;
            }
            config.start_items.push_back(*id);
        }
    }
    if (const auto* graces = array_member(*o, "startGraces")) {
        for (const auto& e : *graces) {
            if (auto flag = low_bits_non_negative(e)) config.start_graces.push_back(*flag);
        }
    }
    if (const auto* pairs = array_member(*o, "uniqueStartGrants")) {
        for (const auto& e : *pairs) {
            const auto* pair = e.if_array();
            // Each element must be exactly [goods, flag]. The goods id does not go through
            // is_item_category here.
            if (pair == nullptr || pair->size() != 2) continue;
            const auto goods = low_bits_i64((*pair)[0]);
            const auto flag = low_bits_non_negative((*pair)[1]);
            if (goods && flag) config.unique_start_grants.emplace_back(*goods, *flag);
        }
    }
    if (const auto* reveal = o->if_contains("reveal_all_maps"); reveal != nullptr && reveal->is_bool()) {
        config.reveal_all_maps = reveal->get_bool();
    }
    // The top-level boolean is consulted only when the options lookup says no, so it can turn the
    // DLC on but never override a yes.
    if (ks_logic::options::enable_dlc(slot)) {
        config.enable_dlc = true;
    } else if (const auto* dlc = o->if_contains("enable_dlc"); dlc != nullptr && dlc->is_bool()) {
        config.enable_dlc = dlc->get_bool();
    }
    return config;
}

std::vector<std::uint32_t> start_flag_ids(const StartGrantsConfig& config) {
    if (config.enable_dlc) return {kUndergroundView, kDlcView};
    return {kUndergroundView};
}

// Gives 19 flags, or 24 with the DLC. It does not look at reveal_all_maps, so a caller has to
// check that itself.
std::vector<std::uint32_t> map_reveal_flags(const StartGrantsConfig& config) {
    std::vector<std::uint32_t> out(kBaseReveal.begin(), kBaseReveal.end());
    if (config.enable_dlc) out.insert(out.end(), kDlcReveal.begin(), kDlcReveal.end());
    return out;
}

std::vector<std::uint32_t> start_item_flags(const StartGrantsConfig& config) {
    return ks_logic::items::flatten_listed_members(config.start_items);
}

// The order matters when something fails: a start grace that won't hold keeps the map and
// start-item flags from being tried at all.
bool tick(const StartGrantsConfig& config) {
    if (!write_all(config.start_graces, "start grace")) return false;
    if (!write_one(kUndergroundView, "underground map view-unlock")) return false;
    if (config.enable_dlc && !write_one(kDlcView, "DLC map view-unlock")) return false;
    if (config.reveal_all_maps) {
        if (!write_all(kBaseReveal, "base map reveal")) return false;
        if (config.enable_dlc && !write_all(kDlcReveal, "DLC map reveal")) return false;
    }
    return write_all(start_item_flags(config), "start-item obtained/affinity");
}

namespace test_support {
void reset() {
    std::lock_guard lock(warned().mutex);
    warned().flags.clear();
}
}  // namespace test_support

}  // namespace kestrune_tessary::startgrants
