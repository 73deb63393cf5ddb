/*
 * Keeps the facts a crash report needs about the running session: the item ids of the current
 * seed, the times of recent operations and the memory blocks handed to the game. Writers update
 * them during play through the free functions near the end, which forward to one process-wide
 * Registries object. Storage is fixed arrays of atomics, so recording takes no lock and allocates
 * nothing. The report functions later read the same state and append text to the caller's string,
 * using the clock that made the stamps.
 */
#include "shared/crash_registries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>

namespace shared::crash_handler {

namespace {

// Generation 2 with id 5 gives 0x0000000200000005. Since the generation is part of the key,
// raising it makes all older entries stop matching without clearing the table.
constexpr std::uint64_t key_of(std::uint32_t generation, std::uint32_t id) {
    return (std::uint64_t{generation} << 32) | id;
}

constexpr std::uint32_t high_half(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }

// The item category of a 32-bit value when its top nibble has exactly one bit and its row is set.
const char* band_name(std::uint32_t value) {
    if ((value & 0x0FFFFFFFu) == 0) return nullptr;
    switch (value >> 28) {
        case 0x1: return "protector";
        case 0x2: return "accessory";
        case 0x4: return "goods";
        case 0x8: return "gem/ash-of-war";
        default: return nullptr;
    }
}

template <class... A>
void append_formatted(std::string& out, fmt::format_string<A...> f, A&&... args) {
    fmt::format_to(std::back_inserter(out), f, std::forward<A>(args)...);
}

}  // namespace

// Multiplies modulo 2^32 and keeps the top 13 bits, a slot from 0 to 8191. Neighbouring ids land
// far apart: id 1 goes to slot 5062 and id 2 to slot 1933.
std::size_t SeedIdTable::home_slot(std::uint32_t id) {
    return static_cast<std::uint32_t>(id * 0x9E3779B1u) >> 19;
}

// Leaves the slots as they are; raising the generation turns them into free slots for register_id
// and misses for lookup.
void SeedIdTable::reset() {
    generation_.fetch_add(1, std::memory_order_relaxed);
    registered_.store(0, std::memory_order_relaxed);
    dropped_.store(0, std::memory_order_relaxed);
}

// Touches the pages of both arrays ahead of time, so that the first registrations do not have to
// wait for them.
void SeedIdTable::warm() {
    // An atomic OR of nothing writes the page yet leaves a concurrent registration intact.
    // Half a page apart, so that no page is passed over however the table is placed.
    constexpr std::size_t kPage = 2048;
    for (std::size_t i = 0; i < kSlots; i += kPage / sizeof(slots_[0])) slots_[i].fetch_or(0, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kSlots; i += kPage / sizeof(kinds_[0])) kinds_[i].fetch_or(0, std::memory_order_relaxed);
}

// Open addressing with linear probing from the home slot. Id 0 and an empty kind mask are refused.
// A repeated id merges its kinds, so kinds 1 and then 2 leave 3.
void SeedIdTable::register_id(std::uint32_t id, std::uint32_t kinds) {
    if (id == 0 || kinds == 0) return;
    const std::uint32_t generation = generation_.load(std::memory_order_relaxed);
    const std::uint64_t key = key_of(generation, id);
    std::size_t index = home_slot(id);
    for (std::size_t visited = 0; visited < kSlots; ++visited, index = (index + 1) % kSlots) {
        std::uint64_t seen = slots_[index].load(std::memory_order_acquire);
        if (seen == key) {
            kinds_[index].fetch_or(kinds, std::memory_order_relaxed);
            return;
        }
        // A slot whose key belongs to another generation is free to take, and this is how entries
        // from before a reset are reused.
        if (high_half(seen) != generation) {
            if (slots_[index].compare_exchange_strong(seen, key, std::memory_order_acq_rel)) {
                // A plain store rather than an OR, because the slot may still hold the kind bits
                // of an id from an earlier generation.
                kinds_[index].store(kinds, std::memory_order_relaxed);
                registered_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // Taken by another writer meanwhile; it may even be this id, but the next slot is the
            // rule, as a lost race is rare and at worst registers the id twice.
        }
    }
    // Reached after a full round without a match or a claimed slot. The count lets
    // report_fault_target warn that a miss may be false.
    dropped_.fetch_add(1, std::memory_order_relaxed);
}

// Follows the same probe order as register_id and returns the kind mask, or nothing on a miss.
std::optional<std::uint32_t> SeedIdTable::lookup(std::uint32_t value) const {
    const std::uint64_t key = key_of(generation_.load(std::memory_order_relaxed), value);
    std::size_t index = home_slot(value);
    for (std::size_t visited = 0; visited < kSlots; ++visited, index = (index + 1) % kSlots) {
        std::uint64_t seen = slots_[index].load(std::memory_order_acquire);
        if (seen == key) return kinds_[index].load(std::memory_order_relaxed);
        // A zero slot ends the search, whereas keys left from earlier generations are stepped
        // over.
        if (seen == 0) return std::nullopt;
    }
    return std::nullopt;
}

// Phase 0 is reported as "left" and any other value as "entered".
void QuiescenceStamps::world_edge(std::uint8_t phase, std::uint64_t now_ms) {
    world_edge_phase_.store(phase, std::memory_order_relaxed);
    world_edge_ms_.store(now_ms, std::memory_order_relaxed);
}

// The time is overwritten while the three counts add up over the session: sweeps of 3 and then 2
// rungs leave 5.
void QuiescenceStamps::scaling_sweep(std::uint32_t rungs_written, std::uint32_t to_unloaded,
                                     std::uint32_t recompute_failed, std::uint64_t now_ms) {
    scaling_sweep_ms_.store(now_ms, std::memory_order_relaxed);
    rungs_written_.fetch_add(rungs_written, std::memory_order_relaxed);
    rungs_unloaded_.fetch_add(to_unloaded, std::memory_order_relaxed);
    recompute_failed_.fetch_add(recompute_failed, std::memory_order_relaxed);
}

void QuiescenceStamps::reconcile_apply(std::uint64_t now_ms) {
    reconcile_apply_ms_.store(now_ms, std::memory_order_relaxed);
}

// Entry and exit have separate stamps, so an entry 5 ms ago beside an exit 900 ms ago points to a
// fault inside the call.
void QuiescenceStamps::add_item(bool entry, std::uint64_t now_ms) {
    (entry ? add_item_entry_ms_ : add_item_exit_ms_).store(now_ms, std::memory_order_relaxed);
}

// Writes nothing when no stamp was ever set; otherwise it writes one line, with "never" for the
// stamps still missing.
void QuiescenceStamps::report(std::string& out, std::uint64_t now_ms) const {
    const std::uint64_t stamps[5] = {
        world_edge_ms_.load(std::memory_order_relaxed),     scaling_sweep_ms_.load(std::memory_order_relaxed),
        reconcile_apply_ms_.load(std::memory_order_relaxed), add_item_entry_ms_.load(std::memory_order_relaxed),
        add_item_exit_ms_.load(std::memory_order_relaxed),
    };
    if (std::all_of(std::begin(stamps), std::end(stamps), [](std::uint64_t s) { return s == kNever; })) return;
    // Each age is rendered into its own small buffer: "never" or "{}ms ago".
    char ages[5][32];
    for (int i = 0; i < 5; ++i) {
        // format_to_n adds no terminator, so one byte of each buffer is held back for the zero
        // written at r.out.
        fmt::format_to_n_result<char*> r;
        if (stamps[i] == kNever) {
            r = fmt::format_to_n(ages[i], sizeof ages[i] - 1, "never");
        } else {
            // Another thread may stamp after now_ms was read. Such a stamp shows as 0 ms, since
            // the unsigned subtraction would otherwise wrap to a huge age.
            r = fmt::format_to_n(ages[i], sizeof ages[i] - 1, "{}ms ago", stamps[i] > now_ms ? 0 : now_ms - stamps[i]);
        }
        *r.out = '\0';
    }
    append_formatted(out,
           "quiescence: world edge {} {}; scaling sweep {}; reconcile apply {}; AddItem entry {}; AddItem exit {} "
           "[client#463]\n",
           world_edge_phase_.load(std::memory_order_relaxed) == 0 ? "left" : "entered", ages[0], ages[1], ages[2],
           ages[3], ages[4]);
}

// The counter hands out positions, so concurrent callers get different ones. Once kEntries blocks
// are recorded, each new one replaces the oldest.
void ForeignBlockRing::record(std::uint64_t address, std::uint64_t size) {
    const std::uint64_t n = recorded_.fetch_add(1, std::memory_order_relaxed);
    addresses_[n % kEntries].store(address, std::memory_order_relaxed);
    sizes_[n % kEntries].store(size, std::memory_order_relaxed);
}

// Looks for a recorded block that contains the target or starts just above it. The first match in
// slot order is reported and ends the search.
void ForeignBlockRing::report(std::string& out, std::uint64_t target) const {
    const std::uint64_t recorded = count();
    if (recorded == 0) {
        out += "foreign-blocks: none recorded this session (fmg_inject never allocated)\n";
        return;
    }
    const std::size_t examined = static_cast<std::size_t>(std::min<std::uint64_t>(recorded, kEntries));
    std::array<std::pair<std::uint64_t, std::uint64_t>, kEntries> copy;
    for (std::size_t i = 0; i < examined; ++i) {
        copy[i] = {addresses_[i].load(std::memory_order_relaxed), sizes_[i].load(std::memory_order_relaxed)};
    }
    for (std::size_t i = 0; i < examined; ++i) {
        const auto [address, size] = copy[i];
        // The counter rises before the address is stored, so a slot can be counted while it still
        // holds 0.
        if (address == 0) continue;
        // Catches reads just in front of a block. For a block at 0x1000, target 0xFF0 is a hit 16
        // bytes below and 0xFC0 is the furthest hit at 64.
        if (address > target && address - target <= 64) {
            append_formatted(out,
                   "foreign-blocks: HIT -- fault is {} byte(s) BELOW our block @ {:#x} (size {:#x}); this is the game "
                   "reading an allocator header under memory fmg_inject::valloc handed it. {} block(s) recorded.\n",
                   address - target, address, size, recorded);
            return;
        }
        // Comparing the distance with the size avoids computing address + size, which could
        // overflow. A block at 0x1000 of size 0x100 contains 0x10FF but not 0x1100.
        if (size != 0 && address <= target && target - address < size) {
            append_formatted(out,
                   "foreign-blocks: HIT -- fault is INSIDE our block @ {:#x} (size {:#x}), offset {:#x}; the block is "
                   "ours but the fault is not a header read. {} block(s) recorded.\n",
                   address, size, target - address, recorded);
            return;
        }
    }
    append_formatted(out,
           "foreign-blocks: miss -- {:#x} matches none of the {} block(s) in the ring ({} recorded this session); "
           "fmg_inject is NOT implicated by this fault.\n",
           target, examined, recorded);
}

Registries& registries() {
    // Constant-initialised: usable from the first instruction on, and never destroyed.
    static constinit Registries instance;
    return instance;
}

// Milliseconds since the first call in this process, not since some fixed date. The result is
// capped at kTooLate.
std::uint64_t quiescence_now_ms() {
    using namespace std::chrono;
    static const steady_clock::time_point origin = steady_clock::now();
    const auto now = steady_clock::now();
    if (now < origin) return 0;
    const auto ms = duration_cast<milliseconds>(now - origin).count();
    if (static_cast<std::uint64_t>(ms) >= QuiescenceStamps::kTooLate) return QuiescenceStamps::kTooLate;
    return static_cast<std::uint64_t>(ms);
}

void reset_seed_ids() { registries().seed_ids.reset(); }
void register_seed_id(std::uint32_t id, std::uint32_t kinds) { registries().seed_ids.register_id(id, kinds); }
void warm_seed_ids() { registries().seed_ids.warm(); }
// The stamp functions read the clock themselves, so callers cannot mix in times with another
// origin.
void stamp_world_edge(std::uint8_t phase) { registries().stamps.world_edge(phase, quiescence_now_ms()); }
void stamp_scaling_sweep(std::uint32_t rungs_written, std::uint32_t to_unloaded, std::uint32_t recompute_failed) {
    registries().stamps.scaling_sweep(rungs_written, to_unloaded, recompute_failed, quiescence_now_ms());
}
void stamp_reconcile_apply() { registries().stamps.reconcile_apply(quiescence_now_ms()); }
void stamp_add_item(bool entry) { registries().stamps.add_item(entry, quiescence_now_ms()); }
void record_foreign_block(std::uint64_t address, std::uint64_t size) {
    registries().foreign_blocks.record(address, size);
}
std::uint64_t foreign_block_count() { return registries().foreign_blocks.count(); }

// Joins the names of the set bits, so kinds 5 gives "enemyDropRoll + mineMaterialRoll". Bits above
// the low three are shown only when none of the low three is set.
void format_seed_id_kinds(std::string& out, std::uint32_t kinds) {
    static constexpr const char* kNames[3] = {"enemyDropRoll", "shop (shopPreviewGoods/shopInfiniteStock)",
                                              "mineMaterialRoll"};
    if ((kinds & 7u) == 0) {
        append_formatted(out, "unknown bits {:#x}", kinds);
        return;
    }
    bool first = true;
    for (unsigned bit = 0; bit < 3; ++bit) {
        if ((kinds & (1u << bit)) == 0) continue;
        if (!first) out += " + ";
        out += kNames[bit];
        first = false;
    }
}

// Returns true exactly when it wrote something, which callers use to choose a fallback line or to
// remember the value. For example, 0x40000BB8 is goods row 3000, and the text then depends on
// whether the table holds it. A value outside the bands is mentioned only if it was recorded.
bool report_seed_ids(std::string& out, const SeedIdTable& table, std::string_view label, std::uint32_t value) {
    if (value == 0) return false;
    const auto kinds = table.lookup(value);
    if (const char* band = band_name(value)) {
        const std::uint32_t row = value & 0x0FFFFFFFu;
        if (kinds) {
            append_formatted(out, "seed-ids: {} low half {:#010x} = {} FullID row {}; PRESENT in this seed's tables: ", label,
                   value, band, row);
            format_seed_id_kinds(out, *kinds);
            out += " -- an id OUR writers handle sitting inside a pointer-shaped value is the #351 shape\n";
        } else {
            append_formatted(out,
                   "seed-ids: {} low half {:#010x} = {} FullID row {}; not in any table this seed recorded (a band "
                   "match alone is NOT evidence -- 1/16 of all u32s are in a band)\n",
                   label, value, band, row);
        }
        return true;
    }
    if (!kinds) return false;
    append_formatted(out, "seed-ids: {} low half {:#010x} is not in a FullID band but MATCHES a recorded id: ", label, value);
    format_seed_id_kinds(out, *kinds);
    out += '\n';
    return true;
}

// Checks the low 32 bits of the address, where an item id would show up: target 0x7FF640000BB8 is
// looked up as 0x40000BB8. With nothing registered it writes one line saying so and stops.
void report_fault_target(std::string& out, const SeedIdTable& table, std::uint64_t target) {
    const auto value = static_cast<std::uint32_t>(target);
    const std::uint64_t registered = table.registered();
    if (registered == 0) {
        out += "seed-ids: no seed ids recorded this session (never connected, or the seed's enemyDropRoll/shop "
               "tables were all empty)\n";
        return;
    }
    if (!report_seed_ids(out, table, "fault target", value)) {
        append_formatted(out, "seed-ids: fault target low half {:#010x} is not id-shaped; {} id(s) registered\n", value,
               registered);
    }
    if (const std::uint64_t dropped = table.dropped(); dropped != 0) {
        append_formatted(out, "seed-ids: WARNING -- the registry FILLED and dropped {} id(s); a miss above can be a false miss\n",
               dropped);
    }
}

// Registers often hold the same value, so a low half that already produced text is not reported
// again under a second name. Values that produced nothing are not remembered.
void report_register_seed_ids(std::string& out, const SeedIdTable& table,
                              std::span<const std::pair<std::string_view, std::uint64_t>> registers) {
    std::array<std::uint32_t, 32> reported{};
    std::size_t n_reported = 0;
    for (const auto& [name, full] : registers) {
        const auto value = static_cast<std::uint32_t>(full);
        if (std::find(reported.begin(), reported.begin() + n_reported, value) != reported.begin() + n_reported) continue;
        char label[32];
        auto r = fmt::format_to_n(label, sizeof label, "register {}", name);
        // The label has no terminator, so its length comes from r.out. The size test keeps the
        // list of reported values within its 32 entries.
        if (report_seed_ids(out, table, std::string_view(label, r.out - label), value) && n_reported < reported.size()) {
            reported[n_reported++] = value;
        }
    }
}

}  // namespace shared::crash_handler
