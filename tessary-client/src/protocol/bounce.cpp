/*
 * Reads and writes bounce messages, whose data member is a DeathLink when the tags contain
 * death_link_tag and a free JSON value otherwise. Reading takes two steps, because the meaning of
 * data depends on the tags: read_internal_bounced collects the raw members, then read_bounced
 * checks the tags and passes data to death_link_from_value if needed. The first failure met is
 * returned as it is. When writing, write_bounce adds the tag itself, so that the reading side
 * recognises the data.
 */
#include "tessary_rs/protocol/bounce.hpp"

#include "tessary_rs/protocol/free_value.hpp"
#include "tessary_rs/protocol/records.hpp"
#include "tessary_rs/protocol/writer.hpp"

#include "protocol/record_rule.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <vector>

namespace tessary_rs::protocol {
namespace {

using detail::field;
using detail::Presence;

Read<std::optional<std::set<std::string>>> read_opt_string_set(BufferedValue&& v) {
    return detail::read_opt<std::set<std::string>, read_string_set>(std::move(v));
}
Read<std::optional<std::set<std::uint32_t>>> read_opt_u32_set(BufferedValue&& v) {
    return detail::read_opt<std::set<std::uint32_t>, read_u32_set>(std::move(v));
}

// Null and a string are both accepted, null giving an empty cause; read_source below refuses null
// because a source is required.
Read<std::optional<std::string>> read_cause(const boost::json::value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>(std::string(v.get_string()));
    return std::unexpected(invalid_type(describe(v), "a string"));
}

Read<std::string> read_source(const boost::json::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    return std::unexpected(invalid_type(describe(v), "a string"));
}

}  // namespace

// Returns the key's position in the list, so "tags" gives 2, and nothing for an unknown key. The
// loop bound must follow the length of the list.
std::optional<std::size_t> bounced_field(std::string_view key) {
    static constexpr std::string_view keys[] = {"games", "slots", "tags", "data"};
    for (std::size_t i = 0; i < 4; ++i) {
        if (keys[i] == key) return i;
    }
    return std::nullopt;
}

Read<InternalBounced> read_internal_bounced(BufferedValue&& body) {
    using R = InternalBounced;
    return detail::read_record<R>(std::move(body), "InternalBounced",
                                  field("games", &R::games, read_opt_string_set, Presence::Optional),
                                  field("slots", &R::slots, read_opt_u32_set, Presence::Optional),
                                  field("tags", &R::tags, read_opt_string_set, Presence::Optional),
                                  field("data", &R::data, read_opt_free_value, Presence::Optional));
}

Read<Bounced> read_bounced(BufferedValue&& body) {
    auto raw = read_internal_bounced(std::move(body));
    if (!raw) return std::unexpected(std::move(raw.error()));
    Bounced out{std::move(raw->games), std::move(raw->slots), std::move(raw->tags), {}};
    // The tags were moved out of raw just above, so the test has to look at out.
    if (out.tags && out.tags->contains(std::string(death_link_tag))) {
        // A death link without data is passed on as null, which fails as an invalid type instead
        // of being accepted as an empty message.
        auto death = death_link_from_value(raw->data ? std::move(*raw->data) : boost::json::value(nullptr));
        if (!death) return std::unexpected(std::move(death.error()));
        out.data = std::move(*death);
    } else {
        out.data = std::move(raw->data);
    }
    return out;
}

// Accepts an array in the order time, cause, source, or an object with those keys; other values
// fail as an invalid type.
Read<DeathLink> death_link_from_value(boost::json::value v) {
    DeathLink out;
    if (v.is_array()) {
        const auto& list = v.get_array();
        constexpr std::string_view element_text = "struct DeathLink with 3 elements";
        // Each length check comes right before its element is read, so the first problem from the
        // left is reported. An array with a faulty time alone reports the time, and one with a
        // good time alone reports length 1.
        if (list.size() < 1) return std::unexpected(invalid_length(0, element_text));
        auto time = util::seconds_to_system_time(list[0]);
        if (!time) return std::unexpected(std::move(time.error()));
        if (list.size() < 2) return std::unexpected(invalid_length(1, element_text));
        auto cause = read_cause(list[1]);
        if (!cause) return std::unexpected(std::move(cause.error()));
        if (list.size() < 3) return std::unexpected(invalid_length(2, element_text));
        auto source = read_source(list[2]);
        if (!source) return std::unexpected(std::move(source.error()));
        // Surplus elements are refused only after the three expected ones were read, so a faulty
        // element takes precedence over the excess length.
        if (list.size() > 3) return std::unexpected(invalid_length(list.size(), "fewer elements in array"));
        return DeathLink{*time, std::move(*cause), std::move(*source)};
    }
    if (v.is_object()) {
        const auto& obj = v.get_object();
        // A free value's object is taken in ascending key order, so that of two faulty members
        // the one whose key sorts first decides the failure.
        std::vector<const boost::json::key_value_pair*> entries;
        for (const auto& kv : obj) entries.push_back(&kv);
        // The known keys sort as cause, source, time, so a faulty cause is reported ahead of a
        // faulty time wherever they stood in the text.
        std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
            return std::string_view(a->key().data(), a->key().size()) <
                   std::string_view(b->key().data(), b->key().size());
        });
        // There is no flag for cause, which may be absent and then keeps its default.
        bool have_time = false, have_source = false;
        // Keys other than these three are skipped without an error.
        for (auto* kv : entries) {
            std::string_view key(kv->key().data(), kv->key().size());
            if (key == "time") {
                auto time = util::seconds_to_system_time(kv->value());
                if (!time) return std::unexpected(std::move(time.error()));
                out.time = *time;
                have_time = true;
            } else if (key == "cause") {
                auto cause = read_cause(kv->value());
                if (!cause) return std::unexpected(std::move(cause.error()));
                out.cause = std::move(*cause);
            } else if (key == "source") {
                auto source = read_source(kv->value());
                if (!source) return std::unexpected(std::move(source.error()));
                out.source = std::move(*source);
                have_source = true;
            }
        }
        // Checked after the loop, so a faulty member is reported before a missing one, and if both
        // are missing, time is named.
        if (!have_time) return std::unexpected(missing_field("time"));
        if (!have_source) return std::unexpected(missing_field("source"));
        return out;
    }
    return std::unexpected(invalid_type(describe(v), "struct DeathLink"));
}

void write_death_link(std::string& out, const DeathLink& death) {
    RecordWriter w = begin_record(out);
    write_time_field(w, "time", death.time);
    write_opt_string_field(w, "cause", death.cause);
    write_string_field(w, "source", death.source);
    end_record(w);
}

void write_bounce(const Bounce& bounce, std::string& out) {
    RecordWriter w = begin_tagged_record(out, "Bounce");
    if (bounce.games) write_text_set_field(w, "games", *bounce.games);
    if (bounce.slots) write_slot_set_field(w, "slots", *bounce.slots);
    if (const auto* death = std::get_if<DeathLink>(&bounce.data)) {
        // Works on a copy, as bounce is const. Being a set, it takes the tag without a duplicate
        // when the caller has already added it, and missing tags become a set with just this one.
        std::set<std::string> tags = bounce.tags.value_or(std::set<std::string>{});
        tags.insert(std::string(death_link_tag));
        write_text_set_field(w, "tags", tags);
        write_bounce_data_field(w, "data", *death);
    } else {
        if (bounce.tags) write_text_set_field(w, "tags", *bounce.tags);
        write_opt_value_field(w, "data", std::get<std::optional<boost::json::value>>(bounce.data));
    }
    end_record(w);
}

}  // namespace tessary_rs::protocol
