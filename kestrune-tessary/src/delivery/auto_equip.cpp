#include "kestrune_tessary/delivery/auto_equip.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "kestrune_tessary/host/game.hpp"
#include "platform/host/memory.hpp"
#include "shared/log.hpp"
#include "shared/sync.hpp"

namespace kestrune_tessary::auto_equip {

namespace {

struct Queue {
    std::mutex mutex;
    std::vector<std::uint32_t> ids;
};
Queue& queue() {
    static Queue q;
    return q;
}
std::atomic<bool> g_boss_fight{false};

struct Mode {
    bool seed_enabled = false;
    bool session_off = false;
};
shared::Poisonable<Mode>& mode() {
    static shared::Poisonable<Mode> m;
    return m;
}
std::atomic<std::uint64_t> g_tear_counter{0};

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool is_weapon(std::uint32_t id) { return (id >> 28) == 0; }

}  // namespace

void on_connect(bool seed_enabled) {
    if (auto m = mode().lock()) (*m)->seed_enabled = seed_enabled;
    g_tear_counter = 0;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(queue().mutex);
        dropped = queue().ids.size();
        queue().ids.clear();
    }
    if (dropped > 0) {
        shared::log::info(kLogTarget, "auto_equip: dropping {} queued item(s) at connect -- the received set replays them",
                          dropped);
    }
    if (seed_enabled && effective()) {
        shared::log::info(kLogTarget,
                          "auto_equip: enabled (received weapons, armour, talismans, tincture tears and SPELLS are "
                          "equipped/memorised ON ARRIVAL). Anything already in the bag is NOT reconciled -- the receive "
                          "cursor persists across launches, so an item granted before this option was on, or under a "
                          "build that could not place it, stays where it is.");
    }
    shared::log::info(kLogTarget, "{}", mode_text());
}

bool effective() {
    auto m = mode().lock();
    return m && (*m)->seed_enabled && !(*m)->session_off;
}

std::string mode_text() {
    auto m = mode().lock();
    if (!m || (*m)->session_off) {
        return "auto_equip: OFF for this game session, including reconnects; items still arrive, queued and new "
               "auto-equips are skipped. Use !autoequip seed to restore the seed setting";
    }
    return fmt::format("auto_equip: SEED (seed enabled={}); equipment changes paced at {}ms", (*m)->seed_enabled,
                       kPacingMs);
}

std::string console_command(std::optional<std::string_view> argument) {
    const std::string_view arg = trim(argument.value_or(std::string_view()));
    {
        auto m = mode().lock();
        if (!m) return "auto_equip: recovery state unavailable; automatic equips disabled";
        if (arg == "off") {
            (*m)->session_off = true;
        } else if (arg == "seed") {
            (*m)->session_off = false;
        } else if (!arg.empty()) {
            return "usage: !autoequip [off|seed]";
        }
    }
    if (arg == "off") {
        std::lock_guard lock(queue().mutex);
        queue().ids.clear();
    }
    return mode_text();
}

bool starting_loadout() { return false; }

void on_received(std::uint32_t full_item_id, std::optional<StreamPosition>, bool) {
    std::lock_guard lock(queue().mutex);
    queue().ids.push_back(full_item_id);
}

bool queue_has_weapon() {
    std::lock_guard lock(queue().mutex);
    return std::any_of(queue().ids.begin(), queue().ids.end(), is_weapon);
}

bool queue_is_empty() {
    std::lock_guard lock(queue().mutex);
    return queue().ids.empty();
}

void set_boss_fight(bool on) { g_boss_fight = on; }
bool boss_fight() { return g_boss_fight.load(); }

std::optional<std::uint32_t> read_player_field(std::uintptr_t offset) {
    const std::uintptr_t pgd = game::player_game_data();
    if (pgd == 0) return std::nullopt;
    return platform::host::memory::read<std::uint32_t>(pgd + offset);
}

namespace test_support {

std::vector<std::uint32_t> received() {
    std::lock_guard lock(queue().mutex);
    return queue().ids;
}

void drain() {
    std::lock_guard lock(queue().mutex);
    queue().ids.clear();
}

void reset() {
    drain();
    g_boss_fight = false;
    auto m = mode().lock_ignore_poison();
    *m = Mode{};
    g_tear_counter = 0;
}

}  // namespace test_support

}  // namespace kestrune_tessary::auto_equip
