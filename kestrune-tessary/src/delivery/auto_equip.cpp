#include "kestrune_tessary/delivery/auto_equip.hpp"

#include <mutex>

namespace kestrune_tessary::auto_equip {

namespace {

struct Received {
    std::mutex mutex;
    std::vector<std::uint32_t> ids;
};
Received& received_ids() {
    static Received r;
    return r;
}

}  // namespace

void on_received(std::uint32_t full_item_id, std::optional<StreamPosition>, bool) {
    std::lock_guard lock(received_ids().mutex);
    received_ids().ids.push_back(full_item_id);
}

namespace test_support {

std::vector<std::uint32_t> received() {
    std::lock_guard lock(received_ids().mutex);
    return received_ids().ids;
}

void reset() {
    std::lock_guard lock(received_ids().mutex);
    received_ids().ids.clear();
}

}  // namespace test_support

}  // namespace kestrune_tessary::auto_equip
