#pragma once
// Data packages read straight from the text layer's events into their tables, for the shape
// servers and the cache write: objects with the known members once each, ids as integers. The
// record readers decide everything else: on any other shape the reader says so (Step::Other),
// and the caller reads the same text again through the buffered values, which gives the same
// result or failure as if the shortcut had never been tried. Tables of a few hundred thousand
// names are read at the speed of the parser rather than built twice.

#include "tessary_rs/protocol/data_package.hpp"

#include "protocol/buffered_builder.hpp"

#include <array>
#include <exception>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tessary_rs::protocol::detail {

enum class Step : std::uint8_t { More, Done, Other };

// A table's id as the text layer gives it to the buffered builder.
inline BufferedValue buffered_id(std::int64_t id) {
    if (id >= 0) return BufferedValue(static_cast<std::uint64_t>(id));
    return BufferedValue(id);
}

// A finished table as an object of the buffered builder (a repeated name once, with its last
// id, which the record reader reads to the same table).
inline void replay_table(const NameTable& table, BufferedBuilder& b) {
    BufferedValue unused;
    b.begin_object();
    for (const auto& [name, id] : table) {
        b.key(name);
        b.add(buffered_id(id), unused);
    }
    b.end(unused);
}

inline void replay_game(const GameData& game, BufferedBuilder& b) {
    BufferedValue unused;
    b.begin_object();
    b.key("item_name_to_id");
    replay_table(game.item_name_to_id, b);
    b.key("location_name_to_id");
    replay_table(game.location_name_to_id, b);
    b.key("checksum");
    b.add(BufferedValue(game.checksum), unused);
    b.end(unused);
}

// One GameData object, from its opening brace to its closing one.
// `text` is the whole text being read: names that stand in it as they are need no copy, and
// the rest of it from a table's opening brace bounds what that table can hold. An empty view
// (a text read in pieces) only costs the copies and the tables' growth.
class GameDataEvents {
public:
    // `size`: the whole text's size when the text is read in pieces (`text` empty), 0 if unknown.
    explicit GameDataEvents(std::string_view text, std::size_t size = 0)
        : text_(text), size_(text.empty() ? size : text.size()) {}

    GameData result;

    // `at`: the brace's offset in the text.
    Step object_begin(std::size_t at) {
        if (level_ == 0) {
            level_ = 1;
            return Step::More;
        }
        if (level_ == 1 && (field_ == 0 || field_ == 1)) {
            level_ = 2;
            table_ = field_ == 0 ? &result.item_name_to_id : &result.location_name_to_id;
            reserve(at);
            appended_ = 0;
            return Step::More;
        }
        return Step::Other;
    }
    Step object_end() {
        if (level_ == 2) {
            table_->settle();
            level_ = 1;
            field_ = kNone;
            return Step::More;
        }
        if (level_ == 1 && seen_[0] && seen_[1] && seen_[2]) return Step::Done;
        return Step::Other;
    }
    Step key(std::string_view k) {
        if (level_ == 2) {
            if (in_text(k)) {
                name_ = k;
            } else {
                key_.assign(k.data(), k.size());
                name_ = key_;
            }
            key_pending_ = true;
            return Step::More;
        }
        if (level_ != 1) return Step::Other;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] != k) continue;
            if (seen_[i]) return Step::Other;
            seen_[i] = true;
            order_[seen_count_++] = i;
            field_ = i;
            return Step::More;
        }
        return Step::Other;
    }
    Step string(std::string_view s) {
        if (level_ != 1 || field_ != 2) return Step::Other;
        result.checksum.assign(s.data(), s.size());
        field_ = kNone;
        return Step::More;
    }
    Step integer(std::int64_t v) {
        if (level_ != 2) return Step::Other;
        table_->append(name_, v);
        ++appended_;
        key_pending_ = false;
        return Step::More;
    }
    Step unsigned_integer(std::uint64_t v) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Step::Other;
        return integer(static_cast<std::int64_t>(v));
    }

    // For a reader that turns to the buffered values halfway, its text no longer at hand to read
    // again: gives `b` what was read so far, as the builder would have been given it. Returns
    // the containers left open.
    int replay(BufferedBuilder& b) const {
        if (level_ == 0) return 0;
        BufferedValue unused;
        b.begin_object();
        for (std::size_t k = 0; k < seen_count_; ++k) {
            const std::size_t f = order_[k];
            const bool current = f == field_;
            b.key(names[f]);
            if (current && level_ == 1) continue;  // its value is still to come
            if (f == 2) {
                b.add(BufferedValue(result.checksum), unused);
                continue;
            }
            const NameTable& table = f == 0 ? result.item_name_to_id : result.location_name_to_id;
            if (!current) {
                replay_table(table, b);
                continue;
            }
            // The table being read: its names so far, as given (repeats included).
            b.begin_object();
            for (std::size_t p = 0; p < appended_; ++p) {
                const auto [name, id] = table.at_position(p);
                b.key(name);
                b.add(buffered_id(id), unused);
            }
            if (key_pending_) b.key(name_);
            return 2;
        }
        return 1;
    }

