#pragma once
// What a native crash report says about the client's own part in a fault: the item ids the
// current seed writes into the game's tables, when the risky game-memory writers last ran, and
// the memory blocks the message-table injector handed to the game. The writers run on hot paths
// (the per-frame task, the add-item hook), so every registry is a fixed-size static written
// without locks or allocation; the readers run inside a fault handler and append to a buffer
// the handler reserved beforehand.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace shared::crash_handler {

// Kind bits of a seed id.
inline constexpr std::uint32_t kEnemyDropRoll = 1;
inline constexpr std::uint32_t kShopGoods = 2;
inline constexpr std::uint32_t kMineMaterialRoll = 4;

class SeedIdTable {
public:
    static constexpr std::size_t kSlots = 8192;

    void reset();
    void register_id(std::uint32_t id, std::uint32_t kinds);
    // Writes every page of the table without changing what it holds, for a background thread: the
    // table starts as untouched zero pages, and the first registrations of a large seed would
    // otherwise each pay the fault of the page they land on.
    void warm();
    // The kind bits of `value` in the current generation, or nothing.
    std::optional<std::uint32_t> lookup(std::uint32_t value) const;
    std::uint64_t registered() const { return registered_.load(std::memory_order_relaxed); }
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    std::uint32_t generation() const { return generation_.load(std::memory_order_relaxed); }

    static std::size_t home_slot(std::uint32_t id);

private:
    std::atomic<std::uint32_t> generation_{1};
    std::array<std::atomic<std::uint64_t>, kSlots> slots_{};
    std::array<std::atomic<std::uint32_t>, kSlots> kinds_{};
    std::atomic<std::uint64_t> registered_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

class QuiescenceStamps {
public:
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};
    static constexpr std::uint64_t kTooLate = ~std::uint64_t{0} - 1;

    void world_edge(std::uint8_t phase, std::uint64_t now_ms);
    void scaling_sweep(std::uint32_t rungs_written, std::uint32_t to_unloaded, std::uint32_t recompute_failed,
                       std::uint64_t now_ms);
    void reconcile_apply(std::uint64_t now_ms);
    void add_item(bool entry, std::uint64_t now_ms);

    std::uint64_t add_item_entry_ms() const { return add_item_entry_ms_.load(std::memory_order_relaxed); }
    std::uint64_t add_item_exit_ms() const { return add_item_exit_ms_.load(std::memory_order_relaxed); }
    std::uint64_t rungs_written() const { return rungs_written_.load(std::memory_order_relaxed); }
    std::uint64_t rungs_unloaded() const { return rungs_unloaded_.load(std::memory_order_relaxed); }
    std::uint64_t recompute_failed() const { return recompute_failed_.load(std::memory_order_relaxed); }

    // Appends the quiescence line (nothing when no stamp was ever taken).
    void report(std::string& out, std::uint64_t now_ms) const;

private:
    std::atomic<std::uint8_t> world_edge_phase_{0};
    std::atomic<std::uint64_t> world_edge_ms_{kNever};
    std::atomic<std::uint64_t> scaling_sweep_ms_{kNever};
    std::atomic<std::uint64_t> reconcile_apply_ms_{kNever};
    std::atomic<std::uint64_t> add_item_entry_ms_{kNever};
    std::atomic<std::uint64_t> add_item_exit_ms_{kNever};
    std::atomic<std::uint64_t> rungs_written_{0};
    std::atomic<std::uint64_t> rungs_unloaded_{0};
    std::atomic<std::uint64_t> recompute_failed_{0};
};

class ForeignBlockRing {
public:
    static constexpr std::size_t kEntries = 256;

    void record(std::uint64_t address, std::uint64_t size);
    std::uint64_t count() const { return recorded_.load(std::memory_order_relaxed); }
    // Appends the foreign-block line for a fault target.
    void report(std::string& out, std::uint64_t target) const;

private:
    std::atomic<std::uint64_t> recorded_{0};
    std::array<std::atomic<std::uint64_t>, kEntries> addresses_{};
    std::array<std::atomic<std::uint64_t>, kEntries> sizes_{};
};

struct Registries {
    SeedIdTable seed_ids;
    QuiescenceStamps stamps;
    ForeignBlockRing foreign_blocks;
};

// The process's registries, filled by the writers below and read by the crash report.
Registries& registries();

// Milliseconds on the monotonic clock whose zero is the first reading in the process.
std::uint64_t quiescence_now_ms();

// Writers, for the rest of the client. None fails, blocks or allocates.
void reset_seed_ids();
void register_seed_id(std::uint32_t id, std::uint32_t kinds);
// SeedIdTable::warm on the seed-id table; safe beside the writers.
void warm_seed_ids();
void stamp_world_edge(std::uint8_t phase);
void stamp_scaling_sweep(std::uint32_t rungs_written, std::uint32_t to_unloaded, std::uint32_t recompute_failed);
void stamp_reconcile_apply();
void stamp_add_item(bool entry);
void record_foreign_block(std::uint64_t address, std::uint64_t size);
std::uint64_t foreign_block_count();

// The report's lines; each appends to `out` and ends its lines with a line feed.
void format_seed_id_kinds(std::string& out, std::uint32_t kinds);
// False (and nothing appended) when the value has nothing to say.
bool report_seed_ids(std::string& out, const SeedIdTable& table, std::string_view label, std::uint32_t value);
void report_fault_target(std::string& out, const SeedIdTable& table, std::uint64_t target);
void report_register_seed_ids(std::string& out, const SeedIdTable& table,
                              std::span<const std::pair<std::string_view, std::uint64_t>> registers);

}  // namespace shared::crash_handler
