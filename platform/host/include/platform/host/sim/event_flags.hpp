#pragma once
// The simulated `CSEventFlagMan`: the manager record with the shared flag bitmap (125-byte blocks
// end to end) at 0x28 and the head node of its block-descriptor tree at 0x38. The tree is the host
// runtime's ordered tree: a head node that is also the sentinel (its byte at 0x19 is 1, its field
// at 0x08 the root), nodes with left/parent/right at 0x00/0x08/0x10, the block id at 0x20, the
// storage kind at 0x28 and the index or the block's own storage at 0x30.

#include <cstdint>
#include <map>
#include <vector>

#include "platform/host/sim/sim_host.hpp"

namespace platform::host::sim {

enum class BlockStorage : std::uint32_t {
    Shared = 1,    // in the shared bitmap, by index
    Own = 2,       // a bitmap of its own
    Unusable = 7,  // a kind the client cannot read
};

struct FlagBlock {
    std::uint32_t id;
    BlockStorage storage = BlockStorage::Shared;
};

class EventFlagMan {
public:
    static constexpr std::size_t kBlockBytes = 125;

    // Builds the manager with these blocks and registers it as "CSEventFlagMan".
    EventFlagMan(SimHost& host, std::vector<FlagBlock> blocks);
    ~EventFlagMan();
    EventFlagMan(const EventFlagMan&) = delete;
    EventFlagMan& operator=(const EventFlagMan&) = delete;

    std::uintptr_t instance() const { return instance_; }
    // The 125 bytes of a block, or 0 when the block is not readable (missing or unusable).
    std::uintptr_t block_bytes(std::uint32_t block) const;
    // The host's own view of a flag; false for a flag in no readable block.
    bool get(std::uint32_t flag) const;
    // Sets a flag as the game would; a flag in no readable block is ignored.
    void set(std::uint32_t flag, bool value);

    // The game loads a block it did not hold before (as when the player first enters its map): a
    // block of its own storage, all flags clear, linked into the tree. A block already held stays.
    void add_block(std::uint32_t id);

    // The bytes of every readable block, as a character's save keeps them.
    using Snapshot = std::map<std::uint32_t, std::vector<std::uint8_t>>;
    Snapshot snapshot() const;
    // Loads a character's flags: the snapshot's blocks, every other readable block cleared.
    void restore(const Snapshot& blocks);

    // The manager disappears from the host's reflection / is back (as while a save loads).
    void unregister();
    void register_again();

private:
    void link_tree();
    std::uintptr_t build_tree(const std::vector<std::uint32_t>& sorted, std::size_t lo, std::size_t hi,
                              std::uintptr_t parent);

    SimHost& host_;
    std::uintptr_t instance_ = 0;
    std::uintptr_t head_ = 0;
    std::uintptr_t bitmap_ = 0;
    std::map<std::uint32_t, FlagBlock> blocks_;
    std::map<std::uint32_t, std::uintptr_t> storage_;  // readable blocks' bytes
    std::map<std::uint32_t, std::uintptr_t> nodes_;
    std::vector<std::uintptr_t> owned_;
};

}  // namespace platform::host::sim
