#pragma once
// The small records that the framework's messages carry again and again, the two codes that
// ride in the protocol, and the value readers every message body reads its members with.
//
// Every reader takes a buffered value over and returns the typed result or a ReadError whose
// text names what was found and what was expected ("invalid type: null, expected a sequence").

#include "tessary_rs/interned_text.hpp"
#include "tessary_rs/protocol/buffered.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessary_rs::protocol {

struct NetworkVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::string class_name;  // the "class" member; never compared with anything

    friend bool operator==(const NetworkVersion&, const NetworkVersion&) = default;
};

struct NetworkPlayer {
    std::uint32_t team = 0;
    std::uint32_t slot = 0;
    std::string alias;
    InternedText name;

    friend bool operator==(const NetworkPlayer&, const NetworkPlayer&) = default;
};

struct NetworkItem {
    std::int64_t item = 0;
    std::int64_t location = 0;
    // A slot number; whose slot depends on the message that carries the item.
    std::uint32_t player = 0;
    std::uint8_t flags = 0;

    friend bool operator==(const NetworkItem&, const NetworkItem&) = default;
};

// The slot type code: exactly 0, 1 or 2. The codes have no names; the number is kept.
enum class SlotType : std::uint8_t {};
// A permission code: exactly 0, 1, 2, 6 or 7. The codes have no names; the number is kept.
enum class Permission : std::uint8_t {};

struct NetworkSlot {
    InternedText name;
    InternedText game;
    SlotType type{};
    std::vector<std::uint32_t> group_members;

    friend bool operator==(const NetworkSlot&, const NetworkSlot&) = default;
};

Read<NetworkVersion> read_network_version(BufferedValue&& v);
Read<NetworkPlayer> read_network_player(BufferedValue&& v);
Read<NetworkItem> read_network_item(BufferedValue&& v);
Read<NetworkSlot> read_network_slot(BufferedValue&& v);
Read<SlotType> read_slot_type(BufferedValue&& v);
Read<Permission> read_permission(BufferedValue&& v);

// Integers: a JSON integer within the kind's range; the kind words are "u8", "u16", "u32",
// "u64" and "i64".
Read<std::uint8_t> read_u8(BufferedValue&& v);
Read<std::uint16_t> read_u16(BufferedValue&& v);
Read<std::uint32_t> read_u32(BufferedValue&& v);
Read<std::uint64_t> read_u64(BufferedValue&& v);
Read<std::int64_t> read_i64(BufferedValue&& v);
// null gives none.
Read<std::optional<std::int64_t>> read_opt_i64(BufferedValue&& v);

Read<bool> read_bool(BufferedValue&& v);
Read<std::string> read_string(BufferedValue&& v);
Read<InternedText> read_interned(BufferedValue&& v);

Read<std::vector<std::string>> read_string_list(BufferedValue&& v);
Read<std::vector<std::int64_t>> read_i64_list(BufferedValue&& v);
Read<std::vector<std::uint32_t>> read_u32_list(BufferedValue&& v);
Read<std::vector<NetworkItem>> read_network_item_seq(BufferedValue&& v);
Read<std::vector<NetworkPlayer>> read_network_player_seq(BufferedValue&& v);
// Sets: repeated elements collapse into one member.
Read<std::set<InternedText>> read_interned_set(BufferedValue&& v);
Read<std::set<std::string>> read_string_set(BufferedValue&& v);
Read<std::set<std::uint32_t>> read_u32_set(BufferedValue&& v);

// Parses one whole JSON text (whitespace around the value allowed, nothing after it) into
// buffered form, nesting limited to 128 levels. Failures carry their position.
Read<BufferedValue> parse_buffered(std::string_view text);

}  // namespace tessary_rs::protocol
