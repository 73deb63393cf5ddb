#pragma once
// The decisions of the start-up save backup that need no file system: which names are saves, which
// save is the active one, the backup's file name and which old generations go.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ks_logic::save_backup {

inline constexpr std::size_t kGenerationsKept = 5;

struct SaveCandidate {
    std::string name;
    std::uint64_t modified = 0;  // whole seconds since 1970; 0 for anything earlier
};

struct BackupGeneration {
    std::string name;
    std::uint64_t modified = 0;
};

struct ProfileListed {
    std::string name;
};
struct ProfileMissing {
    std::string name;
};
struct Newest {
    std::string name;
};
struct NoSave {};
using ActiveSaveChoice = std::variant<ProfileListed, ProfileMissing, Newest, NoSave>;

// The extension after the last "." is sl2, mod or co2 in any letter case.
bool is_save_shaped(std::string_view name);

// The last non-empty `savefile = ...` value of a mod-loader profile, quotes and comments removed.
std::optional<std::string> profile_savefile(std::string_view profile);

// The index of the newest candidate: the greatest time, then the greatest name, then the later one.
std::optional<std::size_t> newest_candidate(const std::vector<SaveCandidate>& candidates);

ActiveSaveChoice choose_active_save(bool loader_is_mh3, const std::optional<std::string>& profile_answer,
                                    const std::vector<SaveCandidate>& candidates);

// "<save>.<stamp>.bak", then "-2", "-3", ... appended until the name is not in `present`.
std::string unique_name(std::string_view save, std::string_view stamp, const std::set<std::string>& present);

// Whether `entry` is a name that `unique_name` could have written for `save` (any stamp without
// dots, an optional "-<digits>" counter). Another save whose name starts with `save` never matches.
bool is_generation_of(std::string_view entry, std::string_view save);

// The names beyond the newest `keep`, newest by modified time, then by name, both descending. The
// backup just written (`just_written`, when given) counts as the newest whatever its time: it
// carries the save's own last-write time, which is older than the others after a restore.
std::vector<std::string> generations_to_prune(std::vector<BackupGeneration> generations, std::size_t keep,
                                              std::string_view just_written = {});

}  // namespace ks_logic::save_backup
