/*
 * Builds message tables in memory and simulates the repository object through which a text is
 * found by category and id. build_message_table packs loose texts into one block: a header, groups
 * of consecutive ids, a table of string offsets, then the UTF-16 strings. The constructor wires
 * the repository to a table of block pointers, one per category, and registers both the instance
 * and the native search function with the host. load fills a category, while lookup goes through
 * the host's registered function and static slot instead of calling the member directly.
 */
#include "platform/host/sim/messages.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace {

namespace mem = platform::host::memory;

constexpr std::uintptr_t kHolder = 0x08;
constexpr std::uintptr_t kTableSets = 0x10;
constexpr std::uintptr_t kCategoryCount = 0x14;
// The repository's own bookkeeping the client never reads: here, the sim object behind it.
constexpr std::uintptr_t kSimObject = 0x18;
constexpr std::size_t kMessageRepositorySize = 0x40;

// Offsets inside a message block. The 16-byte group records start at kGroups and the offset table
// follows them, so its place varies with the group count and readers must find it through the
// pointer at kOffsetTable.
constexpr std::uintptr_t kGroupCount = 0x0C;
constexpr std::uintptr_t kOffsetTable = 0x18;
constexpr std::uintptr_t kGroups = 0x28;

using SearchFn = std::uint64_t (*)(std::uintptr_t, std::uint32_t, std::uint32_t, std::uint32_t);

}  // namespace

// Throws on a duplicate id before anything is allocated. An entry without text gets offset 0,
// while an empty text gets a real string holding just its terminator, so lookup can tell the two
// apart.
std::uintptr_t build_message_table(Arena& arena, std::vector<MessageText> texts) {
    // Both the duplicate check and the grouping compare neighbours only, so they depend on this
    // order.
    std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
        if (texts[i].id == texts[i + 1].id) throw std::invalid_argument("a message id appears twice");
    }
    // A run of consecutive ids; index is the offset-table position of its first id. Ids 10, 11, 12
    // and 20 become {0, 10, 12} and {3, 20, 20}.
    struct Group {
        std::uint32_t index, first, last;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // At the largest id, last + 1 wraps to 0; the final test keeps that from counting as a
        // neighbour.
        if (!groups.empty() && texts[i].id == groups.back().last + 1 && groups.back().last != 0xFFFFFFFFu) {
            groups.back().last = texts[i].id;
        } else {
            groups.push_back(Group{static_cast<std::uint32_t>(i), texts[i].id, texts[i].id});
        }
    }
    // One copy per distinct text.
    std::vector<std::u16string> strings;
    std::unordered_map<std::u16string, std::size_t> string_of;
    std::vector<std::optional<std::size_t>> entry_string;
    for (const auto& t : texts) {
        if (!t.text) {
            entry_string.push_back(std::nullopt);
            continue;
        }
        // strings.size() is the position this text will take if it is new. For a repeated text the
        // map keeps the earlier position, and the entry shares that string.
        auto [it, added] = string_of.try_emplace(*t.text, strings.size());
        if (added) strings.push_back(*t.text);
        entry_string.push_back(it->second);
    }

    // With 2 groups and 4 texts the offset table starts at 40 + 32 = 72 and the strings at 72 + 32
    // = 104. A first string of 3 characters takes 8 bytes, so the second starts at 112.
    const std::size_t table_at = kGroups + 16 * groups.size();
    std::size_t size = table_at + 8 * texts.size();
    std::vector<std::size_t> string_at;
    for (const auto& s : strings) {
        string_at.push_back(size);
        size += 2 * s.size() + 2;
    }
    const std::uintptr_t block = arena.allocate(size);
    // Header words the game keeps for itself.
    mem::write<std::uint32_t>(block + 0x00, 0x00020000);
    mem::write<std::uint32_t>(block + 0x04, static_cast<std::uint32_t>(size));
    mem::write<std::uint32_t>(block + 0x08, 0x00000001);
    mem::write<std::uint32_t>(block + kGroupCount, static_cast<std::uint32_t>(groups.size()));
    mem::write<std::uint32_t>(block + 0x10, static_cast<std::uint32_t>(texts.size()));
    mem::write<std::uint32_t>(block + 0x14, 0x000000FF);
    // This is an absolute address, unlike the table's entries, which are relative to the block.
    mem::write<std::uint64_t>(block + kOffsetTable, block + table_at);
    mem::write<std::uint64_t>(block + 0x20, 0x0000000000000000);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::uintptr_t r = block + kGroups + 16 * g;
        mem::write<std::uint32_t>(r + 0, groups[g].index);
        mem::write<std::uint32_t>(r + 4, groups[g].first);
        mem::write<std::uint32_t>(r + 8, groups[g].last);
    }
    for (std::size_t e = 0; e < texts.size(); ++e) {
        // Offset 0 is free to mean "no text" because the header sits there.
        const std::uint64_t offset = entry_string[e] ? string_at[*entry_string[e]] : 0;
        mem::write<std::uint64_t>(block + table_at + 8 * e, offset);
    }
    for (std::size_t s = 0; s < strings.size(); ++s) {
        auto* p = mem::mutable_bytes(block + string_at[s]);
        // Copies the characters alone. The two bytes reserved behind them must already be zero,
        // since lookup stops at a zero unit.
        std::memcpy(p, strings[s].data(), 2 * strings[s].size());
    }
    return block;
}

