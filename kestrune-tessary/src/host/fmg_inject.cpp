/*
 * Makes the game show text supplied by the client, by rebuilding a message category's block in
 * memory and replacing the pointer that leads to it. A live block is parsed into a snapshot,
 * build_block writes an extended copy, and that copy is parsed again and compared before it is
 * published. The goods pass does this in one call; the per-category path splits it into
 * extend_stage, which builds and checks, and extend_publish, which swaps and can revert.
 * Process-wide atomics carry the repository verdict and the latches that end a pass, and the
 * repository check must succeed before a pointer is replaced.
 */
#include "kestrune_tessary/host/fmg_inject.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "kestrune_tessary/host/game_version_gate.hpp"
#include "kestrune_tessary/host/host_slots.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "kestrune_tessary/host/pinned.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "shared/crash_handler.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::fmg_inject {

namespace {

namespace mem = platform::host::memory;
namespace groups = ks_logic::fmg_groups;

constexpr std::string_view kTarget = "kestrune_tessary::fmg_inject";

// Block layout as read and written here: a 32-bit group count at 12, the address of the offset
// table at 24, and group records of 16 bytes each from 40 on.
constexpr std::uintptr_t kGroupCount = 12;
constexpr std::uintptr_t kOffsetTable = 24;
constexpr std::uintptr_t kHeaderSize = 40;
// The three limits keep parse_fmg from walking or copying far through memory that is not a message
// block. At the last one the offset table would be 0x200000 * 8 bytes, or 16 MiB.
constexpr std::uint32_t kMaxGroups = 65536;
constexpr std::uint32_t kMaxGroupSpan = 0x100000;
constexpr std::uint32_t kMaxEntries = 0x200000;
// The only pass mode this client has: name the synthetic goods by inserting entries.
constexpr int kMode = 2;

// A ValidationState stored as its number. Once Validated or Refused is in here,
// resolve_msg_repository answers from it without looking at game memory again.
std::atomic<std::uint8_t> g_validation{0};
// Set when swap_goods_names reaches a final outcome, good or bad. Its early returns for things
// that may still change, such as scout data that is not ready, leave it clear so that a later call
// tries again.
std::atomic<bool> g_goods_name_latch{false};
// Set when a block with new records fails its build, its check or its read-back. It covers all
// categories, and redirects of existing entries go on working.
std::atomic<bool> g_insertion_latch{false};
// One bit per category from 0 to 31, marking that its census line has been logged.
std::atomic<std::uint32_t> g_census_bits{0};

using SearchStringTableFn = std::uint64_t (*)(std::uintptr_t, std::uint32_t, std::uint32_t, std::uint32_t);

// UTF-16 units at `address` up to the first zero unit, at most `cap` of them.
std::u16string read_units(std::uintptr_t address, std::size_t cap) {
    std::size_t length = 0;
    while (length < cap && mem::read<char16_t>(address + 2 * length) != 0) ++length;
    // The length counts units, so the byte count below is twice that. The terminator is not part
    // of the result.
    std::u16string units(length, u'\0');
    std::memcpy(units.data(), reinterpret_cast<const void*>(address), 2 * length);
    return units;
}

// The text an entry is meant to show: its units without the trailing terminators it may carry.
std::string entry_text(const FmgEntry& e) {
    // Zero units are dropped from the end alone: 'A', 'B', 0, 0 becomes AB. The result is what a
    // reader that stops at the terminator should return, so it can be compared with text_of or
    // game_text.
    std::u16string_view units = e.units;
    while (!units.empty() && units.back() == 0) units.remove_suffix(1);
    return groups::utf16_to_text(units);
}

// Whether the block's entry for `id` reads as `e`'s text, as `text_of` would read it, compared
// unit by unit in place: a thousand-entry check converts no strings.
bool holds(const ParsedFmg& parsed, const FmgEntry& e) {
    // Texts come padded with zero units to their slot's width: the text ends at the first one,
    // and a non-zero unit after it would be lost to the reader.
    std::u16string_view want = e.units;
    // When there is no zero unit, find returns npos and the min turns that into the full length.
    const std::size_t end = std::min(want.find(char16_t{0}), want.size());
    if (std::any_of(want.begin() + static_cast<std::ptrdiff_t>(end), want.end(), [](char16_t u) { return u != 0; })) {
        return false;
    }
    want = want.substr(0, end);
    // read_wide_string reports an empty text as no text and stops at kReadCap units, so neither an
    // empty nor a longer text could ever read back as asked.
    if (want.empty() || want.size() > kReadCap) return false;
    for (const auto& g : parsed.groups) {
        if (g.first <= e.id && e.id <= g.last) {
            // Same index arithmetic as in text_of; the 64-bit sum cannot wrap around and land on a
            // wrong entry.
            const std::uint64_t index = std::uint64_t{g.offset_index} + (e.id - g.first);
            if (index >= parsed.entries.size() || parsed.entries[index] == 0) return false;
            const std::uintptr_t at = parsed.block + parsed.entries[index];
            if (!mem::plausible_pointer(at)) return false;
            // Unit by unit: a shorter text ends in its terminator before the block's memory does.
            for (std::size_t i = 0; i < want.size(); ++i) {
                if (mem::read<char16_t>(at + 2 * i) != want[i]) return false;
            }
            // A text of exactly kReadCap units is accepted without a look at the next unit,
            // because the reader stops there too. A shorter one must end here, or the block holds
            // a longer text that merely starts the same way.
            return want.size() == kReadCap || mem::read<char16_t>(at + 2 * want.size()) == 0;
        }
    }
    // No group covers the id, so the block has no entry for it.
    return false;
}

std::string in_quotes(std::string_view text) { return fmt::format("\"{}\"", text); }

// Keeps a missing text apart from a real one in the log: None against Some("...").
std::string shown(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", in_quotes(*text)) : std::string("None");
}

std::string id_list(std::span<const std::uint32_t> ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

// The pointer chain from the module base to one category's block; zero where a step is not
// plausible (and every later step then zero too).
struct Chain {
    std::uintptr_t repository = 0;
    std::uintptr_t holder = 0;
    std::uintptr_t table = 0;
    std::uintptr_t block = 0;
};

// Each step reads a pointer at an address derived from the one before: the pinned slot gives the
// repository, repository + 8 the holder, the holder's first word the table, and the table's slot
// the block. Category 10, for example, sits 80 bytes into the table. The category is not
// range-checked, so the caller must pass one that the table has.
Chain follow_chain(std::uintptr_t module_base, std::uint32_t category) {
    Chain c;
    c.repository = mem::follow(module_base + detour::pinned_rva(detour::PinnedSlot::MessageRepositorySlot));
    if (c.repository == 0) return c;
    c.holder = mem::follow(c.repository + 8);
    if (c.holder == 0) return c;
    c.table = mem::follow(c.holder);
    if (c.table == 0) return c;
    c.block = mem::follow(c.table + 8 * std::uintptr_t{category});
    return c;
}

std::optional<std::uintptr_t> base_address() {
    auto base = detour::module_base();
    if (!base) return std::nullopt;
    return *base;
}

// The pinned value is relative to the module, so the base has to be added for wherever the module
// was loaded.
std::uintptr_t search_address(std::uintptr_t module_base) {
    return module_base + detour::pinned_rva(detour::PinnedSlot::SearchStringTable);
}

// Must hold before game_text is used: that function calls the address, and at a wrong address the
// call would run unrelated code.
bool search_prologue_matches(std::uintptr_t module_base) {
    return detour::prologue_matches(search_address(module_base), detour::kSearchStringTablePrologue);
}

// The game's own reading of a message; the caller has compared the function's first bytes.
std::optional<std::string> game_text(std::uintptr_t module_base, std::uintptr_t repository, std::uint32_t category,
                                     std::uint32_t id) {
    const std::uintptr_t fn = platform::host::current().callable(search_address(module_base));
    if (fn == 0) return std::nullopt;
    // The game's function returns the address of the text. An implausible address or an empty text
    // comes out as nullopt, the same answer text_of gives, so the two can be compared directly.
    const std::uint64_t at = platform::host::as_function<SearchStringTableFn>(fn)(repository, 0, category, id);
    return read_wide_string(at);
}

// Pairs each known goods id with what the parsed block says for it, which may be nothing; the
// verdict on the pairs is left to groups::validate.
std::vector<groups::Sample> known_samples(const ParsedFmg& parsed) {
    std::vector<groups::Sample> samples;
    for (const std::uint32_t id : kKnownGoodsNameIds) samples.push_back({id, parsed.text_of(id)});
    return samples;
}

}  // namespace

// --- blocks ------------------------------------------------------------------------------------

std::optional<std::string> ParsedFmg::text_of(std::uint32_t id) const {
    // The first group that covers the id decides, with both ends inclusive. If its slot lies
    // outside the table or holds zero, the answer is nullopt and later groups are not tried.
    for (const auto& g : groups) {
        if (g.first <= id && id <= g.last) {
            // With a group 100..109 whose offset index is 40, id 103 uses table entry 40 + 3 = 43.
            const std::uint64_t index = std::uint64_t{g.offset_index} + (id - g.first);
            if (index >= entries.size() || entries[index] == 0) return std::nullopt;
            // Entries are offsets from the start of the block, and the string is read from game
            // memory at this moment. The block must therefore stay mapped for as long as the
            // parsed copy is in use.
            return read_wide_string(block + entries[index]);
        }
    }
    return std::nullopt;
}

// Copies the group records and the offset table out of a block, but not its strings. Values
// outside the limits give nullopt, so a pointer to something else is usually turned away before
// the table is touched.
std::optional<ParsedFmg> parse_fmg(std::uintptr_t block) {
    const auto count = mem::read<std::uint32_t>(block + kGroupCount);
    if (count < 1 || count > kMaxGroups) return std::nullopt;
    ParsedFmg parsed;
    parsed.block = block;
    parsed.groups.reserve(count);
    std::uint32_t entry_count = 0;
    for (std::uint32_t g = 0; g < count; ++g) {
        const std::uintptr_t r = block + kHeaderSize + 16 * std::uintptr_t{g};
        // The words of a record are offset index, first id and last id; the fourth word is not
        // read.
        GroupTriple t{mem::read<std::uint32_t>(r), mem::read<std::uint32_t>(r + 4), mem::read<std::uint32_t>(r + 8)};
        // The order test comes first because the unsigned subtraction would wrap if last were
        // below first.
        if (t.last < t.first || t.last - t.first > kMaxGroupSpan) return std::nullopt;
        // The table's length is not taken from the header but derived as the highest index a group
        // reaches, plus one. Groups 100..109 at index 0 and 200..204 at index 10 end at 10 and 15,
        // which gives 15 entries.
        const std::uint64_t end = std::uint64_t{t.offset_index} + (t.last - t.first) + 1;
        // Clamped before narrowing: an offset index of 0xFFFFFFFF with a one-id group ends at
        // 0x100000000, which would narrow to 0 and escape notice. Clamped, it fails the
        // kMaxEntries test below.
        entry_count = std::max(entry_count, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFFu)));
        parsed.groups.push_back(t);
    }
    if (entry_count < 1 || entry_count > kMaxEntries) return std::nullopt;
    // The header stores the table's position as an absolute address, unlike the entries inside the
    // table, which are offsets from the block.
    const std::uintptr_t table = mem::read_pointer(block + kOffsetTable);
    if (!mem::plausible_pointer(table)) return std::nullopt;
    parsed.entries.resize(entry_count);
    std::memcpy(parsed.entries.data(), reinterpret_cast<const void*>(table), 8 * std::size_t{entry_count});
    return parsed;
}

