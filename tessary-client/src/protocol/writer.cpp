/*
 * Appends JSON text straight to a caller's string. A record is opened with begin_record or
 * begin_tagged_record, filled through the field functions and closed with end_record; the
 * RecordWriter passed along holds the output string and the state that decides where commas go.
 * Each field function writes the key first and then lets a plain value writer append the value, so
 * keys and values cannot get out of step.
 */
#include "tessary_rs/protocol/writer.hpp"

#include "tessary_rs/protocol/bounce.hpp"

#include "protocol/text_escape.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tessary_rs::protocol {

// The first key of a record gets no comma and later ones do. A record in state Empty must not be
// given a key, because its closing brace is already written.
void RecordWriter::key(std::string_view k) {
    if (state_ != State::First) out_->push_back(',');
    state_ = State::Rest;
    detail::append_quoted(*out_, k);
    out_->push_back(':');
}

// With empty set, both braces go out at once and the Empty state tells end_record to add nothing.
// The writer goes on appending to out, so that string has to outlive it.
RecordWriter begin_record(std::string& out, bool empty) {
    if (empty) {
        out += "{}";
        return RecordWriter(out, RecordWriter::State::Empty);
    }
    out.push_back('{');
    return RecordWriter(out, RecordWriter::State::First);
}

// Call this once, after the last field: the state is not changed here, so a second call would
// append another brace.
void end_record(RecordWriter& w) {
    if (w.state() != RecordWriter::State::Empty) w.out().push_back('}');
}

// Writing cmd here makes it the first field and moves the writer past First, so the next key
// starts with a comma.
RecordWriter begin_tagged_record(std::string& out, std::string_view kind) {
    RecordWriter w = begin_record(out);
    write_string_field(w, "cmd", kind);
    return w;
}

void write_string(std::string& out, std::string_view text) { detail::append_quoted(out, text); }

void write_u64(std::string& out, std::uint64_t n) {
    // The largest value has 20 digits, so the conversion cannot run out of room and its error code
    // needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void write_i64(std::string& out, std::int64_t n) {
    if (n < 0) {
        // For -5 the unsigned form is 2^64 - 5, and inverting it and adding 1 gives 5. The
        // smallest value gives 9223372036854775808.
        out.push_back('-');
        // The magnitude of the smallest value does not fit the signed type.
        write_u64(out, ~static_cast<std::uint64_t>(n) + 1);
    } else {
        write_u64(out, static_cast<std::uint64_t>(n));
    }
}

void write_f64(std::string& out, double d) {
    // JSON has no notation for NaN or infinity, so they become null and a reader cannot tell them
    // apart.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Plain notation for every magnitude a count, an amount or a time of day can have (so a
    // time is "1700000000.0"); the exponent form only for the far ends of the range.
    double magnitude = std::fabs(d);
    bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
    char buf[64];
    // Without a precision, to_chars picks the shortest digits that read back as the same double.
    // The bounds on plain notation also keep the text well within the buffer.
    auto res = std::to_chars(buf, buf + sizeof buf, d, plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    out.append(text);
    // A whole number in plain notation comes out as bare digits, so 3 is turned into 3.0 and still
    // reads as a floating-point number. 1e+16 already has its e and stays as it is.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Calls itself for array elements and object members, so stack use grows with the nesting depth of
// the value.
void write_json_value(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; return;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
        case boost::json::kind::int64: write_i64(out, v.get_int64()); return;
        case boost::json::kind::uint64: write_u64(out, v.get_uint64()); return;
        case boost::json::kind::double_: write_f64(out, v.get_double()); return;
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            write_string(out, std::string_view(s.data(), s.size()));
            return;
        }
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_json_value(out, e);
            }
            out.push_back(']');
            return;
        }
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            // Pointers are sorted instead of the pairs, which leaves v untouched and copies no
            // values. The comparison goes by bytes, so "Z" comes before "a", and the output does
            // not depend on insertion order.
            std::vector<const boost::json::key_value_pair*> entries;
            entries.reserve(obj.size());
            for (const auto& kv : obj) entries.push_back(&kv);
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
                return std::string_view(a->key().data(), a->key().size()) <
                       std::string_view(b->key().data(), b->key().size());
            });
            out.push_back('{');
            bool first = true;
            for (auto* kv : entries) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, std::string_view(kv->key().data(), kv->key().size()));
                out.push_back(':');
                write_json_value(out, kv->value());
            }
            out.push_back('}');
            return;
        }
    }
}