private:
    static constexpr std::size_t kNone = 3;

    bool in_text(std::string_view k) const {
        const auto at = reinterpret_cast<std::uintptr_t>(k.data());
        const auto begin = reinterpret_cast<std::uintptr_t>(text_.data());
        return at >= begin && at - begin <= text_.size() && k.size() <= text_.size() - (at - begin);
    }

    // Every member of a table takes at least five bytes of text (`"":0,`) and its name no more
    // than its own bytes. Tables of the usual shape take about twelve bytes a name beyond the
    // name, so room for a name per eight bytes holds them without a copy; a reservation that
    // cannot be had leaves the table to grow as it goes.
    void reserve(std::size_t at) {
        const std::size_t left = at < size_ ? size_ - at : 0;
        try {
            table_->reserve(left / 8, left);
        } catch (const std::exception&) {
        }
    }

    std::string_view text_;
    std::size_t size_ = 0;
    static constexpr std::array<std::string_view, 3> names{"item_name_to_id", "location_name_to_id", "checksum"};
    int level_ = 0;
    std::size_t field_ = kNone;
    std::array<bool, 3> seen_{};
    std::array<std::size_t, 3> order_{};  // the fields in the order given
    std::size_t seen_count_ = 0;
    std::size_t appended_ = 0;   // names of the table being read
    bool key_pending_ = false;   // a name of it waits for its id
    NameTable* table_ = nullptr;
    // The name whose id comes next. A key with escapes is decoded into the parser's own buffer,
    // which is gone by the time its value arrives: such a key is copied.
    std::string_view name_;
    std::string key_;
};

// A DataPackage body's "data" value: {"games": {name: GameData, ...}}.
class DataPackageEvents {
public:
    explicit DataPackageEvents(std::string_view text, std::size_t size = 0) : text_(text), size_(size) {}

    DataPackageObject result;

    Step object_begin(std::size_t at) {
        if (game_) return forward(game_->object_begin(at));
        if (level_ == 0 || (level_ == 1 && games_key_)) {
            ++level_;
            return Step::More;
        }
        if (level_ == 2 && name_) {
            game_.emplace(text_, size_);
            return forward(game_->object_begin(at));
        }
        return Step::Other;
    }
    Step object_end() {
        if (game_) return forward(game_->object_end());
        if (level_ == 2) {
            level_ = 1;
            games_key_ = false;
            return Step::More;
        }
        if (level_ == 1 && seen_games_) return Step::Done;
        return Step::Other;
    }
    Step key(std::string_view k) {
        if (game_) return forward(game_->key(k));
        if (level_ == 1) {
            if (k != "games" || seen_games_) return Step::Other;
            seen_games_ = games_key_ = true;
            return Step::More;
        }
        if (level_ == 2) {
            name_.emplace(k);
            return Step::More;
        }
        return Step::Other;
    }
    Step string(std::string_view s) { return game_ ? forward(game_->string(s)) : Step::Other; }
    Step integer(std::int64_t v) { return game_ ? forward(game_->integer(v)) : Step::Other; }
    Step unsigned_integer(std::uint64_t v) { return game_ ? forward(game_->unsigned_integer(v)) : Step::Other; }

    // See GameDataEvents::replay.
    int replay(BufferedBuilder& b) const {
        if (level_ == 0) return 0;
        b.begin_object();
        if (!seen_games_) return 1;
        b.key("games");
        if (level_ == 1 && games_key_) return 1;  // its value is still to come
        BufferedValue unused;
        b.begin_object();
        for (const auto& [name, game] : result.games) {
            b.key(name);
            replay_game(game, b);
        }
        if (level_ == 1) {
            b.end(unused);
            return 1;
        }
        if (name_) b.key(*name_);
        return 2 + (game_ ? game_->replay(b) : 0);
    }

private:
    // A game's table finished: it joins the games (a name given twice keeps the last).
    Step forward(Step s) {
        if (s != Step::Done) return s;
        result.games.insert_or_assign(std::move(*name_), std::move(game_->result));
        game_.reset();
        name_.reset();
        return Step::More;
    }

    std::string_view text_;
    std::size_t size_ = 0;
    int level_ = 0;
    bool games_key_ = false;
    bool seen_games_ = false;
    std::optional<std::string> name_;
    std::optional<GameDataEvents> game_;
};

// A whole "data" value read by the shortcut, as a buffered value.
inline BufferedValue buffered_data(const DataPackageObject& data) {
    BufferedBuilder b;
    BufferedValue whole;
    b.begin_object();
    b.key("games");
    b.begin_object();
    for (const auto& [name, game] : data.games) {
        b.key(name);
        replay_game(game, b);
    }
    b.end(whole);
    b.end(whole);
    return whole;
}

}  // namespace tessary_rs::protocol::detail
