/*
 * Turns a buffered message body into a NetworkPrint by two attempts. The first takes the kind from
 * an object's "type" member or a list's first element, then hands the remaining members to the
 * record reader for that kind. If this fails for whatever reason, its error is dropped and an
 * object body is read again as Unknown, which needs "data" alone; a list gets no second attempt.
 * One number ties the parts together: a kind's place in the name table, its case in the switch and
 * its index in the variant have to agree.
 */
#include "tessary_rs/protocol/print.hpp"

#include "protocol/record_rule.hpp"

#include <array>

namespace tessary_rs::protocol {
namespace {

using detail::field;
using P = NetworkPrint;

// The order matters: select_kind returns a position in this array, read_kind_fields switches on
// it, and network_print_kind_name indexes the array by the variant's active alternative. A name
// inserted in the middle shifts all three.
constexpr std::array<std::string_view, 16> kind_names = {
    "ItemSend", "ItemCheat", "Hint", "Join", "Part", "Chat", "ServerChat", "Tutorial",
    "TagsChanged", "CommandResult", "AdminCommandResult", "Goal", "Release", "Collect", "Countdown", "Unknown",
};
// Leaves out the last name, so a body whose type is "Unknown" selects no kind and reaches the
// fallback like an unfamiliar one.
constexpr std::size_t typed_kinds = 15;

// Its text never reaches a caller, since read_network_print discards every error of the typed
// attempt.
ReadError no_fit() { return ReadError("no fit"); }

// The kind named by a "type" value: one of the fifteen names, or an unsigned integer 0 to 14.
std::optional<std::size_t> select_kind(const BufferedValue& type) {
    if (auto* s = type.get_if<std::string>()) {
        for (std::size_t i = 0; i < typed_kinds; ++i) {
            if (kind_names[i] == *s) return i;
        }
        // The match is exact, so "join" selects nothing, and neither does the string "3", although
        // the number 3 selects Join.
        return std::nullopt;
    }
    // The bound keeps 15 and above away from the switch, whose default would read them as
    // Countdown.
    if (auto* n = type.get_if<std::uint64_t>(); n && *n < typed_kinds) return static_cast<std::size_t>(*n);
    return std::nullopt;
}

template <class K>
Read<NetworkPrint> wrap(Read<K>&& r) {
    // The error is moved into a new result because Read<K> and Read<NetworkPrint> are different
    // types.
    if (!r) return std::unexpected(std::move(r.error()));
    return NetworkPrint{std::move(*r)};
}

// The kinds that share a shape, each with its own field table.
template <class K>
Read<NetworkPrint> team_slot(BufferedValue&& v, std::string_view name) {
    // The order of the fields is also the array form: [4, data, 1, 2] reaches this table as [data,
    // 1, 2], giving team 1 and slot 2. With no presence stated, each field is required.
    return wrap(detail::read_record<K>(std::move(v), name, field("data", &K::data, read_network_text_list),
                                       field("team", &K::team, read_u32), field("slot", &K::slot, read_u32)));
}
template <class K>
Read<NetworkPrint> team_slot_tags(BufferedValue&& v, std::string_view name) {
    return wrap(detail::read_record<K>(std::move(v), name, field("data", &K::data, read_network_text_list),
                                       field("team", &K::team, read_u32), field("slot", &K::slot, read_u32),
                                       field("tags", &K::tags, read_string_list)));
}
template <class K>
Read<NetworkPrint> data_only(BufferedValue&& v, std::string_view name) {
    return wrap(detail::read_record<K>(std::move(v), name, field("data", &K::data, read_network_text_list)));
}

Read<NetworkPrint> read_kind_fields(std::size_t kind, BufferedValue&& v) {
    std::string_view name = kind_names[kind];
    switch (kind) {
        case 0:
            return wrap(detail::read_record<P::ItemSend>(std::move(v), name,
                                                         field("data", &P::ItemSend::data, read_network_text_list),
                                                         field("receiving", &P::ItemSend::receiving, read_u32),
                                                         field("item", &P::ItemSend::item, read_network_item)));
        case 1:
            return wrap(detail::read_record<P::ItemCheat>(std::move(v), name,
                                                          field("data", &P::ItemCheat::data, read_network_text_list),
                                                          field("receiving", &P::ItemCheat::receiving, read_u32),
                                                          field("item", &P::ItemCheat::item, read_network_item),
                                                          field("team", &P::ItemCheat::team, read_u32)));
        case 2:
            return wrap(detail::read_record<P::Hint>(std::move(v), name,
                                                     field("data", &P::Hint::data, read_network_text_list),
                                                     field("receiving", &P::Hint::receiving, read_u32),
                                                     field("item", &P::Hint::item, read_network_item),
                                                     field("found", &P::Hint::found, read_bool)));
        case 3: return team_slot_tags<P::Join>(std::move(v), name);
        case 4: return team_slot<P::Part>(std::move(v), name);
        case 5:
            return wrap(detail::read_record<P::Chat>(std::move(v), name,
                                                     field("data", &P::Chat::data, read_network_text_list),
                                                     field("team", &P::Chat::team, read_u32),
                                                     field("slot", &P::Chat::slot, read_u32),
                                                     field("message", &P::Chat::message, read_string)));
        case 6:
            return wrap(detail::read_record<P::ServerChat>(std::move(v), name,
                                                           field("data", &P::ServerChat::data, read_network_text_list),
                                                           field("message", &P::ServerChat::message, read_string)));
        case 7: return data_only<P::Tutorial>(std::move(v), name);
        case 8: return team_slot_tags<P::TagsChanged>(std::move(v), name);
        case 9: return data_only<P::CommandResult>(std::move(v), name);
        case 10: return data_only<P::AdminCommandResult>(std::move(v), name);
        case 11: return team_slot<P::Goal>(std::move(v), name);
        case 12: return team_slot<P::Release>(std::move(v), name);
        case 13: return team_slot<P::Collect>(std::move(v), name);
        // Kind 14 lands here; select_kind returns nothing higher.
        default:
            return wrap(detail::read_record<P::Countdown>(std::move(v), name,
                                                          field("data", &P::Countdown::data, read_network_text_list),
                                                          field("countdown", &P::Countdown::countdown, read_u64)));
    }
}

// The typed attempt on its own copy of the body, so the fallback reads the body untouched.
Read<NetworkPrint> read_typed(const BufferedValue& body) {
    if (auto* obj = body.get_if<BufferedObject>()) {
        const BufferedValue* type = nullptr;
        BufferedObject rest;
        rest.reserve(obj->size());
        for (const auto& member : *obj) {
            if (member.first == "type") {
                // Even two equal types end the typed attempt. The fallback can still succeed,
                // because "type" is an unknown key to its table and is passed over.
                if (type) return std::unexpected(no_fit());
                type = &member.second;
            } else {
                // Copied rather than moved, as the fallback may still need the body. Repeated keys
                // are kept, so that read_record sees and refuses them.
                rest.push_back(member);
            }
        }
        if (!type) return std::unexpected(no_fit());
        auto kind = select_kind(*type);
        if (!kind) return std::unexpected(no_fit());
        return read_kind_fields(*kind, BufferedValue(std::move(rest)));
    }
    if (auto* list = body.get_if<BufferedList>()) {
        if (list->empty()) return std::unexpected(no_fit());
        auto kind = select_kind(list->front());
        if (!kind) return std::unexpected(no_fit());
        // A list holding only the kind, such as [7], leaves an empty list here, which then fails
        // at the missing "data".
        return read_kind_fields(*kind, BufferedValue(BufferedList(list->begin() + 1, list->end())));
    }
    return std::unexpected(no_fit());
}

}  // namespace

// Compiles only while every alternative of the variant has a `data` member of this type; the
// reference points into this print and lasts no longer than the alternative it holds.
const NetworkPrint::Data& NetworkPrint::data() const {
    return std::visit([](const auto& k) -> const Data& { return k.data; }, kind);
}

std::string_view network_print_kind_name(const NetworkPrint& print) { return kind_names[print.kind.index()]; }

Read<NetworkPrint> read_network_print(BufferedValue&& body) {
    // A Part object without "slot" fails here and comes back as Unknown if its "data" can be read,
    // so a malformed known kind is not reported as an error.
    if (auto typed = read_typed(body)) return typed;
    // The untyped fallback has no positional form.
    if (body.is_object()) {
        auto unknown = detail::read_record<P::Unknown>(std::move(body), "Unknown",
                                                       field("data", &P::Unknown::data, read_network_text_list));
        if (unknown) return NetworkPrint{std::move(*unknown)};
    }
    return std::unexpected(ReadError("data did not match any variant of untagged enum NetworkPrint"));
}

}  // namespace tessary_rs::protocol
