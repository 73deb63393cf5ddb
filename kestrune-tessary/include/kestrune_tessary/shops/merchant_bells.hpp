#pragma once
// Merchant bell bearings. With the seed option on, opening a merchant's buy menu hands that
// merchant's bell to the Hollow Sisters (its hand-in flag set, logged and noticed). The bells of
// merchants without framework stock in this seed are watched: when one is handed in, by the
// client or the ordinary way, the player is told the stock is vanilla.
//
// `hand_in` runs on the host's talk-script thread; the rest on the task thread.
//
// Log target: "kestrune_tessary::merchant_bells".

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune_tessary::merchant_bells {

// The option `merchant_bells_on_talk`; the queued notices are dropped.
void enable(bool on);
bool enabled();

// (row id, stock flag) pairs of the seed's "shopRowFlags": the bells none of whose rows is active.
void report_unstocked(std::vector<std::pair<std::uint32_t, std::uint32_t>> row_flags);

// The shelf a buy-menu command opened (first and last ShopLineupParam row).
void hand_in(std::int32_t start, std::int32_t end);

// Every frame: hand-ins of unstocked bells seen since the last frame become notices (after the
// first frame, which only takes in the bells already handed in).
void vanilla_baseline();

// The oldest queued notice.
std::optional<std::string> take_next_notice();

// The per-seed reset.
void reset_session();

namespace test_support {
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::merchant_bells
