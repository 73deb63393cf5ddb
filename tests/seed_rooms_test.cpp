// The rooms the fixture serves to the demo and the scenarios are seeds as the tyworld emits them:
// every key the slot-data contract requires is there, so the client applies them without the
// warnings a broken emission gets. One room is incomplete on purpose and keeps those warnings
// showing through the client as it starts.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ks_logic/core/contract.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/cache/data_package_cache.hpp"

namespace seed_rooms_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using received_road::Road;
using ks_base::log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const fs::path kRooms = KS_FIXTURE_ROOMS;

// The room that leaves the contract's required keys out on purpose.
constexpr std::string_view kIncompleteRoom = "incomplete_seed.json";
// The room whose members hold malformed entries among good ones, for the slot-data readers.
constexpr std::string_view kMalformedMembersRoom = "full_slot_data.json";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The slot data of every Kestrune player of a room file; none for a file that is not a room.
std::vector<json::value> kestrune_slot_data(const fs::path& path) {
    std::vector<json::value> out;
    const auto doc = json::parse(read_text(path));
    const auto* players = doc.is_object() ? doc.as_object().if_contains("players") : nullptr;
    if (players == nullptr) return out;
    for (const auto& p : players->as_array()) {
        if (p.as_object().at("game") == "Kestrune") out.push_back(p.as_object().at("slot_data"));
    }
    return out;
}

std::vector<std::string> missing_lines(const ks_logic::contract::SlotDataContractReport& report) {
    std::vector<std::string> out;
    std::copy_if(report.begin(), report.end(), std::back_inserter(out),
                 [](const std::string& line) { return line.starts_with("MISSING"); });
    return out;
}

const std::vector<std::string> kIncompleteMissing = {
    "MISSING required key 'locationFlags'",
    "MISSING required key 'regionOpenFlags'",
    "MISSING required key 'startRegion'",
    "MISSING required key 'goalLocations'",
    "MISSING required sub-key 'options.enable_dlc'",
    "MISSING required sub-key 'options.no_weapon_requirements'",
    "MISSING required sub-key 'options.completion_scaling'",
    "MISSING required sub-key 'options.completion_scaling_floor'",
    "MISSING required sub-key 'options.global_lothewood_blessing'",
    "MISSING required sub-key 'options.auto_upgrade'",
    "MISSING required sub-key 'options.flatten_regular_upgrades'",
};

TEST(SeedRooms, EveryRoomFitsTheContractAndItsDeclaredProfileButTheIncompleteOne) {
    std::set<std::string> rooms;
    for (const auto& entry : fs::directory_iterator(kRooms)) {
        if (entry.path().extension() != ".json") continue;
        const auto name = entry.path().filename().string();
        for (const auto& slot : kestrune_slot_data(entry.path())) {
            rooms.insert(name);
            const auto report = ks_logic::contract::check_slot_data(slot);
            const auto profile = ks_logic::contract::check_profile(slot);
            if (name == kIncompleteRoom) {
                EXPECT_EQ(missing_lines(report), kIncompleteMissing);
                EXPECT_TRUE(std::holds_alternative<ks_logic::contract::ProfileRefused>(profile));
            } else {
                // No missing key, no key of the wrong shape (but in the room whose malformed
                // members exercise the slot-data readers), and a declared profile without the
                // other contract's keys.
                if (name == kMalformedMembersRoom) {
                    EXPECT_THAT(missing_lines(report), IsEmpty()) << name;
                } else {
                    EXPECT_THAT(report, IsEmpty()) << name;
                }
                EXPECT_EQ(profile, (ks_logic::contract::ProfileCheck{ks_logic::contract::ProfileDeclared{}})) << name;
            }
        }
    }
    // The walk saw the rooms at all, the incomplete one among them.
    EXPECT_TRUE(rooms.contains("sample.json"));
    EXPECT_TRUE(rooms.contains(std::string(kIncompleteRoom)));
}

// The client's log while it connects to a room file and applies its slot data.
struct AppliedRoom {
    std::vector<ks_base::log::Capture::Line> lines;
    std::optional<std::unordered_map<std::int64_t, std::uint32_t>> flag_poll_table;

    std::vector<std::string> of_level(Level level, std::string_view prefix = {}) const {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (l.level == level && l.message.starts_with(prefix)) out.push_back(l.message);
        }
        return out;
    }
    // Error lines of everything but the data-package cache, whose first connection to a room
    // reports the entries it does not hold yet.
    std::vector<std::string> errors_past_the_cache() const {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (l.level == Level::Error && l.target != tessary_rs::cache::kLogTarget) out.push_back(l.message);
        }
        return out;
    }
    bool has(std::string_view message) const {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.message == message; });
    }
};

AppliedRoom apply_room(std::string_view file) {
    AppliedRoom out;
    ks_base::log::Capture log;
    Road road(read_text(kRooms / file));
    road.lockstep = true;
    road.launch();
    EXPECT_TRUE(road.frames_until([&] { return road.core().seed.slot_data_applied; }));
    out.flag_poll_table = road.core().seed.flag_poll_table;
    road.shut_down();
    out.lines = log.lines();
    return out;
}

TEST(SeedRooms, TheSampleSeedAppliesCleanAndResolvesItsChecksThroughItsLocationFlags) {
    const auto applied = apply_room("sample.json");
    EXPECT_TRUE(applied.has("contract: slot_data OK (88 keys checked)"));
    EXPECT_TRUE(applied.has("PROFILE: seed declares 'greenfield' -- location resolution via the greenfield "
                            "locationFlags table"));
    EXPECT_THAT(applied.of_level(Level::Warn, "contract: "), IsEmpty());
    EXPECT_THAT(applied.errors_past_the_cache(), IsEmpty());
    ASSERT_TRUE(applied.flag_poll_table.has_value());
    EXPECT_EQ(*applied.flag_poll_table, (std::unordered_map<std::int64_t, std::uint32_t>{
                                            {9001, 1061}, {9002, 1062}, {9003, 1063}, {9004, 1064}, {9005, 1065}}));
}

TEST(SeedRooms, TheIncompleteSeedShowsTheContractWarningsAndTheProfileRefusal) {
    const auto applied = apply_room(kIncompleteRoom);
    std::vector<std::string> expected;
    for (const auto& line : kIncompleteMissing) expected.push_back("contract: " + line);
    EXPECT_EQ(applied.of_level(Level::Warn, "contract: "), expected);
    EXPECT_THAT(applied.of_level(Level::Error, "PROFILE: "),
                ElementsAre("PROFILE: this seed declares profile 'greenfield' but carries no `locationFlags`, the key "
                            "that profile resolves its locations through. Every check in this run would resolve to "
                            "nothing."));
    EXPECT_FALSE(applied.has("contract: slot_data OK (88 keys checked)"));
}

}  // namespace seed_rooms_test
