/*
 * Serializes client messages as JSON onto the end of a caller's string. write_client_message
 * visits the variant, and Writer has an overload per message type that opens a tagged record, adds
 * the members in a fixed order and closes it. The kind names sit in one table ordered like the
 * variant, read by index in client_message_kind and at compile time through kind_of. Nested values
 * go into the same string as the enclosing record, so each must be complete before the next member
 * is begun.
 */
#include "tessary_rs/protocol/client_message.hpp"

#include "tessary_rs/protocol/writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

namespace tessary_rs::protocol {
namespace {

// The order must match the alternatives of ClientMessage, because a message's variant index
// selects its name.
constexpr std::string_view kind_names[] = {
    "Connect", "ConnectUpdate", "Sync", "LocationChecks", "LocationScouts", "CreateHints", "UpdateHint",
    "StatusUpdate", "Say", "GetDataPackage", "Bounce", "Get", "Set", "SetNotify",
};
// This compares only the number of names. Two swapped names would pass and give messages the wrong
// tag.
static_assert(std::size(kind_names) == std::variant_size_v<ClientMessage>);

// Left undefined on purpose of use with std::variant alone: any other type as V fails to compile.
template <class T, class V>
struct IndexOf;
template <class T, class... Ts>
struct IndexOf<T, std::variant<Ts...>> {
    // Counts the alternatives in front of T. For T = B in variant<A, B, C>, A raises i to 1, B
    // sets found, and i stays at 1 from then on. A type not in the variant ends with i equal to
    // the number of alternatives, and kind_of then reads past the table, which a constant
    // expression rejects at compile time.
    static constexpr std::size_t value = [] {
        std::size_t i = 0;
        bool found = false;
        ((found = found || std::is_same_v<T, Ts>, i += found ? 0 : 1), ...);
        return i;
    }();
};

template <class T>
constexpr std::string_view kind_of = kind_names[IndexOf<T, ClientMessage>::value];

void write_version(RecordWriter& w, const NetworkVersion& v) {
    w.key("version");
    // The inner record writes to the same string as w, so it has to be ended before w gets another
    // member.
    RecordWriter inner = begin_record(w.out());
    write_u64_field(inner, "major", v.major);
    write_u64_field(inner, "minor", v.minor);
    write_u64_field(inner, "build", v.build);
    write_string_field(inner, "class", v.class_name);
    end_record(inner);
}

// Writes one operation as an object with the operation's name first, followed by its value if the
// form has one.
void write_operation(std::string& out, const DataStorageOperation& op) {
    using Op = DataStorageOperation;
    RecordWriter w = begin_record(out);
    auto name = [&](std::string_view n) { write_string_field(w, "operation", n); };
    std::visit(
        [&](const auto& form) {
            using F = std::decay_t<decltype(form)>;
            // Only the branch for the visited form is compiled, so value can have a different type
            // in each form or not exist. Several forms share a name, such as AddNumber and AddList
            // with "add" or PopIndex and PopKey with "pop", and differ only in the JSON type of
            // the value. A new form needs a branch here, as the chain has no final else to catch
            // it.
            if constexpr (std::is_same_v<F, Op::Replace>) { name("replace"); write_value_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::Default>) { name("default"); }
            else if constexpr (std::is_same_v<F, Op::AddNumber>) { name("add"); write_f64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::AddList>) { name("add"); write_value_list_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::Mul>) { name("mul"); write_f64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::Pow>) { name("pow"); write_f64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::Mod>) { name("mod"); write_f64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::Floor>) { name("floor"); }
            else if constexpr (std::is_same_v<F, Op::Ceil>) { name("ceil"); }
            else if constexpr (std::is_same_v<F, Op::Max>) { name("max"); write_i64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::Min>) { name("min"); write_i64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::And>) { name("and"); write_i64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::Or>) { name("or"); write_i64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::Xor>) { name("xor"); write_i64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::LeftShift>) { name("left_shift"); write_u64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::RightShift>) { name("right_shift"); write_u64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::Remove>) { name("remove"); write_value_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::PopIndex>) { name("pop"); write_i64_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::PopKey>) { name("pop"); write_string_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::UpdateList>) { name("update"); write_value_list_field(w, "value", form.value); }
            else if constexpr (std::is_same_v<F, Op::UpdateMap>) {
                name("update");
                // The map is written by hand in its own iteration order, with a comma before each
                // entry but the first. Entries a = 1 and b = 2 give {"a":1,"b":2}, and an empty
                // map gives {}.
                w.key("value");
                std::string& o = w.out();
                o.push_back('{');
                bool first = true;
                for (const auto& kv : form.value) {
                    if (!first) o.push_back(',');
                    first = false;
                    write_string(o, std::string_view(kv.key().data(), kv.key().size()));
                    o.push_back(':');
                    write_json_value(o, kv.value());
                }
                o.push_back('}');
            }
        },
        op.form);
    end_record(w);
}

// Holds only a reference to the output and lives for the length of one visit, so the string must
// outlive it.
struct Writer {
    std::string& out;

