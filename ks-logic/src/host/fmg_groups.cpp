/*
 * Checks and plans groups of text ids, and converts text between UTF-8 and UTF-16. Validation
 * looks at the group records first, then the table size, then sample strings, and stops at the
 * first failure. Planning separates wanted ids that existing groups cover from new ones, and hands
 * the new ones back sorted and without duplicates, the form insert_ids requires. The decoder
 * replaces malformed input with U+FFFD instead of failing, and validation later treats that
 * character as a sign of bad text.
 */
#include "ks_logic/host/fmg_groups.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace ks_logic::fmg_groups {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point of UTF-8 at `i` (advancing it); a malformed sequence gives U+FFFD and
// consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The caller must ensure i is inside s. Each path advances i by at least one, so loops over
    // the text end.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
    } else {
        ++i;
        return kReplacement;
    }
    // The sequence runs past the end of the text. Only the lead byte is consumed, so E2 82 with
    // its third byte cut off yields two U+FFFD, one per byte.
    if (i + static_cast<std::size_t>(extra) >= s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point allowed for each number of continuation bytes. It rejects overlong
    // forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must reach. Surrogates and
    // values above 0x10FFFF are refused too.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t utf16_width(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
        // upper bits give D83D and lower ten bits DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Characters that no name or caption of the game holds: the replacement character (a string that
// did not decode), C0 controls other than TAB, LF and CR, DEL and the C1 controls.
bool not_text(char32_t cp) {
    if (cp == kReplacement) return true;
    if (cp < 0x20) return cp != 0x09 && cp != 0x0A && cp != 0x0D;
    return cp >= 0x7F && cp <= 0x9F;
}

}  // namespace

std::string fmt_check_error(const FmgCheckError& error) {
    switch (error.kind) {
    case FmgCheckKind::NoGroups:
        return "no group records";
    case FmgCheckKind::GroupsNotOrdered:
        return "group records are not ascending/disjoint (the game binary-searches them)";
    case FmgCheckKind::EntryCountOutOfRange:
        return fmt::format("offset table length {} outside {}..={}", error.a, kMinEntries, kMaxEntries);
    case FmgCheckKind::CoverageExceedsEntries:
        return fmt::format("groups cover {} id(s) but the offset table holds {}", error.a, error.b);
    case FmgCheckKind::KnownIdMissing:
        return fmt::format("known vanilla id {} resolves to nothing", error.a);
    case FmgCheckKind::KnownIdEmpty:
        return fmt::format("known vanilla id {} resolves to an empty string", error.a);
    case FmgCheckKind::KnownIdTooLong:
        return fmt::format("id {} resolves to more than {} chars (unterminated?)", error.a, kMaxSampleChars);
    case FmgCheckKind::KnownIdNotText:
        return fmt::format("id {} does not decode as UTF-16 text (replacement/control chars)", error.a);
    }
    return "unknown FMG check error";
}

std::expected<void, FmgCheckError> validate(std::span<const GroupPair> pairs, std::uint32_t entry_count,
                                            std::span<const Sample> samples) {
    if (pairs.empty()) return std::unexpected(FmgCheckError{FmgCheckKind::NoGroups});
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Ranges include both ends, so neighbours sharing an id are refused, while 1 to 3 followed
        // by 4 to 6 is fine.
        if (pairs[i].first > pairs[i].second || (i + 1 < pairs.size() && pairs[i].second >= pairs[i + 1].first)) {
            return std::unexpected(FmgCheckError{FmgCheckKind::GroupsNotOrdered});
        }
    }
    if (entry_count < kMinEntries || entry_count > kMaxEntries) {
        return std::unexpected(FmgCheckError{FmgCheckKind::EntryCountOutOfRange, entry_count});
    }
    std::uint64_t covered = 0;
    for (const auto& [first, last] : pairs) {
        // The sum is 64-bit and capped, so the cast in the error below can't wrap. A single range
        // from 0 to 0xFFFFFFFF covers one id more than 32 bits can hold.
        covered = std::min<std::uint64_t>(covered + (std::uint64_t{last} - first + 1), 0xFFFFFFFFu);
    }
    // Spare table entries are allowed; only a table too small for its groups fails.
    if (covered > entry_count) {
        return std::unexpected(
            FmgCheckError{FmgCheckKind::CoverageExceedsEntries, static_cast<std::uint32_t>(covered), entry_count});
    }
    for (const auto& sample : samples) {
        if (!sample.text) return std::unexpected(FmgCheckError{FmgCheckKind::KnownIdMissing, sample.id});
        if (sample.text->empty()) return std::unexpected(FmgCheckError{FmgCheckKind::KnownIdEmpty, sample.id});
        std::size_t chars = 0;
        bool bad = false;
        const std::string_view s = *sample.text;
        // Counts code points, not bytes, and reads on after a bad one, so a string both too long
        // and undecodable is reported as too long.
        for (std::size_t i = 0; i < s.size();) {
            bad = bad || not_text(next_code_point(s, i));
            ++chars;
        }
        if (chars > kMaxSampleChars) return std::unexpected(FmgCheckError{FmgCheckKind::KnownIdTooLong, sample.id});
        if (bad) return std::unexpected(FmgCheckError{FmgCheckKind::KnownIdNotText, sample.id});
    }
    return {};
}

