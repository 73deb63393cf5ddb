#pragma once
// Compact JSON writing for everything the client writes: client messages, DeathLink data, the
// cached game data and the reconcile ledger. No whitespace anywhere, keys in the order written.
//
//   std::string out;
//   auto w = begin_record(out);            // "{"
//   write_i64_field(w, "index", 7);        // "\"index\":7"
//   end_record(w);                         // "}"
//
// Text is escaped as JSON requires (quote, backslash, control bytes; "\u00xx" in lowercase hex
// for bytes below 0x20 without a short form); solidus, 0x7F and non-ASCII are written as they
// are. Invalid UTF-8 is replaced by U+FFFD rather than written into a frame.

#include "tessary_rs/protocol/name_table.hpp"
#include "tessary_rs/util.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessary_rs::protocol {

struct DeathLink;

// The state of one JSON object being written into a byte buffer.
class RecordWriter {
public:
    enum class State : std::uint8_t {
        Empty,  // the object was closed at once because it has no fields
        First,  // no field written yet
        Rest,   // at least one field written
    };

    RecordWriter(std::string& out, State state) : out_(&out), state_(state) {}

    std::string& out() { return *out_; }
    State state() const { return state_; }
    // Writes "," unless this is the first field, then the key and ":".
    void key(std::string_view key);

private:
    std::string* out_;
    State state_;
};

// Opens an object: "{" (state First). With `empty` the object is written as "{}" at once and
// end_record writes nothing more.
RecordWriter begin_record(std::string& out, bool empty = false);
// Closes the object: "}" unless it was opened empty.
void end_record(RecordWriter& w);
// Opens an object whose first entry is "cmd" with the kind name; the state is then Rest.
RecordWriter begin_tagged_record(std::string& out, std::string_view kind);

// Value writers.
void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);
// The shortest form that reads back as the same double; a whole number in plain notation keeps
// ".0" (2.0, never 2); NaN and the infinities are written as null.
void write_f64(std::string& out, double d);
// A held JSON value: objects with their keys in ascending byte order, not document order.
void write_json_value(std::string& out, const boost::json::value& v);
// A point in time as seconds, rounded to the nearest whole second (a remainder of half a
// second or more rounds the magnitude up), written as a double ("1700000000.0").
void write_time_seconds(std::string& out, util::SystemTime t);

// Field writers: separator, key, ":" and the value. None can fail.
void write_i64_field(RecordWriter& w, std::string_view key, std::int64_t n);
void write_u64_field(RecordWriter& w, std::string_view key, std::uint64_t n);
void write_f64_field(RecordWriter& w, std::string_view key, double d);
void write_bool_field(RecordWriter& w, std::string_view key, bool b);
void write_string_field(RecordWriter& w, std::string_view key, std::string_view text);
void write_opt_string_field(RecordWriter& w, std::string_view key, const std::optional<std::string>& text);
void write_value_field(RecordWriter& w, std::string_view key, const boost::json::value& v);
void write_opt_value_field(RecordWriter& w, std::string_view key, const std::optional<boost::json::value>& v);
void write_value_list_field(RecordWriter& w, std::string_view key, const std::vector<boost::json::value>& list);
void write_string_list_field(RecordWriter& w, std::string_view key, const std::vector<std::string>& list);
void write_keys_field(RecordWriter& w, const std::vector<std::string>& keys);
void write_locations_field(RecordWriter& w, const std::vector<std::int64_t>& locations);
void write_slot_data_field(RecordWriter& w, bool slot_data);
void write_text_set_field(RecordWriter& w, std::string_view key, const std::set<std::string>& set);
void write_slot_set_field(RecordWriter& w, std::string_view key, const std::set<std::uint32_t>& set);
void write_name_to_id_map_field(RecordWriter& w, std::string_view key, const NameTable& map);
void write_time_field(RecordWriter& w, std::string_view key, util::SystemTime t);
void write_bounce_data_field(RecordWriter& w, std::string_view key, const DeathLink& death);

}  // namespace tessary_rs::protocol