    void operator()(const Connect& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<Connect>);
        write_opt_string_field(w, "password", m.password);
        write_opt_string_field(w, "game", m.game);
        write_string_field(w, "name", m.name);
        write_string_field(w, "uuid", m.uuid);
        write_version(w, m.version);
        // The cast turns the enum into its number, which is what goes into the message.
        write_u64_field(w, "items_handling", static_cast<std::uint8_t>(m.items_handling));
        write_text_set_field(w, "tags", m.tags);
        write_slot_data_field(w, m.slot_data);
        end_record(w);
    }
    void operator()(const ConnectUpdate& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<ConnectUpdate>);
        // An absent value is written as an explicit null and the member isn't dropped, unlike
        // games in GetDataPackage. The key is written first and null then goes directly into the
        // string. Tags below follow the same rule.
        if (m.items_handling) {
            write_u64_field(w, "items_handling", static_cast<std::uint8_t>(*m.items_handling));
        } else {
            w.key("items_handling");
            out += "null";
        }
        if (m.tags) {
            write_string_list_field(w, "tags", *m.tags);
        } else {
            w.key("tags");
            out += "null";
        }
        end_record(w);
    }
    void operator()(const Sync&) const {
        RecordWriter w = begin_tagged_record(out, kind_of<Sync>);
        end_record(w);
    }
    void operator()(const LocationChecks& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<LocationChecks>);
        write_locations_field(w, m.locations);
        end_record(w);
    }
    void operator()(const LocationScouts& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<LocationScouts>);
        write_locations_field(w, m.locations);
        w.key("create_as_hint");
        // Writes the number as a single character, so 2 becomes '2'. This holds only for values
        // from 0 to 9; a larger one would need write_u64_field.
        out.push_back(static_cast<char>('0' + static_cast<std::uint8_t>(m.create_as_hint)));
        end_record(w);
    }
    void operator()(const CreateHints& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<CreateHints>);
        write_locations_field(w, m.locations);
        write_u64_field(w, "player", m.player);
        write_u64_field(w, "status", m.status);
        end_record(w);
    }
    void operator()(const UpdateHint& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<UpdateHint>);
        write_u64_field(w, "player", m.player);
        write_i64_field(w, "location", m.location);
        write_u64_field(w, "status", m.status);
        end_record(w);
    }
    void operator()(const StatusUpdate& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<StatusUpdate>);
        write_u64_field(w, "status", static_cast<std::uint8_t>(m.status));
        end_record(w);
    }
    void operator()(const Say& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<Say>);
        write_string_field(w, "text", m.text);
        end_record(w);
    }
    void operator()(const GetDataPackage& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<GetDataPackage>);
        // Without a list the member is left out altogether, while a list that is present but empty
        // is still written.
        if (m.games) write_string_list_field(w, "games", *m.games);
        end_record(w);
    }
    // write_bounce opens its record with its own "Bounce" literal and not through kind_of, so a
    // changed name has to be changed in both places.
    void operator()(const Bounce& m) const { write_bounce(m, out); }
    void operator()(const Get& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<Get>);
        write_keys_field(w, m.keys);
        end_record(w);
    }
    void operator()(const Set& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<Set>);
        write_string_field(w, "key", m.key);
        write_value_field(w, "default", m.default_value);
        write_bool_field(w, "want_reply", m.want_reply);
        // The operations keep the order of the vector. write_operation closes its object before
        // returning, so the commas fall between whole objects, and no operations give [].
        w.key("operations");
        out.push_back('[');
        bool first = true;
        for (const auto& op : m.operations) {
            if (!first) out.push_back(',');
            first = false;
            write_operation(out, op);
        }
        out.push_back(']');
        end_record(w);
    }
    void operator()(const SetNotify& m) const {
        RecordWriter w = begin_tagged_record(out, kind_of<SetNotify>);
        write_keys_field(w, m.keys);
        end_record(w);
    }
};

}  // namespace

// Relies on the message holding an alternative; a variant left valueless by an exception has no
// index that fits the table.
std::string_view client_message_kind(const ClientMessage& message) { return kind_names[message.index()]; }

// Appends without clearing, so a caller that reuses a string must empty it first. No path here
// returns a WriteError; an exception such as a failed allocation passes through and can leave part
// of a message in out.
std::expected<void, WriteError> write_client_message(const ClientMessage& message, std::string& out) {
    std::visit(Writer{out}, message);
    return {};
}

}  // namespace tessary_rs::protocol
