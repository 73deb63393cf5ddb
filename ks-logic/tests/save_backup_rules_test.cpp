// The save backup's pure rules: which names are saves, the profile's savefile line, the active
// save, the backup's name and which generations go.

#include "ks_logic/integrations/save_backup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fmt/format.h>

namespace save_backup_rules_test {

namespace sb = ks_logic::save_backup;

// The end of the name decides: .sl2, .co2 and .mod count, with or without a stem before them, and
// .SL2 and .Co2 pass as well. Text after the extension disqualifies a name, so the backup
// ER0000.sl2.bak is not itself taken for a save.
TEST(SaveBackupRules, SaveShapedNames) {
    struct Case {
        const char* name;
        bool shaped;
    } cases[] = {
        {"ER0000.sl2", true}, {"ER0000.SL2", true}, {"x.Co2", true},      {"seamless.mod", true},
        {".sl2", true},       {"ER0000.sl2.bak", false}, {"notes.txt", false}, {"sl2", false},
        {"ER0000.sl2x", false}, {"ER0000.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sb::is_save_shaped(c.name), c.shaped) << c.name;
}

// The last line that holds a value wins: a.sl2 followed by b.sl2 gives b.sl2, while an empty value
// after a.sl2 leaves a.sl2 standing. The key must match whole and in lower case. Nested quotes
// come off in both layers, so "'x.sl2'" reads as x.sl2.
TEST(SaveBackupRules, ProfileSavefileLine) {
    struct Case {
        const char* text;
        std::optional<std::string> answer;
    } cases[] = {
        {"savefile = \"ER0000.co2\"   # the seamless save\n", "ER0000.co2"},
        {"savefile='a.sl2'\r\nsavefile = b.sl2\r\n", "b.sl2"},
        {"savefile = a.sl2\nsavefile =\n", "a.sl2"},
        {"savefile =\n", std::nullopt},
        {"savefiles = a.sl2\n", std::nullopt},
        {"SaveFile = a.sl2\n", std::nullopt},
        {"savefile a.sl2\n", std::nullopt},
        {"# savefile = a.sl2\n", std::nullopt},
        {"  savefile\t=  \"'x.sl2'\"  ", "x.sl2"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sb::profile_savefile(c.text), c.answer) << c.text;
}

TEST(SaveBackupRules, ActiveSaveChoice) {
    const std::vector<sb::SaveCandidate> two{{"A.sl2", 100}, {"B.sl2", 100}};
    // Both times are 100, so the greater name decides. std::get throws when the variant holds
    // another alternative, so these lines check the kind of answer as well as the name.
    EXPECT_EQ(std::get<sb::Newest>(sb::choose_active_save(false, std::nullopt, two)).name, "B.sl2");
    // Time outranks name: 6 beats 5 although Z.sl2 is the greater name.
    EXPECT_EQ(std::get<sb::Newest>(sb::choose_active_save(false, std::nullopt, {{"Z.sl2", 5}, {"A.sl2", 6}})).name,
              "A.sl2");
    // A profile answer only counts for the mh3 loader.
    EXPECT_EQ(std::get<sb::Newest>(sb::choose_active_save(false, "A.sl2", two)).name, "B.sl2");
    EXPECT_EQ(std::get<sb::ProfileListed>(sb::choose_active_save(true, "A.sl2", two)).name, "A.sl2");
    // A listed save that is not among the candidates is reported as missing under its own name;
    // the newest file does not stand in for it.
    EXPECT_EQ(std::get<sb::ProfileMissing>(sb::choose_active_save(true, "C.sl2", two)).name, "C.sl2");
    EXPECT_EQ(std::get<sb::ProfileMissing>(sb::choose_active_save(true, "C.sl2", {})).name, "C.sl2");
    EXPECT_EQ(std::get<sb::Newest>(sb::choose_active_save(true, std::nullopt, two)).name, "B.sl2");
    EXPECT_TRUE(std::holds_alternative<sb::NoSave>(sb::choose_active_save(false, std::nullopt, {})));
    // Equal in time and name: the later one in scan order.
    EXPECT_EQ(sb::newest_candidate({{"S.sl2", 7}, {"S.sl2", 7}, {"R.sl2", 7}}), 1u);
}

TEST(SaveBackupRules, UniqueNameCounts) {
    EXPECT_EQ(sb::unique_name("S", "T", {}), "S.T.bak");
    // Counting starts at 2 and takes the first free number: with the plain name and -2 taken, the
    // answer is -3.
    EXPECT_EQ(sb::unique_name("S", "T", {"S.T.bak", "S.T.bak-2"}), "S.T.bak-3");
    // A free plain name is used even though a numbered one exists.
    EXPECT_EQ(sb::unique_name("S", "T", {"S.T.bak-2"}), "S.T.bak");
}

TEST(SaveBackupRules, GenerationsOfASave) {
    constexpr const char* kStamp = "2025-03-07_21-05-09";
    struct Case {
        std::string entry;
        bool generation;
    } cases[] = {
        {fmt::format("ER0000.sl2.{}.bak", kStamp), true},
        {fmt::format("ER0000.sl2.{}.bak-2", kStamp), true},
        {fmt::format("ER0000.sl2.{}.bak-17", kStamp), true},
        {fmt::format("ER0000.sl2.{}.bak-", kStamp), false},
        {fmt::format("ER0000.sl2.{}.bak-2x", kStamp), false},
        {fmt::format("ER0000.sl2.{}.bak.partial", kStamp), false},
        // Another save whose name starts with this one keeps its own backups.
        {fmt::format("ER0000.sl2.old.sl2.{}.bak", kStamp), false},
        {fmt::format("ER0000.sl2x.{}.bak", kStamp), false},
        {"ER0000.sl2.bak", false},
        {"ER0000.sl2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sb::is_generation_of(c.entry, "ER0000.sl2"), c.generation) << c.entry;
    // The plain name is taken, so this is the -2 form. Whatever unique_name produces has to pass
    // is_generation_of, or pruning by that rule would miss it.
    const std::string written = sb::unique_name("a.b", kStamp, {fmt::format("a.b.{}.bak", kStamp)});
    EXPECT_TRUE(sb::is_generation_of(written, "a.b"));
}

TEST(SaveBackupRules, PruningKeepsTheNewestFive) {
    std::vector<sb::BackupGeneration> eight;
    for (int i = 1; i <= 8; ++i) eight.push_back({fmt::format("g{}", i), static_cast<std::uint64_t>(i * 10)});
    // g8 to g4 (80 down to 40) are kept; the rest come back newest first.
    EXPECT_EQ(sb::generations_to_prune(eight, 5), (std::vector<std::string>{"g3", "g2", "g1"}));

    eight.resize(5);
    EXPECT_TRUE(sb::generations_to_prune(eight, 5).empty());

    // Ties by time go by name, newest (greatest) first; a pre-1970 time counts as 0 and goes first.
    const std::vector<sb::BackupGeneration> ties{{"a", 5}, {"b", 5}, {"c", 5}, {"d", 5}, {"e", 5}, {"f", 5}, {"old", 0}};
    // f, e, d, c and b fill the five places.
    EXPECT_EQ(sb::generations_to_prune(ties, 5), (std::vector<std::string>{"a", "old"}));

    // The backup just written carries an old save's time after a restore, and still stays.
    std::vector<sb::BackupGeneration> restored{{"new", 1}, {"x1", 10}, {"x2", 20}, {"x3", 30}, {"x4", 40}, {"x5", 50}};
    // The named backup takes one of the five places whatever its time, which leaves four for x5 to
    // x2 and pushes x1 out.
    EXPECT_EQ(sb::generations_to_prune(restored, 5, "new"), (std::vector<std::string>{"x1"}));
    EXPECT_EQ(sb::generations_to_prune(restored, 5), (std::vector<std::string>{"new"}));
}

}  // namespace save_backup_rules_test
