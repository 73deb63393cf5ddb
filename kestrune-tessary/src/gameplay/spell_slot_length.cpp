#include "kestrune_tessary/gameplay/spell_slot_length.hpp"

#include <atomic>
#include <string>
#include <string_view>

#include "gameplay/tweak_rows.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/game_version_gate.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::spell_slot_length {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::spell_slot_length";
constexpr std::size_t kSlotCount = 33;

std::atomic<bool> g_on{false};
std::atomic<bool> g_done{false};
std::atomic<bool> g_first_pass_made{false};

std::string build_text(const ks_logic::game_version_gate::Detection& build) {
    if (!build) return "not detected";
    return std::string(ks_logic::game_version_gate::version_text(*build));
}

}  // namespace

std::uint32_t expected_multi_slot_rows(const ks_logic::game_version_gate::Detection& build) {
    using ks_logic::game_version_gate::GameVersion;
    if (!build) return 25;
    switch (*build) {
        case GameVersion::V2_6_2_0:
        case GameVersion::V2_6_2_1:
            return 25;
        case GameVersion::V2_7_0_0:
        case GameVersion::V2_7_0_1:
        case GameVersion::V2_7_1_0:
        case GameVersion::V2_7_1_1:
            return 105;
    }
    return 25;
}

void set_enabled(bool on) { g_on.store(on); }

void tick() {
    if (!g_on.load() || g_done.load() || game::main_player() == 0) return;
    const std::uintptr_t repo = tweak_rows::repository();
    if (repo == 0) return;
    const auto index = param_guard::row_index_magic(repo, "spell_slot_length");
    if (!index) return;
    std::uint32_t changed = 0;
    const auto walked = tweak_rows::for_each_row(*index, [&](std::uint32_t, const param_guard::RowRef& row) {
        if (row.get<std::uint8_t>(kSlotCount) == 1) return;
        row.set<std::uint8_t>(kSlotCount, 1);
        ++changed;
    });
    g_done.store(true);
    const bool first = !g_first_pass_made.exchange(true);
    const auto& build = game_version_gate::game_version();
    const auto expected = expected_multi_slot_rows(build);
    // A pass after a world entry says whether the load put the table back; only the first pass
    // of the process measures the table against the build's own.
    if (first && changed == expected) {
        ks_base::log::info(kTarget, "spell_slot_length: normalised {} of {} Magic rows to one slot", changed, walked);
    } else if (first) {
        ks_base::log::info(kTarget,
                          "spell_slot_length: normalised {} of {} Magic rows to one slot (expected {} on a vanilla table "
                          "for this build [{}] -- param table may be modded)",
                          changed, walked, expected, build_text(build));
    } else if (changed > 0) {
        ks_base::log::info(kTarget, "spell_slot_length: re-normalised {} of {} Magic rows after the load reverted the table",
                          changed, walked);
    } else {
        ks_base::log::info(kTarget,
                          "spell_slot_length: re-arm pass found 0 multi-slot rows of {} -- the load did not revert Magic "
                          "(normalisation intact)",
                          walked);
    }
}

void clear_latch() { g_done.store(false); }

namespace test_support {
bool enabled() { return g_on.load(); }
bool latched() { return g_done.load(); }
void reset_first_pass() { g_first_pass_made.store(false); }
}  // namespace test_support

}  // namespace kestrune_tessary::spell_slot_length
