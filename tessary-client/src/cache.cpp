/*
 * Converts between JSON text and game data: two name-to-id tables and a checksum. Reading first
 * feeds parser events straight into the tables; text that is valid so far but of another shape is
 * left to the slower record readers, which need the whole text again. Writing either fills one
 * string or hands parts to a sink, with the same keys in the same order, so a change to one writer
 * belongs in the other too.
 */
#include "tessary_rs/cache.hpp"

#include "tessary_rs/protocol/records.hpp"
#include "tessary_rs/protocol/writer.hpp"

#include "protocol/buffered_builder.hpp"
#include "protocol/data_package_events.hpp"

#include "ks_base/json_text.hpp"

namespace tessary_rs::cache {

namespace {

using ks_base::json_text::Span;
using protocol::detail::Step;

// The cache file's usual shape read straight into the tables; see data_package_events.hpp.
class GameDataHandler final : public ks_base::json_text::Handler {
public:
    explicit GameDataHandler(std::string_view text, std::size_t size = 0) : events(text, size) {}

    protocol::detail::GameDataEvents events;
    bool done = false;
    // Tells a stop made by go() from a parse error, since both make the read fail.
    bool fell_back = false;

    bool object_begin(Span s) override { return go(events.object_begin(s.begin)); }
    bool object_end(Span) override { return go(events.object_end()); }
    bool array_begin(Span) override { return go(Step::Other); }
    bool array_end(Span) override { return go(Step::Other); }
    bool key(std::string_view k, Span) override { return go(events.key(k)); }
    bool string(std::string_view s, Span) override { return go(events.string(s)); }
    bool unsigned_integer(std::uint64_t v, Span) override { return go(events.unsigned_integer(v)); }
    bool signed_integer(std::int64_t v, Span) override { return go(events.integer(v)); }
    bool floating(double, Span) override { return go(Step::Other); }
    bool boolean(bool, Span) override { return go(Step::Other); }
    bool null(Span) override { return go(Step::Other); }

private:
    // Done is accepted once, for the finished object; a second Done, or Other at any point,
    // abandons the direct read. The empty message passed to stop() is never reported, because
    // callers check fell_back first.
    bool go(Step step) {
        if (step == Step::More) return true;
        if (step == Step::Done && !done) {
            done = true;
            return true;
        }
        fell_back = true;
        stop("", 0);
        return false;
    }
};

}  // namespace

protocol::Read<protocol::GameData> read_game_data(std::string_view text) {
    {
        // The inner scope destroys the partly filled tables before the buffered parse below builds
        // its own copy.
        GameDataHandler handler(text);
        auto read = ks_base::json_text::read(text, handler, {});
        if (read && handler.done) return std::move(handler.events.result);
        if (!read && !handler.fell_back) {
            return std::unexpected(protocol::detail::read_error(text, read.error()));
        }
    }
    auto value = protocol::parse_buffered(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return protocol::read_game_data(std::move(*value));
}

// Has three outcomes: data, a parse error, or nothing when the shape is unusual. In the last case
// the pieces are already used up, so the caller must supply the text again from its start, as
// read_entry does by rewinding the file.
std::optional<protocol::Read<protocol::GameData>> read_game_data(ks_base::json_text::Pieces& text) {
    GameDataHandler handler({}, text.size_hint());
    auto read = ks_base::json_text::read(text, handler, {});
    if (read && handler.done) return std::move(handler.events.result);
    if (!read && !handler.fell_back) {
        // The position comes from the reader, as the text is no longer at hand to work it out
        // from.
        protocol::ReadError e(std::move(read.error().failure.message));
        e.line = read.error().position.line;
        e.column = read.error().position.column;
        return std::unexpected(std::move(e));
    }
    return std::nullopt;
}

// Returns false as soon as the sink refuses a part; parts accepted earlier are not taken back.
bool write_game_data(const protocol::GameData& data, const std::function<bool(std::string_view)>& sink,
                     std::size_t part) {
    std::string out;
    out.reserve(part + 4096);
    const auto flush = [&](std::size_t at_least) {
        // Checked after whole entries, so a part may exceed the threshold: with 1000, a buffer
        // going from 990 to 1020 bytes is sent as 1020.
        if (out.size() < at_least) return true;
        if (!sink(out)) return false;
        out.clear();
        return true;
    };
    auto w = protocol::begin_record(out);
    // As write_name_to_id_map_field writes a table, handed on as it grows.
    for (const auto& [key, table] : {std::pair<std::string_view, const protocol::NameTable*>{"item_name_to_id", &data.item_name_to_id},
                                     std::pair<std::string_view, const protocol::NameTable*>{"location_name_to_id", &data.location_name_to_id}}) {
        w.key(key);
        out.push_back('{');
        // Comma state lives here and in the record writer, not in the buffer, so clearing it
        // between entries loses no separator.
        bool first = true;
        for (const auto& [name, id] : *table) {
            if (!first) out.push_back(',');
            first = false;
            protocol::write_string(out, name);
            out.push_back(':');
            protocol::write_i64(out, id);
            if (!flush(part)) return false;
        }
        out.push_back('}');
    }
    protocol::write_string_field(w, "checksum", data.checksum);
    protocol::end_record(w);
    // The closing brace is still unsent here, so a threshold of 1 always sends the remainder.
    return flush(1);
}

std::string write_game_data(const protocol::GameData& data) {
    // Room for the whole text up front: a package of 20 MB grown by doubling would hold the
    // text twice over while the last copy runs. Names that need escapes may still grow it.
    std::size_t room = 128 + data.checksum.size() * 6;
    for (const auto* table : {&data.item_name_to_id, &data.location_name_to_id}) {
        // Four bytes of punctuation and at most 20 for an id, sign included, make 24 of the 26.
        for (const auto& [name, id] : *table) room += name.size() + 26;  // quotes, colon, comma, id
    }
    std::string out;
    out.reserve(room);
    auto w = protocol::begin_record(out);
    protocol::write_name_to_id_map_field(w, "item_name_to_id", data.item_name_to_id);
    protocol::write_name_to_id_map_field(w, "location_name_to_id", data.location_name_to_id);
    protocol::write_string_field(w, "checksum", data.checksum);
    protocol::end_record(w);
    return out;
}

}  // namespace tessary_rs::cache