MessageRepository::MessageRepository(SimHost& host) : host_(host) {
    if (!host_.build()) throw std::logic_error("a message repository needs a mapped executable image");
    const auto& addresses = build_info(*host_.build()).addresses;
    repository_slot_ = addresses.msg_repository_slot;
    search_rva_ = addresses.search_string_table;

    auto& arena = host_.arena();
    instance_ = arena.allocate(kMessageRepositorySize);
    holder_ = arena.allocate(8 * kTableSets);
    table_ = arena.allocate(8 * kCategories);
    mem::write<std::uint64_t>(instance_ + kHolder, holder_);
    mem::write<std::uint32_t>(instance_ + kTableSets, kTableSets);
    mem::write<std::uint32_t>(instance_ + kCategoryCount, kCategories);
    // Lets the static search function find its way back to this object, which must therefore stay
    // at the same address until it is destroyed.
    mem::write<std::uint64_t>(instance_ + kSimObject, reinterpret_cast<std::uintptr_t>(this));
    // Set 0 receives the category table, and it is the set that search asks for.
    mem::write<std::uint64_t>(holder_, table_);

    host_.define_function(search_rva_, search_string_table_prologue(),
                          code_address(&MessageRepository::native_search_string_table));
    host_.set_static(repository_slot_, instance_);
}

// Withdraws the static slot first, then cuts the link to the object. A search that still holds the
// instance address then takes the group count from the block itself.
MessageRepository::~MessageRepository() {
    host_.set_static(repository_slot_, 0);
    // A hook or a late lookup must not reach a destroyed object through the repository.
    mem::write<std::uint64_t>(instance_ + kSimObject, 0);
}

std::uintptr_t MessageRepository::load(std::uint32_t category, std::vector<MessageText> texts) {
    if (category >= kCategories) throw std::out_of_range("no such message category");
    const std::uintptr_t block = build_message_table(host_.arena(), std::move(texts));
    {
        std::lock_guard l(mutex_);
        // Recorded before the block is put in the table, so a lookup that finds the new block does
        // not pair it with the previous load's count.
        loaded_group_counts_[category] = mem::read<std::uint32_t>(block + kGroupCount);
    }
    set_block(category, block);
    return block;
}

// Swaps the block without touching the count recorded by load. That difference is what the stale
// mode exposes.
void MessageRepository::set_block(std::uint32_t category, std::uintptr_t block) {
    if (category >= kCategories) throw std::out_of_range("no such message category");
    mem::write<std::uint64_t>(table_ + 8 * std::uintptr_t{category}, block);
}

std::uintptr_t MessageRepository::block(std::uint32_t category) const {
    if (category >= kCategories) return 0;
    return mem::read_pointer(table_ + 8 * std::uintptr_t{category});
}

