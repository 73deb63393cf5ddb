/*
 * Holds the rules for backing up save files, working on names and times only and leaving the disk
 * to the caller. choose_active_save picks the save, from the loader's profile or by newest time.
 * unique_name names the copy, and is_generation_of recognises such names so that
 * generations_to_prune can list the surplus. Those two must agree on one name format, or old
 * backups would go unnoticed.
 */
#include "ks_logic/integrations/save_backup.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

namespace ks_logic::save_backup {

namespace {

constexpr std::array<std::string_view, 3> kSaveExtensions = {"sl2", "mod", "co2"};

// The sizes are compared first because std::equal reads b for the whole length of a.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view strip_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD_hh-mm-ss", the shape of the backup stamp.
bool is_stamp(std::string_view s) {
    // Each d stands for a digit and the other characters for themselves. Only the shape is
    // checked, so a month of 99 passes.
    constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
    if (s.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (kShape[i] == 'd' ? !is_digit(s[i]) : s[i] != kShape[i]) return false;
    }
    return true;
}

}  // namespace

bool is_save_shaped(std::string_view name) {
    // Only the last extension counts: a.SL2 is a save, a.sl2.bak is not.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto extension = name.substr(dot + 1);
    return std::any_of(kSaveExtensions.begin(), kSaveExtensions.end(),
                       [&](std::string_view e) { return equal_ignoring_case(extension, e); });
}

// The last non-empty value wins, and a later empty one leaves the earlier answer in place. The
// line savefile = "a.co2" yields a.co2.
std::optional<std::string> profile_savefile(std::string_view profile) {
    constexpr std::string_view kKey = "savefile";
    std::optional<std::string> answer;
    while (!profile.empty()) {
        const auto end = profile.find('\n');
        std::string_view line = profile.substr(0, end);
        profile = end == std::string_view::npos ? std::string_view{} : profile.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (!line.starts_with(kKey)) continue;
        std::string_view rest = line.substr(kKey.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        // Requiring the equals sign turns away longer keys such as savefile_dir.
        if (rest.empty() || rest.front() != '=') continue;
        std::string_view value = trim(rest.substr(1));
        // Trimmed again because blanks may stand inside the quotes.
        value = trim(strip_char(strip_char(value, '"'), '\''));
        if (!value.empty()) answer = std::string(value);
    }
    return answer;
}

ActiveSaveChoice choose_active_save(bool loader_is_mh3, const std::optional<std::string>& profile_answer,
                                    const std::vector<SaveCandidate>& candidates) {
    // A name given by the profile is final: if no candidate has it, the answer is ProfileMissing
    // and not the newest save, which may be a different one.
    if (loader_is_mh3 && profile_answer) {
        const bool listed = std::any_of(candidates.begin(), candidates.end(),
                                        [&](const SaveCandidate& c) { return c.name == *profile_answer; });
        if (listed) return ProfileListed{*profile_answer};
        return ProfileMissing{*profile_answer};
    }
    if (auto index = newest_candidate(candidates)) return Newest{candidates[*index].name};
    return NoSave{};
}

std::optional<std::size_t> newest_candidate(const std::vector<SaveCandidate>& candidates) {
    if (candidates.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        const auto& b = candidates[best];
        // ">=" on the name: among candidates equal in time and name, the later one wins.
        if (c.modified > b.modified || (c.modified == b.modified && c.name >= b.name)) best = i;
    }
    return best;
}

std::string unique_name(std::string_view save, std::string_view stamp, const std::set<std::string>& present) {
    const std::string base = fmt::format("{}.{}.bak", save, stamp);
    if (!present.contains(base)) return base;
    // The first clash gets 2, so the names run STAMP.bak, STAMP.bak-2, STAMP.bak-3.
    for (std::uint64_t counter = 2;; ++counter) {
        std::string candidate = fmt::format("{}-{}", base, counter);
        if (!present.contains(candidate)) return candidate;
    }
}

// Takes a name from unique_name apart again: save, dot, stamp, .bak and an optional dash with
// digits. For the save a.sl2 the entry a.sl2.mod.STAMP.bak is refused, because mod.STAMP is not a
// stamp; this keeps another save's backups out of the pruning.
bool is_generation_of(std::string_view entry, std::string_view save) {
    if (!entry.starts_with(save)) return false;
    std::string_view rest = entry.substr(save.size());
    if (rest.size() < 4 || rest.front() != '.') return false;
    rest.remove_prefix(1);
    const auto bak = rest.find(".bak");
    if (bak == std::string_view::npos || !is_stamp(rest.substr(0, bak))) return false;
    rest.remove_prefix(bak + 4);
    if (rest.empty()) return true;
    if (rest.front() != '-' || rest.size() < 2) return false;
    return std::all_of(rest.begin() + 1, rest.end(), is_digit);
}

std::vector<std::string> generations_to_prune(std::vector<BackupGeneration> generations, std::size_t keep,
                                              std::string_view just_written) {
    // Newest first, with the backup just written ahead of the rest whatever its time, so it is
    // kept whenever keep is at least 1. Equal times fall back on the name to make the order
    // definite.
    std::sort(generations.begin(), generations.end(), [&](const BackupGeneration& a, const BackupGeneration& b) {
        const bool a_new = !just_written.empty() && a.name == just_written;
        const bool b_new = !just_written.empty() && b.name == just_written;
        if (a_new != b_new) return a_new;
        if (a.modified != b.modified) return a.modified > b.modified;
        return a.name > b.name;
    });
    std::vector<std::string> out;
    // With five generations and keep at 2, the last three are returned; with no more than keep,
    // the list is empty.
    for (std::size_t i = keep; i < generations.size(); ++i) out.push_back(generations[i].name);
    return out;
}

}  // namespace ks_logic::save_backup
