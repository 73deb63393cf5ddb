#pragma once
// The reader of JSON text behind the frame reader and the cache reader: it parses values into
// buffered form while it knows where it stands in the text, so that every failure carries the
// line and column at which reading stopped, it keeps repeated keys for the record readers to
// refuse, and it stops at a fixed nesting depth instead of recursing without bound.

#include "tessary_rs/protocol/buffered.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary_rs::protocol::detail {

class JsonText {
public:
    // `max_depth`: the number of arrays and objects that may be open at once.
    JsonText(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

    void skip_ws();
    bool at_end() const { return pos_ >= text_.size(); }
    // The next byte; only when !at_end().
    char peek() const { return text_[pos_]; }
    void advance() { ++pos_; }
    std::size_t offset() const { return pos_; }

    // Opens one level of nesting (the bracket has been consumed); fails past the limit.
    Read<void> enter();
    void leave() { --depth_; }

    // Reads one value, whitespace before it included.
    Read<BufferedValue> parse_value();
    // Reads a string; the next byte must be '"'.
    Read<std::string> parse_string();

    // Skips whitespace and one ',' between elements of a container. Returns true when the
    // container closes with `close` instead (the closing byte is consumed). `first` marks the
    // first element, before which no comma stands.
    Read<bool> next_element(char close, bool first);

    // `error` with the current position attached.
    ReadError at_here(ReadError error) const;
    ReadError syntax(std::string_view message) const { return at_here(ReadError(std::string(message))); }

private:
    Read<BufferedValue> parse_number();
    Read<BufferedValue> parse_literal();
    Read<BufferedValue> parse_list();
    Read<BufferedValue> parse_object();
    Read<unsigned> parse_hex4();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t max_depth_;
};

}  // namespace tessary_rs::protocol::detail
