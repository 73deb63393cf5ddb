/*
 * Models adding items to the player's bag and reading the bag back. native_add_item works directly
 * on the entry list in host memory, either stacking onto an entry, refusing, or appending, and
 * leaves its verdict in a result word. InventoryView reads the same lists and that word. Adds and
 * list reads share one mutex, so a list is not copied halfway through an add.
 */
#include "platform/host/sim/inventory.hpp"

#include <mutex>

#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace {

namespace mem = platform::host::memory;

// The host serialises changes of the bag; pickups on a loading thread and grants on the task
// thread never interleave inside one add.
std::mutex& bag_mutex() {
    static std::mutex m;
    return m;
}

constexpr std::uint32_t kCategoryAccessory = 2;
constexpr std::uint32_t kCategoryGoods = 4;

// The top four bits hold the category: 0x40000123 shifted right by 28 gives 4, which is goods.
std::uint32_t category_of(std::uint32_t id) { return id >> 28; }

// The id sits at offset 4 of an entry and the quantity at offset 8. A null list gives an empty
// result whatever the count says.
std::vector<InventoryEntry> read_list(std::uintptr_t entries, std::uint32_t count) {
    std::vector<InventoryEntry> out;
    if (entries == 0) return out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uintptr_t e = entries + std::uintptr_t{i} * pgd::kEntrySize;
        out.push_back({mem::read<std::uint32_t>(e + 4), mem::read<std::uint32_t>(e + 8)});
    }
    return out;
}

std::uint32_t key_count(std::uintptr_t pgd_address) { return mem::read<std::uint32_t>(pgd_address + pgd::kKeyLength); }

}  // namespace

std::uint64_t native_add_item(std::uintptr_t inventory, std::uintptr_t record, std::uintptr_t result,
                              std::uint64_t /*extra*/) {
    std::lock_guard lock(bag_mutex());
    // The caller passes the address of the inventory object inside the player record, so its
    // offset is taken off to reach the fields of the record.
    const std::uintptr_t pgd_address = inventory - pgd::kInventoryObject;
    // Cleared first, so a refused add leaves 0. Stacking leaves 0 as well; only an appended entry
    // writes its id here.
    if (result != 0) mem::write<std::uint64_t>(result, 0);
    // Returns before any verdict, so the result word keeps what the previous add left there.
    if (mem::read<std::uint32_t>(record) == 0) return 0;
    const std::uint32_t id = mem::read<std::uint32_t>(record + 4);
    const std::uint32_t quantity = mem::read<std::uint32_t>(record + 8);

    const std::uintptr_t entries = mem::read_pointer(pgd_address + pgd::kNormalEntries);
    const std::uint32_t count = mem::read<std::uint32_t>(pgd_address + pgd::kNormalCount);
    const std::uint32_t capacity = mem::read<std::uint32_t>(pgd_address + pgd::kNormalCapacity);
    auto verdict = [&](AddResult r) {
        mem::write<std::uint32_t>(pgd_address + pgd::kAddResult, static_cast<std::uint32_t>(r));
        return r == AddResult::Success ? std::uint64_t{1} : std::uint64_t{0};
    };

    // Runs before the capacity check, so goods already held can grow in a full bag. A second
    // accessory with the same id is refused, while other categories fall through and get another
    // entry of their own.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uintptr_t e = entries + std::uintptr_t{i} * pgd::kEntrySize;
        if (mem::read<std::uint32_t>(e + 4) != id) continue;
        if (category_of(id) == kCategoryGoods) {
            mem::write<std::uint32_t>(e + 8, mem::read<std::uint32_t>(e + 8) + quantity);
            return verdict(AddResult::Success);
        }
        if (category_of(id) == kCategoryAccessory) return verdict(AddResult::UniqueItemDuplicate);
    }
    if (count >= capacity || entries == 0) return verdict(AddResult::InventoryFull);
    const std::uintptr_t e = entries + std::uintptr_t{count} * pgd::kEntrySize;
    // The first word combines the top bit with the entry's index: the fifth entry, at count 4,
    // gets 0x80000004.
    mem::write<std::uint32_t>(e + 0, 0x80000000u | count);
    mem::write<std::uint32_t>(e + 4, id);
    mem::write<std::uint32_t>(e + 8, quantity);
    // Raised only after the entry's three words are filled in.
    mem::write<std::uint32_t>(pgd_address + pgd::kNormalCount, count + 1);
    if (result != 0) mem::write<std::uint32_t>(result, id);
    return verdict(AddResult::Success);
}

std::vector<InventoryEntry> InventoryView::normal() const {
    std::lock_guard lock(bag_mutex());
    return read_list(mem::read_pointer(pgd_ + pgd::kNormalEntries), mem::read<std::uint32_t>(pgd_ + pgd::kNormalCount));
}

std::vector<InventoryEntry> InventoryView::key() const {
    std::lock_guard lock(bag_mutex());
    return read_list(mem::read_pointer(pgd_ + pgd::kKeyEntries), key_count(pgd_));
}

// Takes no lock itself: normal() and key() each lock the mutex, which isn't recursive, so holding
// it here would block forever. The two lists are read one after the other and an add may fall in
// between.
std::uint32_t InventoryView::held(std::uint32_t id) const {
    std::uint32_t total = 0;
    for (const auto& e : normal())
        if (e.id == id) total += e.quantity;
    for (const auto& e : key())
        if (e.id == id) total += e.quantity;
    return total;
}

std::uint32_t InventoryView::result_word() const { return mem::read<std::uint32_t>(pgd_ + pgd::kAddResult); }

}  // namespace platform::host::sim