// An implausible address and an empty string both give nullopt, so callers cannot tell an empty
// message from a missing one.
std::optional<std::string> read_wide_string(std::uintptr_t address) {
    if (!mem::plausible_pointer(address)) return std::nullopt;
    const std::u16string units = read_units(address, kReadCap);
    if (units.empty()) return std::nullopt;
    return groups::utf16_to_text(units);
}

// Leaves out the offset index, since the order and overlap checks look at id ranges alone.
std::vector<GroupPair> group_ranges(std::span<const GroupTriple> triples) {
    std::vector<GroupPair> pairs;
    pairs.reserve(triples.size());
    for (const auto& t : triples) pairs.emplace_back(t.first, t.last);
    return pairs;
}

// Writes a new block laid out as header, merged group records, offset table and strings. Vanilla
// entries keep their table index and inserted ones are appended after them, so vanilla records
// need no renumbering. Inserted ids must be strictly ascending and outside the vanilla groups. An
// override whose id no group covers gets its string stored but no entry pointing at it. Nothing
// here frees the block, even if the caller later rejects it.
std::expected<std::uintptr_t, BuildError> build_block(std::uintptr_t vanilla, std::span<const GroupTriple> vanilla_groups,
                                                      std::span<const std::uint64_t> entries,
                                                      std::span<const FmgEntry> inserted,
                                                      std::span<const FmgEntry> overrides) {
    // Overrides onto vanilla entries; the later of two for one entry wins.
    std::unordered_map<std::uint64_t, std::size_t> override_of_entry;
    for (std::size_t k = 0; k < overrides.size(); ++k) {
        const std::uint32_t id = overrides[k].id;
        for (const auto& g : vanilla_groups) {
            if (g.first <= id && id <= g.last) {
                // Keyed by table entry and not by id: if two groups lead to the same entry, one
                // override changes the text of both ids.
                override_of_entry[std::uint64_t{g.offset_index} + (id - g.first)] = k;
                break;
            }
        }
    }

    std::vector<std::uint32_t> inserted_ids;
    inserted_ids.reserve(inserted.size());
    for (const auto& e : inserted) inserted_ids.push_back(e.id);
    // New entries are numbered from the end of the vanilla table. With 500 vanilla entries,
    // inserted ids 7000, 7001 and 7005 take slots 500, 501 and 502, matching the loop that fills
    // them at the end.
    const auto new_groups = groups::insert_ids(inserted_ids, static_cast<std::uint32_t>(entries.size()));
    if (!new_groups) {
        ks_base::log::warn(kTarget,
                          "FMG build_block: the {} injected id(s) are not strictly ascending; NOT building. A run's "
                          "ids must map to CONSECUTIVE offset-table slots, so an unsorted/duplicated input would "
                          "point records at the wrong strings.",
                          inserted.size());
        return std::unexpected(BuildError::InsertedNotAscending);
    }

    std::vector<GroupTriple> merged(vanilla_groups.begin(), vanilla_groups.end());
    merged.insert(merged.end(), new_groups->begin(), new_groups->end());
    // Sorting moves whole records, and each carries its own offset index, so the offset table need
    // not follow the order of the ids.
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Tested before the allocation, so refused input costs no permanent memory.
    if (!groups::ranges_ordered(group_ranges(merged))) {
        ks_base::log::warn(kTarget,
                          "FMG build_block: the rebuilt group array ({} vanilla + {} injected record(s)) is not "
                          "ascending/disjoint; NOT building (the game binary-searches it). An injected id that a "
                          "vanilla group already covers is the usual cause -- it wants a REDIRECT, not a new entry.",
                          vanilla_groups.size(), new_groups->size());
        return std::unexpected(BuildError::GroupsNotOrdered);
    }

    // Each distinct vanilla string once, in the order first met.
    std::vector<std::u16string> kept;
    // Maps a vanilla offset to its place in kept, so entries that shared one string still share
    // one in the new block.
    std::unordered_map<std::uint64_t, std::size_t> string_of_offset;
    for (const std::uint64_t offset : entries) {
        if (offset == 0 || string_of_offset.contains(offset)) continue;
        const std::uintptr_t at = vanilla + offset;
        string_of_offset.emplace(offset, kept.size());
        // An implausible string address becomes an empty string, which reads as no text just as
        // the original entry did.
        kept.push_back(mem::plausible_pointer(at) ? read_units(at, kReadCap) : std::u16string());
    }

    const std::size_t entry_total = entries.size() + inserted.size();
    // With 3 groups and 10 entries the table starts at 40 + 48 = 88 and the strings at 88 + 80 =
    // 168.
    const std::size_t table_at = kHeaderSize + 16 * merged.size();
    std::size_t size = table_at + 8 * entry_total;
    // Two bytes per unit plus two for the terminator. These sums must match what put writes below,
    // or the strings would run past the allocation.
    for (const auto& s : kept) size += 2 * s.size() + 2;
    for (const auto& e : inserted) size += 2 * e.units.size() + 2;
    for (const auto& e : overrides) size += 2 * e.units.size() + 2;

    const std::uintptr_t allocation = platform::host::current().allocate_forever(size + kGuardBytes);
    if (allocation == 0) return std::unexpected(BuildError::AllocationFailed);
    // The block starts kGuardBytes into the allocation, so a read slightly below it still lands on
    // mapped memory.
    const std::uintptr_t block = allocation + kGuardBytes;
    shared::crash_handler::record_foreign_block(block, size);
    ks_base::log::info(kTarget,
                      "FMG valloc: block #{} @ {:#x} size {:#x} (+{:#x} guard below, mapped) -- a crash reading "
                      "BELOW this address would mean the game reached past the guard for an allocator header",
                      shared::crash_handler::foreign_block_count(), block, size, kGuardBytes);

    // Copying the whole header keeps the fields that this code does not interpret; the group count
    // and the table address are then replaced.
    std::memcpy(reinterpret_cast<void*>(block), reinterpret_cast<const void*>(vanilla), kHeaderSize);
    mem::write<std::uint32_t>(block + kGroupCount, static_cast<std::uint32_t>(merged.size()));
    mem::write<std::uint64_t>(block + kOffsetTable, block + table_at);
    for (std::size_t g = 0; g < merged.size(); ++g) {
        const std::uintptr_t r = block + kHeaderSize + 16 * g;
        // Same word order as parse_fmg reads, with the fourth word written as zero.
        mem::write<std::uint32_t>(r, merged[g].offset_index);
        mem::write<std::uint32_t>(r + 4, merged[g].first);
        mem::write<std::uint32_t>(r + 8, merged[g].last);
        mem::write<std::uint32_t>(r + 12, 0);
    }

    std::size_t cursor = table_at + 8 * entry_total;
    // Appends one string with its terminator and returns its offset from the block's start, the
    // form the table stores. Three units placed at 168 take 8 bytes, so the next string starts at
    // 176.
    auto put = [&](std::u16string_view units) {
        const std::size_t at = cursor;
        std::memcpy(reinterpret_cast<void*>(block + at), units.data(), 2 * units.size());
        mem::write<char16_t>(block + at + 2 * units.size(), 0);
        cursor += 2 * units.size() + 2;
        return at;
    };
    std::vector<std::size_t> kept_at;
    // The three position lists run parallel to kept, inserted and overrides, so an index into one
    // of those finds its string's offset.
    for (const auto& s : kept) kept_at.push_back(put(s));
    std::vector<std::size_t> inserted_at;
    for (const auto& e : inserted) inserted_at.push_back(put(e.units));
    std::vector<std::size_t> override_at;
    for (const auto& e : overrides) override_at.push_back(put(e.units));

    const std::uintptr_t table = block + table_at;
    for (std::size_t j = 0; j < entries.size(); ++j) {
        std::uint64_t offset = 0;
        // An override wins over the vanilla text and also fills an entry that was zero. Other zero
        // entries stay zero, which marks them as having no text.
        if (auto o = override_of_entry.find(j); o != override_of_entry.end()) {
            offset = override_at[o->second];
        } else if (entries[j] != 0) {
            offset = kept_at[string_of_offset.at(entries[j])];
        }
        mem::write<std::uint64_t>(table + 8 * j, offset);
    }
    for (std::size_t i = 0; i < inserted.size(); ++i) {
        mem::write<std::uint64_t>(table + 8 * (entries.size() + i), inserted_at[i]);
    }
    return block;
}

