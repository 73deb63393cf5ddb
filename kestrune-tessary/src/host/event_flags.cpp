/*
 * Reads and writes single-bit event flags in the host's memory. A flag number splits into a block,
 * flag / 1000, and a bit within it, flag % 1000; find_block looks the block up in the host's tree
 * and mask_of picks the bit. For flag 71190 that is block 71, bit 190, byte 23, mask 0x02.
 * TickFlagReader does the same read but remembers the manager and the last block between calls.
 */
#include "kestrune_tessary/host/event_flags.hpp"

#include <atomic>

#include "kestrune_tessary/host/host_slots.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"

namespace kestrune_tessary::event_flags {

namespace {

namespace mem = platform::host::memory;

// 125 bytes hold 1000 bits, which matches the division by 1000 that splits a flag number.
constexpr std::uint32_t kBlockBytes = 125;
// A lower-bound search in a balanced tree of 32-bit keys never needs more steps; a longer walk
// means the tree is being rebuilt under us.
constexpr int kMaxTreeSteps = 128;

std::uintptr_t flag_manager() {
    auto found = platform::host::current().find_singleton("CSEventFlagMan");
    if (!found || !mem::plausible_pointer(*found)) return 0;
    return *found;
}

bool is_sentinel(std::uintptr_t node) { return mem::read<std::uint8_t>(node + 0x19) == 1; }

// The 125 bytes of `block`, or 0 when the block is missing or has no usable storage.
std::uintptr_t find_block(std::uintptr_t manager, std::uint32_t block) {
    const std::uintptr_t head = mem::follow(manager + 0x38);
    if (head == 0) return 0;
    std::uintptr_t node = mem::follow(head + 0x08);
    // A sentinel in the root's place means the tree is empty.
    if (node == 0 || is_sentinel(node)) return 0;
    std::uintptr_t candidate = 0;
    for (int steps = 1;; ++steps) {
        if (steps > kMaxTreeSteps) return 0;
        std::uintptr_t next;
        if (mem::read<std::uint32_t>(node + 0x20) < block) {
            next = mem::follow(node + 0x10);
        } else {
            // This key is not below the wanted one, so it is the best match so far, and the left
            // side may hold a smaller one that still fits. With keys 10, 20, 30 and 20 at the
            // root, a search for 25 goes right and ends with candidate 30.
            candidate = node;
            next = mem::follow(node + 0x00);
        }
        // A branch normally ends in a sentinel, so a zero link abandons the search instead of
        // settling for the candidate.
        if (next == 0) return 0;
        if (is_sentinel(next)) break;
        node = next;
    }
    // The search finds the first key not below the block, so equality must still be checked:
    // candidate 30 does not answer for 25.
    if (candidate == 0 || mem::read<std::uint32_t>(candidate + 0x20) != block) return 0;
    // Storage comes in two kinds: an index into the manager's shared array, where index 4 starts
    // 500 bytes in, or a pointer of the block's own.
    switch (mem::read<std::uint32_t>(candidate + 0x28)) {
        case 1: {
            const std::uintptr_t base = mem::follow(manager + 0x28);
            if (base == 0) return 0;
            return base + std::uintptr_t{mem::read<std::uint32_t>(candidate + 0x30)} * kBlockBytes;
        }
        case 2: return mem::follow(candidate + 0x30);
        default: return 0;
    }
}

// Bits count from the top of the byte: bit 0 is 0x80 and bit 7 is 0x01.
std::uint8_t mask_of(std::uint32_t bit) { return static_cast<std::uint8_t>(0x80u >> (bit & 7)); }

std::atomic<test_support::WriteHook> g_write_hook{nullptr};

}  // namespace

// Folds an unreadable flag into false; read_flag keeps the two apart.
bool get_flag(std::uint32_t flag) { return read_flag(flag).value_or(false); }

std::optional<bool> read_flag(std::uint32_t flag) {
    const std::uintptr_t manager = flag_manager();
    if (manager == 0) return std::nullopt;
    const std::uintptr_t bytes = find_block(manager, flag / 1000);
    if (bytes == 0) return std::nullopt;
    const std::uint32_t bit = flag % 1000;
    return (mem::read<std::uint8_t>(bytes + (bit >> 3)) & mask_of(bit)) != 0;
}

bool set_flag(std::uint32_t flag, bool value) {
    const auto refused = host_slots::get(host_slots::slots().flag_write_refused);
    // The refusal is asked first, so a refused flag changes no memory and reaches neither
    // callback.
    if (refused && refused(flag)) return false;
    const std::uintptr_t manager = flag_manager();
    if (manager == 0) return false;
    if (const std::uintptr_t bytes = find_block(manager, flag / 1000); bytes != 0) {
        const std::uint32_t bit = flag % 1000;
        const std::uintptr_t at = bytes + (bit >> 3);
        const auto byte = mem::read<std::uint8_t>(at);
        // Rewrites the whole byte to change one bit, keeping its seven neighbours: with mask 0x02,
        // 0x81 becomes 0x83 when set.
        mem::write<std::uint8_t>(at, value ? static_cast<std::uint8_t>(byte | mask_of(bit))
                                           : static_cast<std::uint8_t>(byte & ~mask_of(bit)));
    }
    if (const auto hook = g_write_hook.load(std::memory_order_acquire)) hook(flag, value);
    if (const auto written = host_slots::get(host_slots::slots().flag_written)) written(flag, value);
    return true;
}

bool get_flag_thunk(const void*, std::uint32_t flag) { return get_flag(flag); }

std::size_t count_set_flags(const std::unordered_set<std::uint32_t>& flags) {
    std::size_t set = 0;
    for (const auto flag : flags) set += get_flag(flag) ? 1 : 0;
    return set;
}

// The manager is looked up once, and a failed lookup is remembered as well. Flags 71190 and 71200
// share one tree search, while 72000 starts another. The kept addresses are not checked again, so
// an instance should not outlive the period in which the host's blocks stay put.
bool TickFlagReader::get(std::uint32_t flag) {
    if (!looked_up_) {
        manager_ = flag_manager();
        looked_up_ = true;
    }
    if (manager_ == 0) return false;
    const std::uint32_t block = flag / 1000;
    if (block_ != block) {
        bytes_ = find_block(manager_, block);
        block_ = block;
    }
    if (bytes_ == 0) return false;
    const std::uint32_t bit = flag % 1000;
    return (mem::read<std::uint8_t>(bytes_ + (bit >> 3)) & mask_of(bit)) != 0;
}

namespace test_support {
void set_write_hook(WriteHook hook) { g_write_hook.store(hook, std::memory_order_release); }
}  // namespace test_support

}  // namespace kestrune_tessary::event_flags
