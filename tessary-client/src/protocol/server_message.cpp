#include "tessary_rs/protocol/server_message.hpp"

#include "protocol/buffered_builder.hpp"
#include "protocol/data_package_events.hpp"
#include "protocol/record_rule.hpp"
#include "tessary_rs/util/peer_text.hpp"

#include <array>
#include <optional>

namespace tessary_rs::protocol {
namespace {

// Arrays and objects open at once, the frame's own array counting as the first.
constexpr std::size_t max_frame_depth = 127;

constexpr std::array<std::string_view, 13> kind_names = {
    "RoomInfo", "ConnectionRefused", "Connected", "ReceivedItems", "LocationInfo", "RoomUpdate", "Print",
    "PrintJSON", "DataPackage", "Bounced", "InvalidPacket", "Retrieved", "SetReply",
};
static_assert(kind_names.size() == std::variant_size_v<ServerMessage>);

template <std::size_t I, auto Reader>
Read<ServerMessage> body_as(BufferedValue&& body) {
    auto r = Reader(std::move(body));
    if (!r) return std::unexpected(std::move(r.error()));
    return ServerMessage(std::in_place_index<I>, std::move(*r));
}

using BodyReader = Read<ServerMessage> (*)(BufferedValue&&);
constexpr std::array<BodyReader, 13> body_readers = {
    body_as<0, read_room_info>,     body_as<1, read_connection_refused>, body_as<2, read_connected>,
    body_as<3, read_received_items>, body_as<4, read_location_info>,     body_as<5, read_room_update>,
    body_as<6, read_plain_print>,   body_as<7, read_network_print>,      body_as<8, read_data_package>,
    body_as<9, read_bounced>,       body_as<10, read_invalid_packet>,    body_as<11, read_retrieved>,
    body_as<12, read_set_reply>,
};

std::string unknown_kind_text(std::string_view name) {
    std::string expected = "one of ";
    for (std::size_t i = 0; i < kind_names.size(); ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", kind_names[i]);
    }
    return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

std::optional<std::size_t> kind_index(std::string_view name) {
    for (std::size_t i = 0; i < kind_names.size(); ++i) {
        if (kind_names[i] == name) return i;
    }
    return std::nullopt;
}

using ks_base::json_text::Span;
using detail::Step;

// Reads a frame from the text layer's events: the frame's array (level 1), its messages (level
// 2), and below them the values of the messages' members, built in buffered form. A message is
// turned into its kind's record as soon as it closes, so that a frame whose first bad message is
// followed by broken text still names that message.
class FrameHandler final : public ks_base::json_text::Handler {
public:
    // `shortcut`: a DataPackage message's "data" is read straight into its tables (see
    // data_package_events.hpp); when its shape is not the usual one, reading stops and
    // fell_back() says that the frame must be read again without the shortcut.
    FrameHandler(std::string_view text, bool shortcut) : text_(text), shortcut_(shortcut) {}
    // A frame read in pieces, which cannot be read a second time: where the shortcut does not
    // fit, the values it read are handed to the buffered builder and reading goes on from there.
    explicit FrameHandler(const ks_base::json_text::PieceReader& reader)
        : size_(reader.size_hint()), shortcut_(true), reader_(&reader) {}

    std::vector<ServerMessage> messages;
    bool fell_back() const { return fell_back_; }

    bool object_begin(Span s) override {
        if (fast_)
            if (auto r = routed(fast_->object_begin(s.begin))) return *r;
        switch (depth_++) {
            case 0: return fail(invalid_type("map", "a sequence"), s.end);
            case 1:
                in_object_ = true;
                kind_.reset();
                object_body_.clear();
                fast_data_.reset();
                return true;
            default: member_.begin_object(); return true;
        }
    }
    bool array_begin(Span) override {
        if (fast_)
            if (auto r = routed(Step::Other)) return *r;
        switch (depth_++) {
            case 0: return true;
            case 1:
                in_object_ = false;
                kind_.reset();
                list_body_.clear();
                return true;
            default: member_.begin_list(); return true;
        }
    }
    bool object_end(Span s) override {
        if (fast_)
            if (auto r = routed(fast_->object_end())) return *r;
        return close(s);
    }
    bool array_end(Span s) override { return close(s); }

    bool key(std::string_view k, Span s) override {
        if (fast_)
            if (auto r = routed(fast_->key(k))) return *r;
        if (depth_ > 2) {
            member_.key(k);
            return true;
        }
        cmd_next_ = k == "cmd";
        if (cmd_next_ && kind_) {
            // Refused once its colon is read; without one the text itself is at fault.
            if (reader_) {
                const auto next = reader_->next_byte(s.end);
                if (next && next->second == ':') return fail(duplicate_field("cmd"), next->first + 1);
                return true;
            }
            std::size_t colon = s.end;
            while (colon < text_.size() && (text_[colon] == ' ' || text_[colon] == '\t' ||
                                            text_[colon] == '\n' || text_[colon] == '\r'))
                ++colon;
            if (colon < text_.size() && text_[colon] == ':') return fail(duplicate_field("cmd"), colon + 1);
            return true;
        }
        if (!cmd_next_) key_.assign(k.data(), k.size());
        if (shortcut_ && in_object_ && k == "data" && kind_ == kDataPackage) {
            if (fast_data_) {
                // Given twice: the record reader decides.
                if (auto r = routed(Step::Other)) return *r;
            } else {
                fast_.emplace(text_, size_);
            }
        }
        return true;
    }

    bool string(std::string_view text, Span s) override {
        if (fast_)
            if (auto r = routed(fast_->string(text))) return *r;
        return value(BufferedValue(std::string(text)), s);
    }
    // A plain print's text is kept only as far as it is ever shown: a server can send one of
    // megabytes, and the log and the log file show the first few KiB of it and how much more
    // there was.
    std::size_t string_keep() const override {
        if (fast_ || depth_ != 2 || !in_object_ || cmd_next_ || kind_ != kPlainPrint || key_ != "text")
            return Handler::string_keep();
        return util::peer_text::kLimit;
    }
    bool string_cut(std::string_view first_bytes, std::size_t length, Span s) override {
        return value(BufferedValue(shown_text(first_bytes, length)), s);
    }
    bool unsigned_integer(std::uint64_t v, Span s) override {
        if (fast_)
            if (auto r = routed(fast_->unsigned_integer(v))) return *r;
        return value(BufferedValue(v), s);
    }
    bool signed_integer(std::int64_t v, Span s) override {
        if (fast_)
            if (auto r = routed(fast_->integer(v))) return *r;
        return value(BufferedValue(v), s);
    }
    bool floating(double v, Span s) override {
        if (fast_)
            if (auto r = routed(Step::Other)) return *r;
        return value(BufferedValue(v), s);
    }
    bool boolean(bool v, Span s) override {
        if (fast_)
            if (auto r = routed(Step::Other)) return *r;
        return value(BufferedValue(v), s);
    }
    bool null(Span s) override {
        if (fast_)
            if (auto r = routed(Step::Other)) return *r;
        return value(BufferedValue(BufferedValue::Null{}), s);
    }

private:
    static constexpr std::size_t kPlainPrint = 6;
    static constexpr std::size_t kDataPackage = 8;

    // A text of `length` bytes, of which `first_bytes` are at hand, as it is shown: a prefix
    // and the mark of what was left out, together within the line length, so that the log's own
    // cut leaves it as it is.
    static std::string shown_text(std::string_view first_bytes, std::size_t length) {
        namespace peer_text = util::peer_text;
        const std::size_t room = peer_text::kLimit - peer_text::cut_mark(length).size();
        std::string out(peer_text::utf8_prefix(first_bytes, room));
        out += peer_text::cut_mark(length - out.size());
        return out;
    }

    // The shortcut's answer to an event; nothing when the event is to be read as buffered
    // values after all.
    std::optional<bool> routed(Step step) {
        switch (step) {
            case Step::More: return true;
            case Step::Done:
                fast_data_ = std::move(fast_->result);
                fast_data_at_ = object_body_.size();
                fast_.reset();
                return true;
            case Step::Other: break;
        }
        if (reader_) {
            to_buffered();
            return std::nullopt;
        }
        fell_back_ = true;
        stop("", 0);
        return false;
    }

    // From here on as if the shortcut had never been tried: what it read goes to the builder.
    void to_buffered() {
        shortcut_ = false;
        if (fast_) {
            depth_ += static_cast<std::size_t>(fast_->replay(member_));
            fast_.reset();
        }
        if (fast_data_) {
            object_body_.emplace(object_body_.begin() + static_cast<std::ptrdiff_t>(fast_data_at_), "data",
                                 detail::buffered_data(*fast_data_));
            fast_data_.reset();
        }
    }

    bool fail(ReadError e, std::size_t offset) {
        stop(std::move(e.message), offset);
        return false;
    }

    // A value at the frame's level, a message's level or inside a member.
    bool value(BufferedValue&& v, Span s) {
        if (depth_ == 0) return fail(invalid_type(describe(v), "a sequence"), s.end);
        if (depth_ == 1) return fail(invalid_type(describe(v), "internally tagged enum ServerMessage"), s.end);
        BufferedValue whole;
        if (!member_.add(std::move(v), whole)) return true;
        return member(std::move(whole), s);
    }

    // A whole value directly inside a message.
    bool member(BufferedValue&& v, Span s) {
        const bool names_kind = in_object_ ? cmd_next_ : !kind_;
        if (names_kind) {
            cmd_next_ = false;
            const std::string* name = v.get_if<std::string>();
            if (!name) return fail(invalid_type(describe(v), "variant identifier"), s.end);
            kind_ = kind_index(*name);
            if (!kind_) return fail(ReadError(unknown_kind_text(*name)), s.end);
            return true;
        }
        if (in_object_) object_body_.emplace_back(std::move(key_), std::move(v));
        else list_body_.push_back(std::move(v));
        return true;
    }

    bool close(Span s) {
        switch (--depth_) {
            case 0: return true;
            case 1: {
                if (!kind_) return fail(missing_field("cmd"), s.end);
                if (fast_data_) {
                    // Members other than "data" are passed over, as the record reader would.
                    messages.emplace_back(std::in_place_index<kDataPackage>, DataPackage{std::move(*fast_data_)});
                    fast_data_.reset();
                    object_body_.clear();
                    return true;
                }
                BufferedValue body = in_object_ ? BufferedValue(std::move(object_body_)) : BufferedValue(std::move(list_body_));
                object_body_.clear();
                list_body_.clear();
                auto message = body_readers[*kind_](std::move(body));
                if (!message) return fail(std::move(message.error()), s.end);
                messages.push_back(std::move(*message));
                return true;
            }
            default: {
                BufferedValue whole;
                if (!member_.end(whole)) return true;
                return member(std::move(whole), s);
            }
        }
    }

    std::string_view text_;
    std::size_t size_ = 0;  // a frame in pieces: its whole size when known
    bool shortcut_;
    const ks_base::json_text::PieceReader* reader_ = nullptr;
    bool fell_back_ = false;
    std::size_t fast_data_at_ = 0;  // where the shortcut's "data" stands among the members
    std::optional<detail::DataPackageEvents> fast_;
    std::optional<DataPackageObject> fast_data_;
    std::size_t depth_ = 0;
    bool in_object_ = false;
    bool cmd_next_ = false;  // the value ahead is the message's "cmd"
    std::optional<std::size_t> kind_;
    std::string key_;
    BufferedObject object_body_;
    BufferedList list_body_;
    detail::BufferedBuilder member_;
};

}  // namespace

Read<std::vector<ServerMessage>> read_server_message_list(std::string_view frame) {
    ks_base::json_text::Options options;
    options.max_depth = max_frame_depth;
    {
        FrameHandler handler(frame, true);
        auto r = ks_base::json_text::read(frame, handler, options);
        if (r) return std::move(handler.messages);
        if (!handler.fell_back()) return std::unexpected(detail::read_error(frame, r.error()));
    }
    FrameHandler handler(frame, false);
    auto r = ks_base::json_text::read(frame, handler, options);
    if (!r) return std::unexpected(detail::read_error(frame, r.error()));
    return std::move(handler.messages);
}

Read<std::vector<ServerMessage>> read_server_message_list(ks_base::json_text::Pieces& frame) {
    ks_base::json_text::Options options;
    options.max_depth = max_frame_depth;
    ks_base::json_text::PieceReader reader(frame, options);
    FrameHandler handler(reader);
    auto r = reader.read(handler);
    if (!r) {
        ReadError e(std::move(r.error().failure.message));
        e.line = r.error().position.line;
        e.column = r.error().position.column;
        return std::unexpected(std::move(e));
    }
    return std::move(handler.messages);
}

std::string_view server_message_kind(const ServerMessage& message) { return kind_names[message.index()]; }

Read<PlainPrint> read_plain_print(BufferedValue&& body) {
    using R = PlainPrint;
    return detail::read_record<R>(std::move(body), "PlainPrint", detail::field("text", &R::text, read_string));
}

}  // namespace tessary_rs::protocol