void MessageRepository::set_stale_group_counts(bool on) {
    std::lock_guard l(mutex_);
    stale_counts_ = on;
}

// In stale mode the count from load caps the search. If load saw 3 groups and set_block installed
// a block with 5, ids in the last two are not found; with 2 groups the smaller current count wins,
// so the search stays within the records.
std::uint32_t MessageRepository::group_count_for_lookup(std::uint32_t category, std::uintptr_t block) const {
    const std::uint32_t current = mem::read<std::uint32_t>(block + kGroupCount);
    std::lock_guard l(mutex_);
    if (!stale_counts_) return current;
    auto it = loaded_group_counts_.find(category);
    return it == loaded_group_counts_.end() ? current : std::min(current, it->second);
}

// Works from raw addresses and returns the string's address, or 0 for a bad set or category, an
// empty category, an unknown id or an entry without text.
std::uint64_t MessageRepository::native_search_string_table(std::uintptr_t repository, std::uint32_t table_set,
                                                            std::uint32_t category, std::uint32_t id) {
    if (table_set >= mem::read<std::uint32_t>(repository + kTableSets)) return 0;
    if (category >= mem::read<std::uint32_t>(repository + kCategoryCount)) return 0;
    const std::uintptr_t holder = mem::read_pointer(repository + kHolder);
    const std::uintptr_t table = mem::read_pointer(holder + 8 * std::uintptr_t{table_set});
    const std::uintptr_t block = mem::read_pointer(table + 8 * std::uintptr_t{category});
    if (block == 0) return 0;
    std::uint32_t count = mem::read<std::uint32_t>(block + kGroupCount);
    if (auto* self = reinterpret_cast<const MessageRepository*>(mem::read_pointer(repository + kSimObject))) {
        count = self->group_count_for_lookup(category, block);
    }
    // Binary search over the group records: the game trusts them to be ordered and disjoint.
    std::int64_t lo = 0;
    // Signed on purpose: with no groups hi is -1 and the loop is skipped, and mid - 1 may also go
    // below zero.
    std::int64_t hi = static_cast<std::int64_t>(count) - 1;
    while (lo <= hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        const std::uintptr_t r = block + kGroups + 16 * static_cast<std::uintptr_t>(mid);
        const auto first = mem::read<std::uint32_t>(r + 4);
        const auto last = mem::read<std::uint32_t>(r + 8);
        if (id < first) {
            hi = mid - 1;
        } else if (id > last) {
            lo = mid + 1;
        } else {
            // For id 12 in group {0, 10, 12} the index is 0 + 2, the third entry of the offset
            // table.
            const std::uint64_t index = std::uint64_t{mem::read<std::uint32_t>(r)} + (id - first);
            const std::uintptr_t offsets = mem::read_pointer(block + kOffsetTable);
            const std::uint64_t offset = mem::read<std::uint64_t>(offsets + 8 * index);
            return offset == 0 ? 0 : block + offset;
        }
    }
    return 0;
}

std::uintptr_t MessageRepository::search(std::uint32_t category, std::uint32_t id) const {
    const std::uintptr_t fn = host_.function_slot(search_rva_);
    const std::uintptr_t repository = mem::read_pointer(host_.image_base() + repository_slot_);
    // The game asks only once its repository exists.
    if (fn == 0 || repository == 0) return 0;
    return as_function<SearchFn>(fn)(repository, 0, category, id);
}

// Returns nothing for an unknown id or an entry without text, and an empty string for a text that
// is present but empty.
std::optional<std::u16string> MessageRepository::lookup(std::uint32_t category, std::uint32_t id) const {
    const std::uintptr_t at = search(category, id);
    if (at == 0) return std::nullopt;
    std::u16string out;
    for (std::uintptr_t p = at;; p += 2) {
        const auto unit = mem::read<char16_t>(p);
        if (unit == 0) break;
        out.push_back(unit);
    }
    return out;
}

}  // namespace platform::host::sim