// Rounds to whole seconds with halves away from zero: 1.5 s gives 2.0 and -1.5 s gives -2.0.
// Working on the unsigned magnitude makes both signs round alike and lets even the smallest count
// be negated.
void write_time_seconds(std::string& out, util::SystemTime t) {
    auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    bool negative = span < 0;
    std::uint64_t magnitude = negative ? ~static_cast<std::uint64_t>(span) + 1 : static_cast<std::uint64_t>(span);
    std::uint64_t secs = magnitude / 1'000'000'000;
    if (magnitude % 1'000'000'000 >= 500'000'000) ++secs;
    double value = static_cast<double>(secs);
    write_f64(out, negative ? -value : value);
}

void write_i64_field(RecordWriter& w, std::string_view key, std::int64_t n) {
    w.key(key);
    write_i64(w.out(), n);
}

void write_u64_field(RecordWriter& w, std::string_view key, std::uint64_t n) {
    w.key(key);
    write_u64(w.out(), n);
}

void write_f64_field(RecordWriter& w, std::string_view key, double d) {
    w.key(key);
    write_f64(w.out(), d);
}

void write_bool_field(RecordWriter& w, std::string_view key, bool b) {
    w.key(key);
    w.out() += b ? "true" : "false";
}

void write_string_field(RecordWriter& w, std::string_view key, std::string_view text) {
    w.key(key);
    write_string(w.out(), text);
}

// The key is written even when there is no text, so the reader finds null there and not a missing
// field.
void write_opt_string_field(RecordWriter& w, std::string_view key, const std::optional<std::string>& text) {
    w.key(key);
    if (text) write_string(w.out(), *text);
    else w.out() += "null";
}

void write_value_field(RecordWriter& w, std::string_view key, const boost::json::value& v) {
    w.key(key);
    write_json_value(w.out(), v);
}

// A missing value and a value that is itself JSON null both come out as null.
void write_opt_value_field(RecordWriter& w, std::string_view key, const std::optional<boost::json::value>& v) {
    w.key(key);
    if (v) write_json_value(w.out(), *v);
    else w.out() += "null";
}

namespace {

// Adds the brackets and commas, while write_one must append exactly one complete element. An empty
// range gives [].
template <class Range, class Fn>
void write_array(std::string& out, const Range& range, Fn&& write_one) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : range) {
        if (!first) out.push_back(',');
        first = false;
        write_one(out, e);
    }
    out.push_back(']');
}

}  // namespace

void write_value_list_field(RecordWriter& w, std::string_view key, const std::vector<boost::json::value>& list) {
    w.key(key);
    write_array(w.out(), list, [](std::string& o, const boost::json::value& v) { write_json_value(o, v); });
}

void write_string_list_field(RecordWriter& w, std::string_view key, const std::vector<std::string>& list) {
    w.key(key);
    write_array(w.out(), list, [](std::string& o, const std::string& s) { write_string(o, s); });
}

void write_keys_field(RecordWriter& w, const std::vector<std::string>& keys) {
    write_string_list_field(w, "keys", keys);
}

void write_locations_field(RecordWriter& w, const std::vector<std::int64_t>& locations) {
    w.key("locations");
    write_array(w.out(), locations, [](std::string& o, std::int64_t id) { write_i64(o, id); });
}

void write_slot_data_field(RecordWriter& w, bool slot_data) { write_bool_field(w, "slot_data", slot_data); }

// std::set iterates in ascending order, so the same set gives the same text however it was filled.
void write_text_set_field(RecordWriter& w, std::string_view key, const std::set<std::string>& set) {
    w.key(key);
    write_array(w.out(), set, [](std::string& o, const std::string& s) { write_string(o, s); });
}

void write_slot_set_field(RecordWriter& w, std::string_view key, const std::set<std::uint32_t>& set) {
    w.key(key);
    write_array(w.out(), set, [](std::string& o, std::uint32_t n) { write_u64(o, n); });
}

// Names become object keys in the table's iteration order, with no sorting here; an empty table
// gives {}.
void write_name_to_id_map_field(RecordWriter& w, std::string_view key, const NameTable& map) {
    w.key(key);
    std::string& out = w.out();
    out.push_back('{');
    bool first = true;
    for (const auto& [name, id] : map) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, name);
        out.push_back(':');
        write_i64(out, id);
    }
    out.push_back('}');
}

void write_time_field(RecordWriter& w, std::string_view key, util::SystemTime t) {
    w.key(key);
    write_time_seconds(w.out(), t);
}

// Only the key is written here, so write_death_link has to append one complete value for the
// record to stay valid JSON.
void write_bounce_data_field(RecordWriter& w, std::string_view key, const DeathLink& death) {
    w.key(key);
    write_death_link(w.out(), death);
}

}  // namespace tessary_rs::protocol
