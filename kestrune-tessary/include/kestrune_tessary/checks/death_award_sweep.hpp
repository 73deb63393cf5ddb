#pragma once
// The death-award sweep: pays corpse awards the game recorded a kill for but never paid. Armed once
// per slot-data application with the pairs of "death_award_pairs.json" that belong to the seed;
// the first in-world tick after that sets the check flag of every pair whose death flag is up and
// whose check flag is down, and the next flag poll reports the check.
//
// A write that does not land (the check flag's block is not loaded yet) is not counted as paid:
// it is warned about once per arming and tried again on later in-world ticks until it lands.
//
// Log target: "kestrune_tessary::core".

#include <cstdint>
#include <expected>
#include <string>
#include <filesystem>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "ks_logic/checks/death_award_sweep.hpp"

namespace kestrune_tessary::death_award_sweep {

using ks_logic::death_award_sweep::DeathAwardPair;

// The table at `path` as read and parsed before the arming (off the frame): nothing when the file
// could not be read, else the pairs or the text of the fault.
using ReadTable = std::optional<std::expected<std::vector<DeathAwardPair>, std::string>>;
ReadTable read_table(const std::filesystem::path& path);

// Keeps the pairs of the table `read_table` read at `path` whose check flag is among `seed_flags`;
// a missing or malformed file arms the sweep with no pairs.
void arm(const std::filesystem::path& path, const ReadTable& table, std::unordered_set<std::uint32_t> seed_flags);

// One pass; returns at once when the arming's pass is spent or nothing is armed.
void pay_missed_awards();

// Back to "never armed" (test support).
void reset_for_tests();

namespace test_support {
// What the last arming was handed; nothing before the first (or after `reset`).
std::optional<std::tuple<std::filesystem::path, std::unordered_set<std::uint32_t>>> last_arm();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::death_award_sweep
