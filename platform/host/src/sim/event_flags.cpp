/*
 * Builds an event flag manager in arena memory: a manager record, a bitmap shared by some blocks,
 * and a binary tree of nodes keyed by block id. The constructor lays out storage and nodes,
 * link_tree joins them, and only then is the manager registered under its singleton name. A flag
 * number divided by 1000 gives its block, and the remainder gives its bit. get and set work on the
 * same bytes the nodes refer to, so their changes show to a reader that walks the tree.
 * Allocations are noted in owned_, which the destructor uses to release them.
 */
#include "platform/host/sim/event_flags.hpp"

#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace {
constexpr std::size_t kManagerSize = 0x80;
constexpr std::size_t kFlagNodeSize = 0x38;
constexpr std::uint8_t kBlack = 1;
}  // namespace

EventFlagMan::EventFlagMan(SimHost& host, std::vector<FlagBlock> blocks) : host_(host) {
    // When an id occurs twice in the input, the later entry replaces the earlier one.
    for (const FlagBlock& b : blocks) blocks_[b.id] = b;

    // Shared blocks take bitmap indices in the reverse order of their ids, so that an index is
    // never the same number as a position in id order.
    std::vector<std::uint32_t> shared_ids;
    // Inserting at the front does the reversing: shared ids 10 and 20 become 20, 10, so block 20
    // gets index 0 and block 10 gets index 1.
    for (auto& [id, b] : blocks_) {
        if (b.storage == BlockStorage::Shared) shared_ids.insert(shared_ids.begin(), id);
    }
    // The extra block keeps the bitmap a real allocation even when no block is shared.
    bitmap_ = host_.arena().allocate(kBlockBytes * (shared_ids.size() + 1));
    owned_.push_back(bitmap_);
    std::map<std::uint32_t, std::uint32_t> shared_index;
    for (std::uint32_t i = 0; i < shared_ids.size(); ++i) {
        shared_index[shared_ids[i]] = i;
        storage_[shared_ids[i]] = bitmap_ + i * kBlockBytes;
    }

    instance_ = host_.arena().allocate(kManagerSize);
    head_ = host_.arena().allocate(kFlagNodeSize);
    owned_.push_back(instance_);
    owned_.push_back(head_);
    memory::write<std::uint64_t>(instance_ + 0x28, bitmap_);
    memory::write<std::uint64_t>(instance_ + 0x38, head_);
    // The head node doubles as the end marker. Its byte at 0x19 is 1, while build_tree writes 0
    // there in real nodes, which is how a walk knows it has run off the tree.
    memory::write<std::uint8_t>(head_ + 0x18, kBlack);
    memory::write<std::uint8_t>(head_ + 0x19, 1);

    std::vector<std::uint32_t> sorted;
    for (auto& [id, b] : blocks_) sorted.push_back(id);
    for (std::uint32_t id : sorted) {
        const std::uintptr_t node = host_.arena().allocate(kFlagNodeSize);
        owned_.push_back(node);
        nodes_[id] = node;
        const FlagBlock& b = blocks_[id];
        memory::write<std::uint32_t>(node + 0x20, id);
        // The storage kind at 0x28 decides how 0x30 is to be read: a 32-bit bitmap index for a
        // shared block, a 64-bit address for a block with its own bytes.
        memory::write<std::uint32_t>(node + 0x28, static_cast<std::uint32_t>(b.storage));
        if (b.storage == BlockStorage::Shared) {
            memory::write<std::uint32_t>(node + 0x30, shared_index[id]);
        } else if (b.storage == BlockStorage::Own) {
            const std::uintptr_t own = host_.arena().allocate(kBlockBytes);
            owned_.push_back(own);
            storage_[id] = own;
            memory::write<std::uint64_t>(node + 0x30, own);
        } else {
            // Whatever an unknown kind keeps there, it must never be taken for storage.
            memory::write<std::uint64_t>(node + 0x30, bitmap_);
        }
    }
    link_tree();
    // Comes after link_tree so that whoever finds the manager by name finds a finished tree.
    host_.set_singleton("CSEventFlagMan", instance_);
}

// Rebuilds all links from nodes_, whose iteration order must be ascending for build_tree to give a
// valid search tree. The head holds the root at 0x08, the lowest id at 0x00 and the highest at
// 0x10; with no nodes, all three point back to the head.
void EventFlagMan::link_tree() {
    std::vector<std::uint32_t> sorted;
    for (auto& [id, node] : nodes_) sorted.push_back(id);
    const std::uintptr_t root = sorted.empty() ? head_ : build_tree(sorted, 0, sorted.size(), head_);
    memory::write<std::uint64_t>(head_ + 0x08, root);
    memory::write<std::uint64_t>(head_ + 0x00, sorted.empty() ? head_ : nodes_[sorted.front()]);
    memory::write<std::uint64_t>(head_ + 0x10, sorted.empty() ? head_ : nodes_[sorted.back()]);
}

