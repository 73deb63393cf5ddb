#pragma once
// The display text of one part of a connection-log line. The location names of this world's
// data package carry the generator's decorations (guarding flag, map tile, grant clause); a part
// that names one of them shows the log form of the label instead, with the markers the session's
// sets call for. Every other part shows as written.

#include <memory>
#include <string>

#include "kestrune_tessary/core/seed_tables.hpp"
#include "ks_base/clock.hpp"
#include "shared/core_driver.hpp"
#include "tessary_rs/client/rich_text.hpp"

namespace kestrune_tessary::core {

// `recorded_at`: when the log line was appended. Runs under the session lock (the overlay draws
// each part with it).
std::string format_message_part(const shared::core::ConnectionDriver& driver, const SeedTables& seed,
                                const tessary_rs::client::TextPart& part, ks_base::Clock::Monotonic recorded_at);

}  // namespace kestrune_tessary::core
