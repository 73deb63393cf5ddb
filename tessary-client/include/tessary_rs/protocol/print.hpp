#pragma once
// Print messages: the plain "Print" and the rich-text "PrintJSON" with its fifteen typed kinds
// and the untyped fallback that keeps the text of any print the client cannot type.

#include "tessary_rs/protocol/buffered.hpp"
#include "tessary_rs/protocol/records.hpp"
#include "tessary_rs/protocol/rich_text.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tessary_rs::protocol {

struct PlainPrint {
    std::string text;
};

struct NetworkPrint {
    using Data = std::vector<NetworkText>;
    struct ItemSend { Data data; std::uint32_t receiving = 0; NetworkItem item; };
    struct ItemCheat { Data data; std::uint32_t receiving = 0; NetworkItem item; std::uint32_t team = 0; };
    struct Hint { Data data; std::uint32_t receiving = 0; NetworkItem item; bool found = false; };
    struct Join { Data data; std::uint32_t team = 0; std::uint32_t slot = 0; std::vector<std::string> tags; };
    struct Part { Data data; std::uint32_t team = 0; std::uint32_t slot = 0; };
    struct Chat { Data data; std::uint32_t team = 0; std::uint32_t slot = 0; std::string message; };
    struct ServerChat { Data data; std::string message; };
    struct Tutorial { Data data; };
    struct TagsChanged { Data data; std::uint32_t team = 0; std::uint32_t slot = 0; std::vector<std::string> tags; };
    struct CommandResult { Data data; };
    struct AdminCommandResult { Data data; };
    struct Goal { Data data; std::uint32_t team = 0; std::uint32_t slot = 0; };
    struct Release { Data data; std::uint32_t team = 0; std::uint32_t slot = 0; };
    struct Collect { Data data; std::uint32_t team = 0; std::uint32_t slot = 0; };
    struct Countdown { Data data; std::uint64_t countdown = 0; };
    struct Unknown { Data data; };

    // Numbered 0 to 15 in this order; the protocol client numbers print kinds by it.
    using Kind = std::variant<ItemSend, ItemCheat, Hint, Join, Part, Chat, ServerChat, Tutorial, TagsChanged,
                              CommandResult, AdminCommandResult, Goal, Release, Collect, Countdown, Unknown>;
    Kind kind;

    // The rich text of whichever kind this is.
    const Data& data() const;
};

// The "type" value of a kind ("ItemSend", ...); "Unknown" for the fallback.
std::string_view network_print_kind_name(const NetworkPrint& print);

Read<PlainPrint> read_plain_print(BufferedValue&& body);
// Typed reading first; on any failure the fallback; when that fails too, the only failure text
// is "data did not match any variant of untagged enum NetworkPrint".
Read<NetworkPrint> read_network_print(BufferedValue&& body);

}  // namespace tessary_rs::protocol
