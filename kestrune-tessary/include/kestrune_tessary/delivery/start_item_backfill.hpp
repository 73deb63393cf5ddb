#pragma once
// The start-item backfill: grants the seed's start items a character is missing, once the core
// allows it. Until the backfill lands, a run does nothing but remember the last go-ahead.

#include <optional>

namespace kestrune_tessary::start_item_backfill {

// Called every tick with whether the backfill may run now.
void run(bool allowed);

namespace test_support {
// The go-ahead of the last run; nothing before the first or after a reset.
std::optional<bool> last_run();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::start_item_backfill
