/*
 * Collects the ids of the SpEffects on one character, as signed numbers, in the order the host
 * walk reports them.
 */
#include "kestrune_tessary/integrations/probes.hpp"

#include "kestrune_tessary/host/chr_set.hpp"

namespace kestrune_tessary::probes {

std::vector<std::int32_t> collect_speffect_ids(std::uintptr_t chr) {
    std::vector<std::int32_t> ids;
    chr_set::for_each_speffect(chr, [&](std::uint32_t id) { ids.push_back(static_cast<std::int32_t>(id)); });
    return ids;
}

}  // namespace kestrune_tessary::probes
