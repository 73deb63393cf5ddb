#pragma once
// The parts of a rich-text print: players, items, locations, entrances, coloured text and plain
// text. A part that fits none of the typed kinds degrades to plain text; only a part that is not
// even plain text fails.

#include "tessary_rs/protocol/buffered.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary_rs::protocol {

enum class TextColor : std::uint8_t {
    Bold, Underline,
    Black, Red, Green, Yellow, Blue, Magenta, Cyan, White,
    BlackBg, RedBg, GreenBg, YellowBg, BlueBg, MagentaBg, CyanBg, WhiteBg,
};

// "bold", "underline", "black", ..., "white_bg".
std::string_view text_color_name(TextColor color);
std::optional<TextColor> text_color_from_name(std::string_view name);

struct NetworkText {
    // `text`: the slot number, sent as a string of decimal digits.
    struct PlayerId { std::uint32_t text = 0; friend bool operator==(const PlayerId&, const PlayerId&) = default; };
    struct PlayerName { std::string text; friend bool operator==(const PlayerName&, const PlayerName&) = default; };
    // `text`: the item id, sent as a string of decimal digits.
    struct ItemId {
        std::int64_t text = 0;
        std::uint32_t player = 0;
        std::uint8_t flags = 0;
        friend bool operator==(const ItemId&, const ItemId&) = default;
    };
    // `text`: the location id, sent as a string of decimal digits.
    struct LocationId {
        std::int64_t text = 0;
        std::uint32_t player = 0;
        friend bool operator==(const LocationId&, const LocationId&) = default;
    };
    struct EntranceName { std::string text; friend bool operator==(const EntranceName&, const EntranceName&) = default; };
    struct Color {
        std::string text;
        TextColor color = TextColor::Bold;
        friend bool operator==(const Color&, const Color&) = default;
    };
    struct Text { std::string text; friend bool operator==(const Text&, const Text&) = default; };

    using Kind = std::variant<PlayerId, PlayerName, ItemId, LocationId, EntranceName, Color, Text>;
    Kind kind;

    friend bool operator==(const NetworkText&, const NetworkText&) = default;
};

// One part; the only failure is "data did not match any variant of untagged enum NetworkText".
Read<NetworkText> read_network_text(BufferedValue&& v);
// A list of parts; the first part that fails fails the list.
Read<std::vector<NetworkText>> read_network_text_list(BufferedValue&& v);

}  // namespace tessary_rs::protocol
