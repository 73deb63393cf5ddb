/*
 * Hands map color entries to the map engine library already loaded in the process. It binds the
 * library and both exports anew per call, checks the query record, then sends. A returned string
 * is the reason the colors were not accepted, and nullopt means success.
 */
#include "kestrune_tessary/integrations/map_colors.hpp"

#include "platform/os/library.hpp"

namespace kestrune_tessary::map_colors {

namespace {

using QueryFn = std::int32_t (*)(std::uint32_t abi, map_engine::QueryRecord* out, std::uint32_t out_size);
using SetLotStylesFn = std::int32_t (*)(std::uint32_t abi, const map_engine::LotStyleEntry* entries,
                                        std::uint64_t count, std::uint32_t ttl_ms);
constexpr std::uint32_t kLotStyles = 0x2;

}  // namespace

std::optional<std::string> send_lot_styles(const map_engine::LotStyleEntry* entries, std::size_t count) {
    if (count > map_engine::kMaxEntries) return "Too many map colors; nothing was sent.";
    auto module = platform::os::bind_loaded_library(map_engine::kModuleName);
    if (!module) return "Map engine is not loaded.";
    const auto query_fn = reinterpret_cast<QueryFn>(module->symbol("MFG_TY_QUERY_V1"));
    const auto set_fn = reinterpret_cast<SetLotStylesFn>(module->symbol("MFG_TY_SET_LOT_STYLES_V1"));
    if (query_fn == nullptr || set_fn == nullptr) return "Update the source-built map engine to enable colored rings.";
    map_engine::QueryRecord record{};
    // The size must match this build's record and the capability bit must be set before the set
    // function is called with our entry layout.
    if (query_fn(1, &record, sizeof record) != 0 || record.version != 1 || record.size != sizeof record ||
        (record.flags & kLotStyles) == 0) {
        return "Map colors are waiting for the supported map engine.";
    }
    // No entries, or a null pointer, is sent as null, count 0 and lifetime 0.
    const bool empty = count == 0 || entries == nullptr;
    if (set_fn(1, empty ? nullptr : entries, empty ? 0 : count, empty ? 0 : map_engine::kLiveTtlMs) != 0) {
        return "The map engine could not accept these colors.";
    }
    return std::nullopt;
}

}  // namespace kestrune_tessary::map_colors