// --- the repository ---------------------------------------------------------------------------

ValidationState validation_state() { return static_cast<ValidationState>(g_validation.load(std::memory_order_acquire)); }
// True once the goods pass has settled for this session, which includes having given up.
bool goods_names_latched() { return g_goods_name_latch.load(std::memory_order_acquire); }
bool insertion_latched() { return g_insertion_latch.load(std::memory_order_acquire); }

// Checks through the goods name category, whatever category the caller is after, that the pinned
// slot leads to a real message repository. The first verdict is final for the session.
bool resolve_msg_repository(std::uintptr_t module_base) {
    switch (validation_state()) {
    case ValidationState::Validated:
        return true;
    case ValidationState::Refused:
        return false;
    case ValidationState::NotValidated:
        break;
    }
    const Chain chain = follow_chain(module_base, kGoodsNameCategory);
    // A chain or block that cannot be read yet is no verdict: nothing is stored, and the next call
    // probes again.
    if (chain.block == 0) return false;
    const auto parsed = parse_fmg(chain.block);
    if (!parsed) return false;
    const auto samples = known_samples(*parsed);
    const auto verdict = groups::validate(group_ranges(parsed->groups), static_cast<std::uint32_t>(parsed->entries.size()),
                                          samples);
    if (verdict) {
        g_validation.store(static_cast<std::uint8_t>(ValidationState::Validated), std::memory_order_release);
        ks_base::log::info(kTarget,
                          "FMG repo pointer validated at {:#x}: {} group(s), {} entries, {} known vanilla id(s) "
                          "resolve to text ({})",
                          chain.block, parsed->groups.size(), parsed->entries.size(), kKnownGoodsNameIds.size(),
                          game_version_gate::detect_game_version());
        return true;
    }
    // Stored before the log line, and from then on each swap is refused, because
    // swap_category_table asks this function first.
    g_validation.store(static_cast<std::uint8_t>(ValidationState::Refused), std::memory_order_release);
    ks_base::log::error(kTarget,
                       "FMG DISABLED for this session: the FMG repository address does not point at a message table "
                       "({}) -- {}. No FMG memory was read or written past this check; item names and shop previews "
                       "fall back to the vanilla text and the rest of the client is unaffected.",
                       game_version_gate::detect_game_version(), groups::fmt_check_error(verdict.error()));
    return false;
}

