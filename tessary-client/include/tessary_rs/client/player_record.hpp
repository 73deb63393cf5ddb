#pragma once
// One player of the room as the client knows it. Records are shared by counted reference among
// the client's player table, located items, rich-text parts and events, and never change in
// place: a new alias makes a new record, so an old log line keeps the name it was written with.

#include "tessary_rs/interned_text.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary_rs::client {

struct PlayerRecord;
using PlayerPtr = std::shared_ptr<const PlayerRecord>;

struct PlayerRecord {
    std::string alias;                 // what prints and displays show
    std::vector<PlayerPtr> group_members;
    InternedText name;
    InternedText game;
    std::uint32_t team = 0;
    std::uint32_t slot = 0;
};

// The key of the player table.
struct TeamSlot {
    std::uint32_t team = 0;
    std::uint32_t slot = 0;
    friend bool operator==(TeamSlot, TeamSlot) = default;
};

struct TeamSlotHash {
    std::size_t operator()(TeamSlot k) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{k.team} << 32) | k.slot);
    }
};

}  // namespace tessary_rs::client
