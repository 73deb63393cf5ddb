#pragma once
// The simulated message repository: one message table (FMG block) per category, reached from the
// pinned repository slot, and the host's string lookup `SearchStringTable` at its pinned place,
// called through its hookable slot, so that an installed detour intercepts the game's own reads.
//
//   sim::MessageRepository messages(sim);
//   messages.load(10, {{100, u"Herb"}, {101, u"Bolus"}});
//   messages.lookup(10, 100);           // u"Herb", as the game would show it
//
// Records (offsets the client reads):
//   image + pinned repository slot: the repository.
//   repository: 0x08 table holder (one category table per table set), 0x10 u32 table-set count,
//     0x14 u32 category count.
//   table holder + 8 * set: the category table, one u64 FMG block pointer per category.
//   FMG block: 0x0C u32 group count, 0x18 u64 absolute address of the offset table, 16-byte group
//     records from 0x28 (u32 offset index, first id, last id, zero); the offset table holds one
//     u64 offset from the block start per entry (0: no string); strings are UTF-16LE ending in a
//     zero unit.
//
// The lookup binary-searches the group records by id, as the game does: a table whose groups are
// out of order misreads there even when a linear scan would find the text.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/sim/sim_host.hpp"

namespace platform::host::sim {

// One message of a table the sim lays out: its id and its text (nothing: the entry has no string).
struct MessageText {
    std::uint32_t id = 0;
    std::optional<std::u16string> text;
};

// Lays out a message table in the arena: one group per run of consecutive ids (the texts are
// sorted by id first), one offset-table entry per id, and one copy of each distinct text, shared
// by every entry that holds it. The header bytes the client does not interpret carry fixed
// values. Returns the block's start.
std::uintptr_t build_message_table(Arena& arena, std::vector<MessageText> texts);

class MessageRepository {
public:
    static constexpr std::uint32_t kCategories = 64;
    static constexpr std::uint32_t kTableSets = 1;

    // Builds the repository with every category empty, stores it in the pinned repository slot
    // and places `SearchStringTable` (its true first bytes, the sim's lookup as native code).
    explicit MessageRepository(SimHost& host);
    ~MessageRepository();
    MessageRepository(const MessageRepository&) = delete;
    MessageRepository& operator=(const MessageRepository&) = delete;

    std::uintptr_t instance() const { return instance_; }
    std::uintptr_t category_table() const { return table_; }

    // Lays out a table and makes it the category's block.
    std::uintptr_t load(std::uint32_t category, std::vector<MessageText> texts);
    void set_block(std::uint32_t category, std::uintptr_t block);
    // The category's block as the repository holds it now (a client swap included).
    std::uintptr_t block(std::uint32_t category) const;

    // The text the game shows for a message: `SearchStringTable` called through its hookable
    // slot, and the string it returns read up to its terminator. Nothing for a null result.
    std::optional<std::u16string> lookup(std::uint32_t category, std::uint32_t id) const;
    // The raw call: the address the function returns.
    std::uintptr_t search(std::uint32_t category, std::uint32_t id) const;

    // Fault switch: while on, the game's lookup keeps using the group count each category's block
    // had when the sim loaded it, as a game that cached the count would; records sorted into a
    // rebuilt table past that count are then not found.
    void set_stale_group_counts(bool on);

private:
    static std::uint64_t native_search_string_table(std::uintptr_t repository, std::uint32_t table_set,
                                                    std::uint32_t category, std::uint32_t id);
    std::uint32_t group_count_for_lookup(std::uint32_t category, std::uintptr_t block) const;

    SimHost& host_;
    std::uint64_t repository_slot_ = 0;
    std::uint64_t search_rva_ = 0;
    std::uintptr_t instance_ = 0;
    std::uintptr_t holder_ = 0;
    std::uintptr_t table_ = 0;

    mutable std::mutex mutex_;
    bool stale_counts_ = false;
    std::map<std::uint32_t, std::uint32_t> loaded_group_counts_;
};

}  // namespace platform::host::sim