std::optional<std::vector<GroupTriple>> insert_ids(std::span<const std::uint32_t> ids, std::uint32_t base) {
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
        // Equal neighbours fail too, so duplicates are refused. An empty list passes and yields an
        // empty result, not nullopt.
        if (ids[i] >= ids[i + 1]) return std::nullopt;
    }
    std::vector<GroupTriple> out;
    std::size_t j = 0;
    while (j < ids.size()) {
        // Extends k over consecutive ids so that each run becomes one group. With base 100, ids 5,
        // 6 and 9 give (100, 5, 6) and (102, 9, 9): the index moves on by the number of ids
        // already placed.
        std::size_t k = j;
        while (k + 1 < ids.size() && ids[k + 1] == ids[k] + 1) ++k;
        const std::uint64_t index = std::uint64_t{base} + j;
        if (index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        out.push_back(GroupTriple{static_cast<std::uint32_t>(index), ids[j], ids[k]});
        j = k + 1;
    }
    return out;
}

// Applies the same order rule as validate, but accepts an empty list.
bool ranges_ordered(std::span<const GroupPair> pairs) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].first > pairs[i].second) return false;
        if (i + 1 < pairs.size() && pairs[i + 1].first <= pairs[i].second) return false;
    }
    return true;
}

GroupCensus census(std::span<const GroupPair> pairs) {
    GroupCensus c;
    c.groups = pairs.size();
    c.ordered_disjoint = ranges_ordered(pairs);
    // Counts every conflict between neighbours instead of stopping at the first. Ranges 1 to 5 and
    // 5 to 9 share one id and count as a wide claim; 1 to 6 and 5 to 9 count as a strict overlap.
    for (std::size_t i = 0; i + 1 < pairs.size(); ++i) {
        if (pairs[i].second == pairs[i + 1].first) ++c.wide_claims;
        if (pairs[i].second > pairs[i + 1].first) ++c.strict_overlaps;
    }
    return c;
}

ExtendPlan plan_extend(std::span<const GroupPair> vanilla, std::span<const std::uint32_t> wanted) {
    ExtendPlan plan;
    // A shop pass asks for a thousand ids or more at once: one look-up per id, not a list scan.
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(wanted.size());
    for (const std::uint32_t id : wanted) {
        // A repeated id is planned once. Redirected ids keep the order in which they were first
        // asked for.
        if (!seen.insert(id).second) continue;
        const bool covered = std::any_of(vanilla.begin(), vanilla.end(),
                                         [&](const GroupPair& p) { return p.first <= id && id <= p.second; });
        (covered ? plan.redirect_ids : plan.new_ids).push_back(id);
    }
    // insert_ids refuses a list that isn't strictly ascending, so this order must be kept.
    std::sort(plan.new_ids.begin(), plan.new_ids.end());
    return plan;
}

std::string utf16_to_text(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Joins the pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600. The
            // extra increment skips the low half, which would otherwise be read again as a lone
            // surrogate.
            append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form, so it becomes U+FFFD, which
            // not_text flags.
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::u16string text_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // Unlike clean_foreign_text, this keeps NUL characters and sets no length limit.
    for (std::size_t i = 0; i < text.size();) append_utf16(out, next_code_point(text, i));
    return out;
}

std::string clean_foreign_text(std::string_view text, std::size_t max_units) {
    std::string out;
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        // A NUL would end the text early for a reader of null-terminated strings, so it is dropped
        // and doesn't count towards the limit.
        if (cp == 0) continue;
        // The limit is in UTF-16 units although the result is UTF-8. Testing the full width first
        // keeps a surrogate pair whole: with a limit of 3, two letters followed by U+1F600 keep
        // only the letters.
        if (units + utf16_width(cp) > max_units) break;
        units += utf16_width(cp);
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace ks_logic::fmg_groups