// A known id returns at once and keeps its flags. A new block gets its own bytes, since the shared
// bitmap was sized once in the constructor and has no index to hand out.
void EventFlagMan::add_block(std::uint32_t id) {
    if (blocks_.contains(id)) return;
    blocks_[id] = FlagBlock{id, BlockStorage::Own};
    const std::uintptr_t node = host_.arena().allocate(kFlagNodeSize);
    const std::uintptr_t own = host_.arena().allocate(kBlockBytes);
    owned_.push_back(node);
    owned_.push_back(own);
    for (std::size_t i = 0; i < kBlockBytes; ++i) memory::write<std::uint8_t>(own + i, 0);
    nodes_[id] = node;
    storage_[id] = own;
    memory::write<std::uint32_t>(node + 0x20, id);
    memory::write<std::uint32_t>(node + 0x28, static_cast<std::uint32_t>(BlockStorage::Own));
    memory::write<std::uint64_t>(node + 0x30, own);
    // The middle id can shift, so old nodes are relinked too: adding 4 to blocks 1, 2, 3 moves the
    // root from 2 to 3. The head and the manager keep their addresses.
    link_tree();
}

EventFlagMan::Snapshot EventFlagMan::snapshot() const {
    Snapshot out;
    for (const auto& [id, bytes] : storage_) {
        auto* p = reinterpret_cast<const std::uint8_t*>(bytes);
        out.emplace(id, std::vector<std::uint8_t>(p, p + kBlockBytes));
    }
    return out;
}

// Driven by the blocks that exist now, not by the snapshot. A block added since the snapshot is
// cleared, a snapshot id without storage is ignored, and a short byte list is filled up with
// zeros.
void EventFlagMan::restore(const Snapshot& blocks) {
    for (const auto& [id, bytes] : storage_) {
        auto* p = reinterpret_cast<std::uint8_t*>(bytes);
        auto it = blocks.find(id);
        for (std::size_t i = 0; i < kBlockBytes; ++i) {
            p[i] = (it != blocks.end() && i < it->second.size()) ? it->second[i] : 0;
        }
    }
}

EventFlagMan::~EventFlagMan() {
    // The name goes first, so that it doesn't lead to released memory.
    host_.remove_singleton("CSEventFlagMan");
    for (std::uintptr_t p : owned_) host_.arena().release(p);
}

// A balanced tree over sorted[lo, hi): the middle id is the subtree's root; empty children are
// the head node, as in the host runtime's tree.
std::uintptr_t EventFlagMan::build_tree(const std::vector<std::uint32_t>& sorted, std::size_t lo, std::size_t hi,
                                        std::uintptr_t parent) {
    if (lo >= hi) return head_;
    // For ids 10, 20, 30, 40, 50 the middle index is 2, so 30 is the root. The left half [0, 2)
    // picks 20 with 10 below it, and the right half [3, 5) picks 50 with 40 below it.
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uintptr_t node = nodes_[sorted[mid]];
    memory::write<std::uint64_t>(node + 0x08, parent);
    memory::write<std::uint64_t>(node + 0x00, build_tree(sorted, lo, mid, node));
    memory::write<std::uint64_t>(node + 0x10, build_tree(sorted, mid + 1, hi, node));
    memory::write<std::uint8_t>(node + 0x18, kBlack);
    memory::write<std::uint8_t>(node + 0x19, 0);
    return node;
}

// Zero means no usable storage, either because the id is unknown or because its storage kind is
// neither shared nor own. get then reports false and set does nothing.
std::uintptr_t EventFlagMan::block_bytes(std::uint32_t block) const {
    auto it = storage_.find(block);
    return it == storage_.end() ? 0 : it->second;
}

bool EventFlagMan::get(std::uint32_t flag) const {
    const std::uintptr_t bytes = block_bytes(flag / 1000);
    if (bytes == 0) return false;
    const std::uint32_t bit = flag % 1000;
    // Bits count from the high end of each byte. Flag 71203 is block 71, bit 203: byte 25, bit 3,
    // mask 0x10.
    return (memory::read<std::uint8_t>(bytes + bit / 8) & (0x80u >> (bit % 8))) != 0;
}

void EventFlagMan::set(std::uint32_t flag, bool value) {
    const std::uintptr_t bytes = block_bytes(flag / 1000);
    if (bytes == 0) return;
    const std::uint32_t bit = flag % 1000;
    auto byte = memory::read<std::uint8_t>(bytes + bit / 8);
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    byte = value ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
    memory::write<std::uint8_t>(bytes + bit / 8, byte);
}

// Only the name goes away. The records stay allocated, so get and set keep working and
// register_again publishes the same address with the flags intact.
void EventFlagMan::unregister() { host_.remove_singleton("CSEventFlagMan"); }
void EventFlagMan::register_again() { host_.set_singleton("CSEventFlagMan", instance_); }

}  // namespace platform::host::sim