// Publishes a block by replacing one slot of the category table. The release store makes the
// block's contents visible before its address. The replaced block is not freed here, so a caller
// can put it back, and a thread that already loaded the old address can finish reading.
bool swap_category_table(std::uintptr_t module_base, std::uint32_t category, std::uintptr_t block) {
    if (!resolve_msg_repository(module_base)) return false;
    const Chain chain = follow_chain(module_base, category);
    // Tests the table and not the old block, since the slot is about to be overwritten anyway.
    if (chain.table == 0) return false;
    // One aligned 64-bit store: the game's threads see the old block or the new one.
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(chain.table + 8 * std::uintptr_t{category}),
                     std::uint64_t{block}, __ATOMIC_RELEASE);
    return true;
}

bool swap_goods_name_table(std::uintptr_t module_base, std::uintptr_t block) {
    return swap_category_table(module_base, kGoodsNameCategory, block);
}

// Hands the address out only if the first bytes match the pinned prologue, so a caller that gets a
// value need not compare them again.
std::optional<std::uintptr_t> search_string_table_address() {
    const auto base = base_address();
    if (!base || !search_prologue_matches(*base)) return std::nullopt;
    return search_address(*base);
}

// Two lower-case hex digits per byte with no separator: 0x48, 0x8b gives 488b.
std::string hex_prologue(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

// Reads as many bytes at the address as the expected prologue has, so that range must be readable.
std::string signature_mismatch_text(std::uintptr_t address) {
    const auto& expected = detour::kSearchStringTablePrologue.bytes;
    const std::span<const std::uint8_t> observed(mem::bytes(address), expected.size());
    return fmt::format("{}; rva {:#x}; expected {}; observed {}", game_version_gate::detect_game_version(),
                       detour::pinned_rva(detour::PinnedSlot::SearchStringTable), hex_prologue(expected),
                       hex_prologue(observed));
}

std::string synthetic_caption_text(std::string_view game, std::string_view name, std::uint32_t slot,
                                   std::uint8_t classification) {
    static constexpr std::string_view kClass[] = {"Progression", "Useful", "Filler", "Trap"};
    // Values from 4 up fall back to Filler, which keeps the index inside the array. Slot 3 with
    // classification 1 gives the game name, then "For: <name> (slot 3)", then "Useful".
    const std::string_view word = classification < 4 ? kClass[classification] : kClass[2];
    return fmt::format("{}\nFor: {} (slot {})\n{}", game, name, slot, word);
}

// --- the goods naming -------------------------------------------------------------------------

void swap_goods_names() {
    // Gives each synthetic goods id a name entry, verifies the rebuilt block, swaps it in and then
    // passes the captions on. Returns before the signature check, after a failed parse of the live
    // block or while scout data is pending do not latch, so the caller can keep calling until
    // goods_names_latched is true.
    if (goods_names_latched()) return;
    const auto base = base_address();
    if (!base || !resolve_msg_repository(*base)) return;
    const Chain chain = follow_chain(*base, kGoodsNameCategory);
    if (chain.block == 0) return;
    if (!search_prologue_matches(*base)) {
        ks_base::log::warn(kTarget, "FMG-inject: SearchStringTable sig mismatch ({}); abort (latched -- synthetic naming OFF this session)",
                          signature_mismatch_text(search_address(*base)));
        g_goods_name_latch.store(true, std::memory_order_release);
        return;
    }
    // Kept for the read-back after the swap. It stays valid because a swap changes a slot in the
    // category table, not the repository pointer.
    const std::uintptr_t repository = chain.repository;
    const auto current = parse_fmg(chain.block);
    if (!current) {
        ks_base::log::warn(kTarget, "FMG-inject: parse failed");
        return;
    }
    ks_base::log::info(kTarget, "FMG-inject: GoodsName md={:#x} groups={} offsetTableLen={} (MODE={})", chain.block,
                      current->groups.size(), current->entries.size(), kMode);

    const auto ids = param_guard::synthetic_goods_scan();
    const auto scout_ready = host_slots::get(host_slots::slots().scout_ready);
    // With ids to name, the pass waits until the scout cache reports ready, and an absent callback
    // counts as not ready. Going on sooner would latch the TY# fallback names for the session.
    if (!ids.empty() && !(scout_ready && scout_ready())) return;
    const auto scouted_item = host_slots::get(host_slots::slots().scouted_item);

    std::vector<FmgEntry> names;
    std::vector<FmgEntry> captions;
    std::uintptr_t params = 0;
    if (auto found = platform::host::current().find_singleton("SoloParamRepository"); found && mem::plausible_pointer(*found)) {
        params = *found;
    }
    for (const std::uint32_t id : ids) {
        // Fallback that stays when the row or the scouted item cannot be found: id 12345 is shown
        // as TY#12345.
        std::string name = fmt::format("TY#{}", id);
        if (const auto row = param_guard::row_equip_param_goods(params, id, "add-item goods decode")) {
            // The row's 64-bit value at byte 84 is taken as a signed location number, the key
            // under which the scout cache is asked.
            const auto location = static_cast<std::int64_t>(row->get<std::uint64_t>(84));
            if (const auto entry = scouted_item ? scouted_item(location) : std::nullopt) {
                // Names chosen by other players are cleaned so that every entry reads back whole.
                name = groups::clean_foreign_text(entry->item_name);
                const std::string caption =
                    synthetic_caption_text(groups::clean_foreign_text(entry->player_game),
                                           groups::clean_foreign_text(entry->player_name), entry->player_slot,
                                           entry->classification);
                // Added for resolved ids alone, so the size of this list is also the count of real
                // names in the log line below.
                captions.push_back(FmgEntry{id, groups::text_to_utf16(caption)});
            }
        }
        // The names keep the order of the scan and are not sorted here, while build_block refuses
        // ids that are not strictly ascending. The scan must therefore deliver them in that order,
        // without duplicates.
        names.push_back(FmgEntry{id, groups::text_to_utf16(name)});
    }
    if (!ids.empty()) {
        ks_base::log::info(kTarget,
                          "FMG-inject: {} synthetic goods ids; {} resolved to real name+caption from scout cache "
                          "(rest -> TY#<id>)",
                          ids.size(), captions.size());
    } else {
        ks_base::log::warn(kTarget,
                          "FMG-inject: INERT -- 0 synthetic goods ids in EquipParamGoods, so nothing to inject and "
                          "the GoodsName swap below is an IDENTITY rebuild. Expected on a pure-runtime install; "
                          "visible TY names/captions come from check_lots and shop_preview via "
                          "extend_swap_overrides, which ARE re-armed on the in_world edge.");
    }

    // With no names this writes the same records and texts into a new block, which still goes
    // through the checks and the swap below.
    const auto built = build_block(chain.block, current->groups, current->entries, names, {});
    if (!built) {
        ks_base::log::warn(kTarget, "FMG-inject: build_block failed (alloc?)");
        g_goods_name_latch.store(true, std::memory_order_release);
        return;
    }
    const auto rebuilt = parse_fmg(*built);
    if (!rebuilt) {
        ks_base::log::warn(kTarget, "FMG-inject: rebuilt block failed re-parse; NOT swapping");
        g_goods_name_latch.store(true, std::memory_order_release);
        return;
    }

    std::size_t mismatches = 0;
    for (const std::uint32_t id : kKnownGoodsNameIds) {
        // Both sides are optional, so an id that has no text in either block counts as equal.
        if (current->text_of(id) != rebuilt->text_of(id)) ++mismatches;
    }
    // At most four of the new names are compared and logged; the captions, in contrast, are all
    // compared.
    const std::size_t shown_count = std::min<std::size_t>(names.size(), 4);
    for (std::size_t i = 0; i < shown_count; ++i) {
        const std::string want = entry_text(names[i]);
        const auto got = rebuilt->text_of(names[i].id);
        const bool ok = got == want;
        if (!ok) ++mismatches;
        ks_base::log::info(kTarget, "FMG-inject:   synth-check id={} want={} got={} [{}]", names[i].id, in_quotes(want),
                          shown(got), ok ? "OK" : "BAD");
    }
    if (mismatches != 0) {
        ks_base::log::warn(kTarget, "FMG-inject: rebuilt block mismatch on {} id(s); NOT swapping (safe)", mismatches);
        g_goods_name_latch.store(true, std::memory_order_release);
        return;
    }

    ks_base::log::info(kTarget, "FMG-inject: block validated (+{} injected); swapping GoodsName -> {:#x}", names.size(),
                      *built);
    // The game reads that follow serve the log alone, and their outcome does not undo the swap.
    if (swap_goods_name_table(*base, *built)) {
        for (const std::uint32_t id : kKnownGoodsNameIds) {
            ks_base::log::info(kTarget, "FMG-inject:   post-swap vanilla id={} game={}", id,
                              shown(game_text(*base, repository, kGoodsNameCategory, id)));
        }
        for (std::size_t i = 0; i < shown_count; ++i) {
            ks_base::log::info(kTarget, "FMG-inject:   post-swap SYNTH id={} game={}", names[i].id,
                              shown(game_text(*base, repository, kGoodsNameCategory, names[i].id)));
        }
        ks_base::log::info(kTarget, "FMG-inject: === GoodsName swap done (MODE={}); {} synthetic goods named{} ===", kMode,
                          names.size(),
                          ids.empty() ? " (IDENTITY rebuild -- no visible change; see the INERT warning above)" : "");
    }
    // Runs even if the name swap was refused, and a failure inside it does not reach this
    // function: the latch is set either way.
    if (!captions.empty()) swap_captions(captions);
    g_goods_name_latch.store(true, std::memory_order_release);
}

// Adds the captions as new entries of their own category. Each early return leaves the table in
// place as it was. If a caption id is already covered by a group there, build_block refuses the
// whole list.
void swap_captions(std::span<const FmgEntry> captions) {
    const auto base = base_address();
    if (!base || !resolve_msg_repository(*base)) return;
    const Chain chain = follow_chain(*base, kGoodsCaptionCategory);
    if (chain.block == 0) return;
    const auto current = parse_fmg(chain.block);
    if (!current) {
        ks_base::log::warn(kTarget, "FMG-inject(caption): parse failed");
        return;
    }
    std::vector<FmgEntry> sorted(captions.begin(), captions.end());
    // build_block needs ascending ids. Sorting does not remove duplicates, and two captions for
    // one id would still be refused.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    const auto built = build_block(chain.block, current->groups, current->entries, sorted, {});
    if (!built) {
        ks_base::log::warn(kTarget, "FMG-inject(caption): build_block failed (alloc?)");
        return;
    }
    const auto rebuilt = parse_fmg(*built);
    if (!rebuilt) {
        ks_base::log::warn(kTarget, "FMG-inject(caption): rebuilt block failed re-parse; NOT swapping");
        return;
    }
    std::size_t mismatches = 0;
    // Samples the first id of up to eight groups to see that existing captions came through the
    // copy unchanged.
    for (std::size_t g = 0; g < std::min<std::size_t>(current->groups.size(), 8); ++g) {
        const std::uint32_t id = current->groups[g].first;
        if (current->text_of(id) != rebuilt->text_of(id)) ++mismatches;
    }
    for (const auto& e : sorted) {
        if (rebuilt->text_of(e.id) != entry_text(e)) ++mismatches;
    }
    if (mismatches != 0) {
        ks_base::log::warn(kTarget, "FMG-inject(caption): rebuilt block mismatch on {} id(s); NOT swapping (safe)",
                          mismatches);
        return;
    }
    ks_base::log::info(kTarget, "FMG-inject(caption): validated (+{} descriptions); swapping caption sub[{}] -> {:#x}",
                      sorted.size(), kGoodsCaptionCategory, *built);
    swap_category_table(*base, kGoodsCaptionCategory, *built);
}

// --- the per-category rewrite -----------------------------------------------------------------

namespace {

// A built block that passed its comparison, together with the ids publish_checked asks the game
// about after the swap.
struct Checked {
    std::uintptr_t block = 0;
    // Sorted, without duplicates, and without the ids that the rebuild itself writes.
    std::vector<std::uint32_t> neighbours;
};

// The new block built and checked against `current`; nothing published.
std::optional<Checked> build_checked(std::uint32_t c, const ParsedFmg& current, std::span<const FmgEntry> inserted,
                                     std::span<const FmgEntry> overrides) {
    const auto built = build_block(current.block, current.groups, current.entries, inserted, overrides);
    if (!built) {
        ks_base::log::warn(kTarget, "FMG extend-swap(cat {}): build_block failed (alloc/ordering?)", c);
        return std::nullopt;
    }
    const auto rebuilt = parse_fmg(*built);
    if (!rebuilt) {
        ks_base::log::warn(kTarget, "FMG extend-swap(cat {}): rebuilt block failed re-parse; NOT swapping", c);
        return std::nullopt;
    }

    // Texts next to where the new records sort in must survive the rebuild.
    std::vector<std::uint32_t> neighbours;
    // The first ids of up to 16 groups serve as a general sample, whether or not something is
    // inserted near them.
    for (std::size_t g = 0; g < std::min<std::size_t>(current.groups.size(), 16); ++g) {
        neighbours.push_back(current.groups[g].first);
    }
    for (const auto& e : inserted) {
        const GroupTriple* below = nullptr;
        const GroupTriple* above = nullptr;
        for (const auto& g : current.groups) {
            // Relies on the groups being in ascending order: below ends as the last group before
            // the id, and above stays at the first one after it. With groups 10..19, 30..39 and
            // 50..59, id 42 yields 30..39 and 50..59, so 30, 39, 50 and 59 are checked.
            if (g.last < e.id) below = &g;
            if (above == nullptr && g.first > e.id) above = &g;
        }
        for (const auto* g : {below, above}) {
            // An id before the first group has nothing below it, and one past the last group has
            // nothing above.
            if (g == nullptr) continue;
            neighbours.push_back(g->first);
            neighbours.push_back(g->last);
        }
    }
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    std::unordered_set<std::uint32_t> entry_ids;
    entry_ids.reserve(inserted.size() + overrides.size());
    for (const auto& e : inserted) entry_ids.insert(e.id);
    for (const auto& e : overrides) entry_ids.insert(e.id);
    // These ids are meant to change, so comparing them with the old text would report false
    // mismatches.
    std::erase_if(neighbours, [&](std::uint32_t id) { return entry_ids.contains(id); });

    std::size_t mismatches = 0;
    for (const std::uint32_t id : neighbours) {
        if (current.text_of(id) != rebuilt->text_of(id)) ++mismatches;
    }
    for (const auto list : {overrides, inserted}) {
        for (const auto& e : list) {
            // One entry that does not read back whole rejects the complete block; an empty text or
            // one longer than kReadCap is enough.
            if (!holds(*rebuilt, e)) ++mismatches;
        }
    }
    if (mismatches != 0) {
        ks_base::log::warn(kTarget, "FMG extend-swap(cat {}): rebuilt block mismatch on {} id(s); NOT swapping (safe)", c,
                          mismatches);
        return std::nullopt;
    }
    return Checked{*built, std::move(neighbours)};
}

// Swaps a checked block in; with `insertion`, reads the entries back through the game and
// reverts to `current` when it misreads any.
std::optional<Published> publish_checked(std::uintptr_t module_base, std::uint32_t c, const ParsedFmg& current,
                                         std::span<const FmgEntry> inserted, std::span<const FmgEntry> overrides,
                                         bool insertion, const Checked& checked) {
    if (!swap_category_table(module_base, c, checked.block)) {
        ks_base::log::warn(kTarget,
                          "FMG extend-swap(cat {}): swap REFUSED (repo pointer not plausible); the block was built and "
                          "validated but nothing was published",
                          c);
        return std::nullopt;
    }
    const Published published{overrides.size() + inserted.size(), checked.block};
    // Without insertion the comparison made by build_checked is all that is asked for, and the
    // swap stands.
    if (!insertion) return published;

    // Without the repository pointer or a matching prologue the game's lookup cannot be called, so
    // a block with new records would stay unverified; it is taken out again.
    const std::uintptr_t repository = follow_chain(module_base, c).repository;
    if (repository == 0 || !search_prologue_matches(module_base)) {
        ks_base::log::error(kTarget,
                           "FMG extend-swap(cat {}): swapped a block with {} inserted record(s) but the read-back is "
                           "unavailable (SearchStringTable sig / repo pointer; {}); REVERTING to {:#x}",
                           c, inserted.size(), game_version_gate::detect_game_version(), current.block);
        swap_category_table(module_base, c, current.block);
        return std::nullopt;
    }

    std::vector<std::uint32_t> wrong;
    for (const auto list : {inserted, overrides}) {
        for (const auto& e : list) {
            // A missing text never equals the expected one, so an id that the game cannot find
            // counts as wrong. Redirected ids are asked too, since a misplaced record could upset
            // their lookup as well.
            if (game_text(module_base, repository, c, e.id) != entry_text(e)) wrong.push_back(e.id);
        }
    }
    for (const std::uint32_t id : checked.neighbours) {
        const auto before = current.text_of(id);
        // An id that had no text before gives nothing to compare against.
        if (!before) continue;
        if (game_text(module_base, repository, c, id) != before) wrong.push_back(id);
    }
    if (!wrong.empty()) {
        const std::span<const std::uint32_t> first_eight(wrong.data(), std::min<std::size_t>(wrong.size(), 8));
        ks_base::log::error(kTarget,
                           "FMG extend-swap(cat {}): the GAME reads {} of the ids in the swapped block wrongly (ids: "
                           "{}); REVERTING to the previous block {:#x}. The block was built with {} NEW record(s) "
                           "sorted into the vanilla array -- that is the shape being blamed. Nothing is lost that was "
                           "working before this call.",
                           c, wrong.size(), id_list(first_eight), current.block, inserted.size());
        // The game's threads could already see the new block during the read-back; this store
        // sends later lookups to the old one, whose memory must still be there.
        swap_category_table(module_base, c, current.block);
        return std::nullopt;
    }
    return published;
}

// Called when a block with new records failed, at either stage or publish time. The latch is
// process-wide, so after a failure in one category extend_stage stops inserting in all of them.
void warn_insertion_disabled(std::uint32_t c, std::size_t fresh, std::size_t asked, std::size_t redirects) {
    g_insertion_latch.store(true, std::memory_order_release);
    ks_base::log::warn(kTarget,
                      "FMG extend-swap(cat {}): entry INSERTION did not verify; DISABLED for the rest of the "
                      "session and retrying redirect-only. {} of {} id(s) keep rendering the `?GoodsInfo?`-style "
                      "tag; the other {} are unaffected.",
                      c, fresh, asked, redirects);
}

}  // namespace

// Builds, checks and publishes in one call. The request's current must point to a parsed block
// that is still mapped, as old texts are read from it. Override ids must lie in its groups, or the
// check finds no entry for them and nothing is swapped.
std::optional<Published> rebuild_category(std::uintptr_t module_base, std::uint32_t c, const RebuildRequest& request) {
    const ParsedFmg& current = *request.current;
    const auto checked = build_checked(c, current, request.inserted, request.overrides);
    if (!checked) return std::nullopt;
    return publish_checked(module_base, c, current, request.inserted, request.overrides, request.insertion, *checked);
}

// Does the costly part without touching the live table. The ids fall into three sets: texts the
// block already holds, entries to redirect, and ids that need a new record. The result carries the
// parsed snapshot and the built block for extend_publish; nullopt means there is nothing to
// publish.
std::optional<Staged> extend_stage(std::uint32_t c, std::span<const FmgEntry> entries) {
    if (entries.empty()) return std::nullopt;
    const auto base = base_address();
    if (!base || !resolve_msg_repository(*base)) return std::nullopt;
    const Chain chain = follow_chain(*base, c);
    if (chain.block == 0) return std::nullopt;
    auto current = parse_fmg(chain.block);
    if (!current) {
        ks_base::log::warn(kTarget, "FMG extend-swap(cat {}): parse failed", c);
        return std::nullopt;
    }
    const auto pairs = group_ranges(current->groups);
    // A shift of a 32-bit value by 32 or more is undefined, so higher categories get no census
    // line.
    if (c <= 31) {
        const std::uint32_t bit = 1u << c;
        // fetch_or returns the bits as they were, so a single caller finds the bit clear even when
        // two threads arrive together. Category 10 uses bit 0x400.
        if ((g_census_bits.fetch_or(bit) & bit) == 0) {
            const auto census = groups::census(pairs);
            ks_base::log::info(kTarget,
                              "FMG vanilla-group census(cat {}): groups={} ordered_disjoint={} "
                              "wide_claims(last==next.first)={} strict_overlaps(last>next.first)={}",
                              c, census.groups, census.ordered_disjoint, census.wide_claims, census.strict_overlaps);
        }
    }

    // The first entry of each id is the one used.
    std::vector<std::uint32_t> wanted;
    wanted.reserve(entries.size());
    for (const auto& e : entries) wanted.push_back(e.id);
    // The plan is made against the block now in place, so an id inserted by an earlier pass is
    // already covered by a group and becomes a redirect this time.
    const auto plan = groups::plan_extend(pairs, wanted);
    std::unordered_map<std::uint32_t, std::size_t> first_of;
    first_of.reserve(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) first_of.try_emplace(entries[k].id, k);
    // Looks an id up in the request and returns a copy of its first entry. The plan's ids come
    // from wanted, so at finds each of them.
    auto first_with = [&](std::uint32_t id) { return entries[first_of.at(id)]; };
    // A text the block holds already needs no new block: a pass re-armed at every world entry
    // would otherwise allocate a whole copy of the category each time.
    std::vector<FmgEntry> redirects;
    // Counts ids that need no work; extend_publish adds them to the total.
    std::size_t held = 0;
    for (const std::uint32_t id : plan.redirect_ids) {
        const FmgEntry& e = first_with(id);
        if (holds(*current, e)) {
            ++held;
        } else {
            redirects.push_back(e);
        }
    }
    std::vector<FmgEntry> fresh;
    for (const std::uint32_t id : plan.new_ids) fresh.push_back(first_with(id));

    if (!fresh.empty()) {
        const bool latched = insertion_latched();
        // A swap with new records must be read back through the game's function. If that is
        // impossible, or has failed before, the new ids are dropped and the redirects go on alone.
        if (latched || !search_prologue_matches(*base)) {
            const std::string reason =
                latched ? std::string("disabled after a failed read-back earlier this session")
                        : fmt::format("SearchStringTable signature mismatch ({}), so a swap cannot be verified",
                                      signature_mismatch_text(search_address(*base)));
            ks_base::log::warn(kTarget,
                              "FMG extend-swap(cat {}): {} of {} id(s) are in NO vanilla group and entry INSERTION is "
                              "unavailable ({}), so they have no string slot and will render the `?GoodsName?` / "
                              "`?GoodsInfo?` tag in game. ids: {}",
                              c, fresh.size(), entries.size(), reason, id_list(plan.new_ids));
            fresh.clear();
        }
    }
    if (fresh.empty() && redirects.empty()) {
        // With texts already held, the stage still succeeds: it names the current block as its own
        // result, which publish_staged takes as the sign that no swap is needed.
        if (held == 0) return std::nullopt;
        const std::uintptr_t block = current->block;
        return Staged{c, *base, std::move(*current), {}, {}, entries.size(), block, {}, held};
    }

    if (!fresh.empty()) {
        // The lists are moved into the result only on success, so after a failure the redirects
        // are still there for the second attempt below.
        if (auto checked = build_checked(c, *current, fresh, redirects)) {
            return Staged{c, *base, std::move(*current), std::move(fresh), std::move(redirects), entries.size(),
                          checked->block, std::move(checked->neighbours), held};
        }
        warn_insertion_disabled(c, fresh.size(), entries.size(), redirects.size());
        if (redirects.empty()) {
            if (held == 0) return std::nullopt;
            const std::uintptr_t block = current->block;
            return Staged{c, *base, std::move(*current), {}, {}, entries.size(), block, {}, held};
        }
    }

    // Redirects alone: the group records stay as they are, and only table entries and strings
    // differ.
    auto checked = build_checked(c, *current, {}, redirects);
    if (!checked) return std::nullopt;
    return Staged{c, *base, std::move(*current), {}, std::move(redirects), entries.size(), checked->block,
                  std::move(checked->neighbours), held};
}

// A staged block is a copy of the category as it was when staged. If another swap has happened
// since, publishing would silently undo that one. extend_publish does not test this itself, so a
// caller that lets time pass between the two steps should ask here first.
bool staged_current(const Staged& staged) {
    return follow_chain(staged.module_base, staged.category).block == staged.current.block;
}

namespace {

std::optional<Published> publish_staged(const Staged& staged) {
    const std::uint32_t c = staged.category;
    // Nothing was built: the block in place holds every text.
    if (staged.block == staged.current.block) return Published{0, staged.block};
    const Checked checked{staged.block, staged.neighbours};
    if (!staged.inserted.empty()) {
        // Asks for the read-back, because this block has new records sorted among the existing
        // ones.
        if (auto done = publish_checked(staged.module_base, c, staged.current, staged.inserted, staged.overrides, true,
                                        checked)) {
            ks_base::log::info(kTarget,
                              "FMG extend-swap(cat {}): swapped (+{} redirected, +{} NEW entries created for ids in no "
                              "vanilla group; read-back through the game's own lookup OK)",
                              c, staged.overrides.size(), staged.inserted.size());
            return done;
        }
        // By now the old block is back in place or was never replaced, so the redirects can start
        // again from the same snapshot.
        warn_insertion_disabled(c, staged.inserted.size(), staged.asked, staged.overrides.size());
        if (staged.overrides.empty()) return std::nullopt;
        // Once a session: the redirects alone, built again on this frame.
        RebuildRequest request{&staged.current, {}, staged.overrides, false};
        // The staged block contains the failed records and cannot be reused, so another one is
        // built without them.
        auto done = rebuild_category(staged.module_base, c, request);
        if (done) ks_base::log::info(kTarget, "FMG extend-swap(cat {}): swapped (+{} overrides)", c, done->written);
        return done;
    }
    auto done = publish_checked(staged.module_base, c, staged.current, {}, staged.overrides, false, checked);
    if (done) ks_base::log::info(kTarget, "FMG extend-swap(cat {}): swapped (+{} overrides)", c, done->written);
    return done;
}

}  // namespace

// Adds the texts that were already in place, so written counts ids that read as asked and not just
// those changed. With 6 held and 4 redirected it becomes 10; with all 10 held, publish_staged
// reports 0 and the sum is again 10.
std::optional<Published> extend_publish(const Staged& staged) {
    auto done = publish_staged(staged);
    if (done) done->written += staged.held;
    return done;
}

// Stage and publish back to back on the calling thread, for callers with no need to separate the
// two steps.
std::optional<Published> extend_swap(std::uint32_t c, std::span<const FmgEntry> entries) {
    const auto staged = extend_stage(c, entries);
    if (!staged) return std::nullopt;
    return extend_publish(*staged);
}

namespace test_support {
// Clears the flags alone. Blocks that were swapped in stay in the game's table, and the next call
// validates the repository afresh.
void reset_process_state() {
    g_validation.store(0);
    g_goods_name_latch.store(false);
    g_insertion_latch.store(false);
    g_census_bits.store(0);
}
}  // namespace test_support

}  // namespace kestrune_tessary::fmg_inject
