#include "kestrune_tessary/progression/lock_hints.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace kestrune_tessary::lock_hints {

LedgerState LockHintLedger::state() const {
    if (loaded) return LedgerState::Loaded;
    if (pending_read) return LedgerState::Reading;
    return disabled ? LedgerState::Disabled : LedgerState::Unloaded;
}

bool LockHintLedger::queue_purchase(LockHint hint) {
    if (std::find(ledger.begin(), ledger.end(), hint) != ledger.end()) return false;
    if (std::find(pending_purchases.begin(), pending_purchases.end(), hint) != pending_purchases.end()) return false;
    pending_purchases.push_back(hint);
    return true;
}

std::string storage_key(std::uint32_t own_slot) { return fmt::format("ks_lockhints_{}", own_slot); }

std::vector<LockHint> parse_ledger(const boost::json::array&, std::uint32_t) { return {}; }

void tick(LockHintLedger&, tessary_rs::client::Client&) {}

}  // namespace kestrune_tessary::lock_hints
