// A DeathLink kill and the save state that keeps the runes it withholds, end to end: the whole
// client in the simulated host against the test server fixture over loopback, with a disk that
// turns the save state's writes away for a while.

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "kestrune_tessary/core/bounces.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/gameplay/deathlink.hpp"
#include "ks_logic/core/save_state.hpp"
#include "platform/os/files.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace deathlink_road_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using received_road::Road;

// Tarn's seed turns DeathLink on; Wren dies in her own world.
std::string death_link_room() {
    std::string text(received_road::kRoom);
    boost::replace_first(text, R"("profile": "greenfield", "options": {})",
                         R"("profile": "greenfield", "options": {"death_link": 1})");
    return text;
}

json::object wren_died() {
    return {{"tags", json::array{"DeathLink"}},
            {"slots", json::array{1}},
            {"data", {{"time", 1700000000.5}, {"source", "Wren"}, {"cause", "Wren drowned."}}}};
}

class DeathLinkRoad : public ::testing::Test {
protected:
    void SetUp() override { kestrune_tessary::deathlink::test_support::reset_process_state(); }
    void TearDown() override { kestrune_tessary::deathlink::test_support::reset_process_state(); }

    // The runes the save-state file keeps for the character, as it stands on the disk.
    static std::map<std::int32_t, std::uint32_t> withheld_on_disk(const Road& road) {
        kestrune_tessary::runtime::flush_save_writes();
        std::ifstream in(road.save_file(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return ks_logic::save_state::from_json(text).withheld_runes;
    }
    // When the toast was last pushed (a push of a text on screen only refreshes its time).
    static std::optional<std::uint64_t> toast_pushed_at(Road& road, std::string_view text) {
        for (const auto& toast : road.core().toasts.toasts) {
            if (toast.text == text) return toast.shown_at;
        }
        return std::nullopt;
    }

    ks_base::log::Capture log;
};

// The write that keeps the runes fails (the disk turns it away): the kill waits, the player is told
// once, the write is tried again, and the kill goes ahead only once a write carrying the runes is
// on the disk.
TEST_F(DeathLinkRoad, AKillWaitsWhileTheSaveThatKeepsItsRunesFailsAndGoesAheadOnceOneLands) {
    Road road(death_link_room());
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return road.core().world.in_world && road.core().receive.bound_character.has_value(); }));
    ASSERT_TRUE(road.frames_until([&] { return log.contains("connection tags reconciled (DeathLink=true"); }));
    road.world().set_runes(5000);
    road.frames(5);

    // The disk turns the save state's writes away, as a full one does.
    kestrune_tessary::runtime::flush_save_writes();
    const fs::path save_file = road.save_file();
    platform::os::set_write_fault([save_file](const fs::path& target) { return target == save_file ? ENOSPC : 0; });
    struct FaultGone {
        ~FaultGone() { platform::os::set_write_fault({}); }
    } fault_gone;

    road.server->with_room([](fixture::Room& r) { return r.bounce(wren_died()); });
    ASSERT_TRUE(road.frames_until([&] { return log.contains("DeathLink received from 'Wren'"); }));
    using kestrune_tessary::core::kKillOnHoldToast;
    ASSERT_TRUE(road.frames_until([&] { return toast_pushed_at(road, kKillOnHoldToast).has_value(); }, 600));
    const auto told_at = toast_pushed_at(road, kKillOnHoldToast);
    // Several retries' worth of frames: the player stays alive and was told once.
    const auto retry_frames = static_cast<int>(4 * kestrune_tessary::core::kWithheldRunesRetry.count() * 60);
    road.frames(retry_frames);
    EXPECT_GT(road.world().hp(), 0) << "killed while the runes were on no disk";
    EXPECT_EQ(road.world().runes(), 5000u);
    EXPECT_TRUE(withheld_on_disk(road).empty());
    EXPECT_EQ(log.count("DeathLink: incoming kill on hold -- the save state that keeps the 5000 withheld runes could "
                        "not be written"),
              1u);
    EXPECT_EQ(toast_pushed_at(road, kKillOnHoldToast), told_at);

    // The disk takes writes again: the write tried again carries the runes (nothing else writes the
    // save state meanwhile), and then the kill comes.
    platform::os::set_write_fault({});
    // The writer makes the write again after its back-off, a few seconds at most.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ASSERT_TRUE(road.frames_until([&] { return road.world().hp() <= 0 || std::chrono::steady_clock::now() > give_up; },
                                  std::numeric_limits<int>::max()));
    ASSERT_LE(road.world().hp(), 0);
    EXPECT_EQ(withheld_on_disk(road),
              (std::map<std::int32_t, std::uint32_t>{{static_cast<std::int32_t>(received_road::kSaveSlot), 5000u}}));
    EXPECT_TRUE(log.contains("DeathLink: incoming kill applied (keep-runes: 5000 runes withheld;"));
    EXPECT_EQ(log.count("DeathLink: incoming kill on hold"), 1u);
    EXPECT_EQ(toast_pushed_at(road, kKillOnHoldToast), told_at);
}

}  // namespace deathlink_road_test
