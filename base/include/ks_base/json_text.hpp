#pragma once
// The one reader of JSON text in the client. Boost.JSON's parser reads the text; a handler sees
// its events in document order, each with the bytes its token covers, so that a record reader on
// top can refuse a repeated key, keep integer kinds apart, stop at a nesting limit and say at
// which line and column reading stopped. When the text itself is at fault, the failure is named
// in the wording of the client's error tables ("expected `,` or `]`", "EOF while parsing a
// string", ...) at the byte where reading stopped.
//
//   struct Count : ks_base::json_text::Handler { ... };
//   Count c;
//   if (auto r = ks_base::json_text::read(text, c, {}); !r) log(render(text, r.error()));

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ks_base::json_text {

// The bytes of one token: offsets into the text, the end exclusive. Strings and keys include
// their quotes.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Why reading stopped, and how many bytes of the text had been read by then.
struct Failure {
    std::string message;
    std::size_t offset = 0;
};

// Line (from 1) and column of the byte count `offset`: the column counts the bytes read on that
// line, so a failure at the first byte of a line is column 1 and one before it column 0.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};
Position position_of(std::string_view text, std::size_t offset);

// "{message} at line {line} column {column}".
std::string render(std::string_view text, const Failure& failure);

// The readers' error tables differ in a few words: the frame and cache readers use one
// wording, the configuration file's reader the other.
enum class Dialect : std::uint8_t { Frame, Config };

struct Options {
    // Arrays and objects that may be open at once.
    std::size_t max_depth = 128;
    Dialect dialect = Dialect::Frame;
};

// Receives the events of one text. Each callback returns true to go on; to stop, it calls
// stop() and returns false.
class Handler {
public:
    virtual ~Handler() = default;

    virtual bool object_begin(Span brace) = 0;
    virtual bool object_end(Span brace) = 0;
    virtual bool array_begin(Span bracket) = 0;
    virtual bool array_end(Span bracket) = 0;
    virtual bool key(std::string_view text, Span token) = 0;
    virtual bool string(std::string_view text, Span token) = 0;
    // Every non-negative integer within 64 bits ("-0" included).
    virtual bool unsigned_integer(std::uint64_t value, Span token) = 0;
    // Every negative integer within 64 bits.
    virtual bool signed_integer(std::int64_t value, Span token) = 0;
    // Fractions, exponents and integers beyond the 64-bit ranges.
    virtual bool floating(double value, Span token) = 0;
    virtual bool boolean(bool value, Span token) = 0;
    virtual bool null(Span token) = 0;

    // Whether the innermost open array, having all the elements its record takes, can take no
    // other: whatever stands after its last element is then named "trailing characters".
    virtual bool array_full() const { return false; }

    // The most bytes of the string value about to be read that the handler keeps: a longer one
    // reaches string_cut() instead of string(), and only that many of its bytes are ever held.
    // Asked as each string value (not key) begins; a handler that shows a peer's text but need
    // not hold all of it (a print of megabytes) says so for that value.
    virtual std::size_t string_keep() const { return static_cast<std::size_t>(-1); }
    // A string longer than string_keep(): its first bytes (which may end inside a character) and
    // its whole length in bytes.
    virtual bool string_cut(std::string_view first_bytes, std::size_t length, Span token) {
        (void)length;
        return string(first_bytes, token);
    }

    void stop(std::string message, std::size_t offset) { stopped_ = Failure{std::move(message), offset}; }
    const std::optional<Failure>& stopped() const { return stopped_; }

private:
    std::optional<Failure> stopped_;
};

// Reads one whole text: white space around a single value, nothing else after it.
std::expected<void, Failure> read(std::string_view text, Handler& handler, const Options& options);

// A text handed over in pieces: a large message as the socket gave it, a file read a chunk at a
// time.
class Pieces {
public:
    virtual ~Pieces() = default;
    // Moves the next piece of the text into `piece` (given empty); false once the text has ended.
    // Empty pieces may come between others.
    virtual bool next(std::string& piece) = 0;
    // The whole text's size in bytes when it is known beforehand, else 0: a reader may size what
    // it builds from it.
    virtual std::size_t size_hint() const { return 0; }
};

// Why a text read in pieces was refused: the failure, its offset counted over the whole text, and
// the line and column of that offset (the text itself is no longer at hand to count them).
struct PiecesFailure {
    Failure failure;
    Position position;
};

// Reads one whole text given in pieces: the same events with the same spans (offsets into the
// whole text), and the same failures, as read() gives for the pieces joined. A string or number
// split between pieces reaches the handler whole. Each piece is let go once it has been read, so
// that a large text is never held whole: what is kept is the rest of the piece being read, from
// the end of the last token the handler saw (a token split between pieces keeps its own start,
// but for a string that is an object member's value: of that, only the last few bytes read).
std::expected<void, PiecesFailure> read(Pieces& text, Handler& handler, const Options& options);

// The same read, for a handler that looks past its token (whether a key is followed by its
// colon): while the handler has an event, the text is at hand from the start of that event's
// token to the first byte after it that is not white space.
class PieceReader {
public:
    PieceReader(Pieces& text, const Options& options) : text_(text), options_(options) {}
    std::expected<void, PiecesFailure> read(Handler& handler);

    // The offset and value of the first byte at or after `offset` (at most the end of the token
    // of the handler's current event) that is not white space; nothing when only white space
    // follows to the end of the text.
    std::optional<std::pair<std::size_t, char>> next_byte(std::size_t offset) const;
    std::size_t size_hint() const { return text_.size_hint(); }

private:
    Pieces& text_;
    Options options_;
    const std::string* window_ = nullptr;
    std::size_t base_ = 0;
};

// One whole text as a Boost.JSON value (a repeated key keeps its last value), for the files
// whose readers work on parsed values.
std::expected<boost::json::value, Failure> parse_value(std::string_view text, const Options& options = {});

// Whether `text` is valid UTF-8 throughout (no overlong forms, surrogates or code points past
// U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace ks_base::json_text
