#pragma once
// The honeblade check lots: once per connection the honeblade split hands over the lots whose
// getItemFlagId moves to a split flag. The lot pass that writes them comes with the check lots;
// until then the module keeps the list it is handed.

#include <vector>

#include "ks_logic/core/items.hpp"

namespace kestrune_tessary::honeblade_lots {

void configure(std::vector<ks_logic::items::HonebladeRepoint> repoints);
// The list the last configure handed over.
std::vector<ks_logic::items::HonebladeRepoint> configured();

}  // namespace kestrune_tessary::honeblade_lots
