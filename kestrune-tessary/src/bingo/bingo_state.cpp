#include "kestrune_tessary/bingo/bingo_state.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace kestrune_tessary::bingo_state {

namespace {

struct FlagList {
    std::shared_mutex mutex;
    std::vector<std::uint32_t> ids;
};

FlagList& flag_list() {
    static auto* list = new FlagList;  // flag writers may run during exit
    return *list;
}

}  // namespace

bool contains_id(std::uint32_t id) {
    auto& list = flag_list();
    std::shared_lock l(list.mutex);
    return std::find(list.ids.begin(), list.ids.end(), id) != list.ids.end();
}

void replace_board_flag_ids(std::vector<std::uint32_t> ids) {
    auto& list = flag_list();
    std::unique_lock l(list.mutex);
    list.ids = std::move(ids);
}

}  // namespace kestrune_tessary::bingo_state
