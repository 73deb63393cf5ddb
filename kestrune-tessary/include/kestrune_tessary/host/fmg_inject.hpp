#pragma once
// The host's message tables (FMG blocks, one per message category, held by the message
// repository): reading a block into its index, building a new block from a vanilla one plus
// inserted and overriding entries, validating the repository once per session, the once-per-
// session naming of the synthetic check goods, and the per-category rewrite the shop features use.
//
// A new block is published by swapping the repository's pointer for its category; blocks are
// never released, so that a game thread still reading an older block never reads freed memory.
// The game's own lookup `SearchStringTable` is called only after its first bytes were compared
// with the expected ones.
//
// Everything here runs on the host's task thread.
//
// Log target: "kestrune_tessary::fmg_inject".

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_logic/host/fmg_groups.hpp"

namespace kestrune_tessary::fmg_inject {

using ks_logic::fmg_groups::GroupPair;
using ks_logic::fmg_groups::GroupTriple;

// The message categories the goods naming uses.
inline constexpr std::uint32_t kGoodsNameCategory = 10;
inline constexpr std::uint32_t kGoodsCaptionCategory = 24;
// The most UTF-16 units read from one string of a table.
inline constexpr std::size_t kReadCap = 4096;
// Mapped, zeroed bytes below every block the client builds.
inline constexpr std::size_t kGuardBytes = 4096;
// GoodsName ids every supported build has, with a plain text.
inline constexpr std::array<std::uint32_t, 8> kKnownGoodsNameIds{100, 101, 109, 110, 115, 150, 8000, 10100};

// One text to put into a block: its message id and its UTF-16 units (a trailing zero unit may be
// present; the builder writes its own terminator after the units).
struct FmgEntry {
    std::uint32_t id = 0;
    std::u16string units;
};

// The client's copy of a block's index.
struct ParsedFmg {
    std::uintptr_t block = 0;
    std::vector<GroupTriple> groups;     // block order
    std::vector<std::uint64_t> entries;  // the offset table, as many as the groups reach

    // The text of `id` as the block holds it (groups scanned in block order).
    std::optional<std::string> text_of(std::uint32_t id) const;
};

// None when a plausibility test fails. Never logs. `block` must be a plausible address.
std::optional<ParsedFmg> parse_fmg(std::uintptr_t block);

// The UTF-16 string at `address` as text, up to its terminator and at most 4096 units; none for an
// implausible address or an empty string.
std::optional<std::string> read_wide_string(std::uintptr_t address);

std::vector<GroupPair> group_ranges(std::span<const GroupTriple> groups);

enum class BuildError : std::uint8_t { InsertedNotAscending, GroupsNotOrdered, AllocationFailed };

// A new block from the vanilla block at `vanilla` (with its parsed groups and entries), the
// inserted entries (strictly ascending ids, none of them in a vanilla group) and the overriding
// entries (any order; an id in no vanilla group is dropped). One allocation with the guard below
// it, recorded with the crash handler; never released.
std::expected<std::uintptr_t, BuildError> build_block(std::uintptr_t vanilla, std::span<const GroupTriple> groups,
                                                      std::span<const std::uint64_t> entries,
                                                      std::span<const FmgEntry> inserted,
                                                      std::span<const FmgEntry> overrides);

// --- the repository and the goods naming ------------------------------------------------------

enum class ValidationState : std::uint8_t { NotValidated = 0, Validated = 1, Refused = 2 };
ValidationState validation_state();

// True once the repository was validated this session; tries again on every call while the game
// has not built it; false for the rest of the session once its GoodsName table was refused.
bool resolve_msg_repository(std::uintptr_t module_base);

// Write `block` into the category's slot of the validated repository.
bool swap_goods_name_table(std::uintptr_t module_base, std::uintptr_t block);
bool swap_category_table(std::uintptr_t module_base, std::uint32_t category, std::uintptr_t block);

// The per-frame GoodsName pass: names the synthetic check goods once per session, then captions.
void swap_goods_names();
// Whether the GoodsName pass is done for the session.
bool goods_names_latched();
// The caption pass (called by the GoodsName pass).
void swap_captions(std::span<const FmgEntry> captions);

// The address of `SearchStringTable` when its expected first bytes are there.
std::optional<std::uintptr_t> search_string_table_address();
std::string signature_mismatch_text(std::uintptr_t address);
std::string hex_prologue(std::span<const std::uint8_t> bytes);

// "{game}\nFor: {name} (slot {slot})\n{classification}".
std::string synthetic_caption_text(std::string_view game, std::string_view name, std::uint32_t slot,
                                   std::uint8_t classification);

// --- the per-category rewrite -----------------------------------------------------------------

struct Published {
    std::size_t written = 0;  // overrides + inserted entries + those the block held already
    std::uintptr_t block = 0;
    friend bool operator==(const Published&, const Published&) = default;
};

struct RebuildRequest {
    const ParsedFmg* current = nullptr;
    std::vector<FmgEntry> inserted;   // ascending by id
    std::vector<FmgEntry> overrides;
    bool insertion = false;           // read the inserted entries back through the game
};

// Gives the category's ids the texts of `entries`: ids with a vanilla entry are redirected, ids
// in no vanilla group get new entries while insertion is available (verified through the game's
// own lookup, reverted and latched off when it misreads). Later entries with an id already listed
// are ignored. Entries whose texts the category's block already holds are not written again: when
// it holds them all, nothing is built and the current block is the result (a pass run again at
// every world entry allocates nothing while the game shows its texts).
std::optional<Published> extend_swap(std::uint32_t category, std::span<const FmgEntry> entries);
std::optional<Published> rebuild_category(std::uintptr_t module_base, std::uint32_t category,
                                          const RebuildRequest& request);

// `extend_swap` in two halves, for a caller with several large categories to rewrite: the
// staging half does the expensive work (the new block built and checked against the block it was
// built from) and publishes nothing; the publishing half swaps the block in and reads inserted
// entries back through the game. Staging one category a frame and publishing them all on one
// later frame keeps every frame short and the game from reading one category rewritten and the
// next not yet.
struct Staged {
    std::uint32_t category = 0;
    std::uintptr_t module_base = 0;
    ParsedFmg current;                 // the block the new one was built from
    std::vector<FmgEntry> inserted;    // ascending by id; empty when insertion is off
    std::vector<FmgEntry> overrides;
    std::size_t asked = 0;             // the entries the caller gave
    std::uintptr_t block = 0;          // built and checked, not yet published; `current.block` when
                                       // the current block holds every entry already
    std::vector<std::uint32_t> neighbours;  // ids whose texts the read-back compares too
    std::size_t held = 0;              // entries the current block holds already
};
// None where `extend_swap` would publish nothing before its swap (repository not up, nothing
// to write, the build or its check failed); logs as `extend_swap` does up to its swap.
std::optional<Staged> extend_stage(std::uint32_t category, std::span<const FmgEntry> entries);
// Whether the category still holds the block `staged` was built from; a staged block built from
// a table swapped since must be staged again, or the swap would undo that rewrite.
bool staged_current(const Staged& staged);
// Publishes a staged block as `extend_swap` would have (a failed read-back reverts, latches
// insertion off and publishes the redirects alone).
std::optional<Published> extend_publish(const Staged& staged);

// Whether a failed insertion switched entry insertion off for the process.
bool insertion_latched();

namespace test_support {
// The process-wide latches and states back to their starting point.
void reset_process_state();
}  // namespace test_support

}  // namespace kestrune_tessary::fmg_inject
