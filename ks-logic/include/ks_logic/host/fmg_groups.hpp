#pragma once
// The message-table (FMG) group arithmetic behind a rebuild: checking a parsed table before it is
// trusted, turning inserted ids into group records, the order test the game's binary search needs,
// the census of a category's groups, and the split of wanted ids into redirects and new entries.
// Also the text conversions every FMG path shares: UTF-16 units to text (lossy) and back, and the
// cleaning of texts that other players chose.
//
// Ids are compared as unsigned 32-bit numbers throughout. Texts are UTF-8.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks_logic::fmg_groups {

// (offset index, first id, last id): a run of consecutive ids on consecutive offset-table entries.
struct GroupTriple {
    std::uint32_t offset_index = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    friend bool operator==(const GroupTriple&, const GroupTriple&) = default;
};

// (first id, last id).
using GroupPair = std::pair<std::uint32_t, std::uint32_t>;

// The entry-count bounds of a table the client accepts.
inline constexpr std::uint32_t kMinEntries = 64;
inline constexpr std::uint32_t kMaxEntries = 2'097'152;
// More characters than any name or caption the game holds: a longer sample is taken to be a
// string without its terminator.
inline constexpr std::size_t kMaxSampleChars = 512;

enum class FmgCheckKind : std::uint8_t {
    NoGroups = 0,
    GroupsNotOrdered = 1,
    EntryCountOutOfRange = 2,
    CoverageExceedsEntries = 3,
    KnownIdMissing = 4,
    KnownIdEmpty = 5,
    KnownIdTooLong = 6,
    KnownIdNotText = 7,
};

struct FmgCheckError {
    FmgCheckKind kind = FmgCheckKind::NoGroups;
    std::uint32_t a = 0;  // entry count (2), covered ids (3), message id (4..7)
    std::uint32_t b = 0;  // entry count (3)
    friend bool operator==(const FmgCheckError&, const FmgCheckError&) = default;
};

// The display text of a refusal.
std::string fmt_check_error(const FmgCheckError& error);

// One known id and its text as the table resolves it (nothing: the id resolves to no string).
struct Sample {
    std::uint32_t id = 0;
    std::optional<std::string> text;
};

std::expected<void, FmgCheckError> validate(std::span<const GroupPair> pairs, std::uint32_t entry_count,
                                            std::span<const Sample> samples);

// Groups for `ids` (strictly ascending) placed on the entries base, base + 1, ...; nothing when the
// ids are not strictly ascending or an offset index would not fit in 32 bits.
std::optional<std::vector<GroupTriple>> insert_ids(std::span<const std::uint32_t> ids, std::uint32_t base);

// Every pair has first <= last and every next first id lies above the earlier last id.
bool ranges_ordered(std::span<const GroupPair> pairs);

struct GroupCensus {
    std::size_t groups = 0;
    bool ordered_disjoint = true;
    std::size_t wide_claims = 0;      // neighbours with earlier last == next first
    std::size_t strict_overlaps = 0;  // neighbours with earlier last > next first
    friend bool operator==(const GroupCensus&, const GroupCensus&) = default;
};

GroupCensus census(std::span<const GroupPair> pairs);

struct ExtendPlan {
    std::vector<std::uint32_t> redirect_ids;  // covered by a vanilla group, first-seen order
    std::vector<std::uint32_t> new_ids;       // covered by none, ascending
    friend bool operator==(const ExtendPlan&, const ExtendPlan&) = default;
};

ExtendPlan plan_extend(std::span<const GroupPair> vanilla, std::span<const std::uint32_t> wanted);

// --- texts ------------------------------------------------------------------------------------

// UTF-16 units to text: a surrogate pair gives its code point, an unpaired surrogate U+FFFD.
std::string utf16_to_text(std::u16string_view units);
// Text to UTF-16 units (invalid UTF-8 sequences become U+FFFD).
std::u16string text_to_utf16(std::string_view text);

// The most UTF-16 units a text chosen by another player (an item, player or game name) may take
// in an entry: with the caption's own words, every entry stays well under the 4096 units that the
// table reads and verifications accept.
inline constexpr std::size_t kForeignTextUnits = 1024;

// A text from outside as it may enter a message entry: NUL characters removed (the game's reader
// would stop at the first one) and cut at a whole code point to `max_units` UTF-16 units.
std::string clean_foreign_text(std::string_view text, std::size_t max_units = kForeignTextUnits);

}  // namespace ks_logic::fmg_groups

template <>
struct fmt::formatter<ks_logic::fmg_groups::FmgCheckError> : fmt::formatter<std::string_view> {
    auto format(const ks_logic::fmg_groups::FmgCheckError& e, format_context& ctx) const {
        const std::string text = ks_logic::fmg_groups::fmt_check_error(e);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
