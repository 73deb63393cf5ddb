#pragma once
// The one rule by which every record and message body of the protocol is read, and the generic
// list, set, map and optional readers. A record is described by a table of fields (key, member,
// reader, presence); read_record applies the rule to that table:
//
//  - object form: members matched by exact key in document order, unknown keys passed over, a
//    known key given twice refused before its value is read, the first required field missing
//    (in declaration order) refused at the end;
//  - array form: element i is field i; a short array fails at the first missing field, a long
//    one after the last field;
//  - anything else: "invalid type: <found>, expected struct <Name>".

#include "tessary_rs/protocol/buffered.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessary_rs::protocol::detail {

enum class Presence : std::uint8_t {
    Required,   // must be given in both forms
    Optional,   // may be left out of an object; an array must still hold its element
    Defaulted,  // may be left out of either form; the record's default value stays
};

template <class Rec, class T>
struct Field {
    std::string_view key;
    T Rec::*member;
    Read<T> (*read)(BufferedValue&&);
    Presence presence = Presence::Required;
};

template <class Rec, class T>
constexpr Field<Rec, T> field(std::string_view key, T Rec::*member, Read<T> (*read)(BufferedValue&&),
                              Presence presence = Presence::Required) {
    return Field<Rec, T>{key, member, read, presence};
}

inline std::string elements_text(std::size_t n) {
    return fmt::format("{} element{}", n, n == 1 ? "" : "s");
}

// Up-front reservation: at most 1 MiB of element storage, however long the input claims to be.
template <class T>
std::size_t capped_reserve(std::size_t count, std::size_t cap_bytes = std::size_t{1} << 20) {
    std::size_t cap = cap_bytes / (sizeof(T) == 0 ? 1 : sizeof(T));
    return count < cap ? count : cap;
}

template <class Rec, class... F>
Read<Rec> read_record(BufferedValue&& value, std::string_view name, const F&... fields) {
    constexpr std::size_t n = sizeof...(F);
    Rec rec{};
    std::optional<ReadError> failure;
    // Reads `v` into field `index` of `rec`; records the failure.
    auto read_into = [&](std::size_t index, BufferedValue&& v) {
        std::size_t i = 0;
        (
            [&](const auto& f) {
                if (i++ != index) return;
                auto r = f.read(std::move(v));
                if (r) rec.*(f.member) = std::move(*r);
                else failure = std::move(r.error());
            }(fields),
            ...);
    };
    const std::array<std::string_view, n> keys{fields.key...};
    const std::array<Presence, n> presence{fields.presence...};

    if (auto* obj = value.get_if<BufferedObject>()) {
        std::array<bool, n> taken{};
        for (auto& [key, v] : *obj) {
            std::size_t index = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (keys[i] == key) {
                    index = i;
                    break;
                }
            }
            if (index == n) continue;
            if (taken[index]) return std::unexpected(duplicate_field(keys[index]));
            taken[index] = true;
            read_into(index, std::move(v));
            if (failure) return std::unexpected(std::move(*failure));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!taken[i] && presence[i] == Presence::Required) {
                return std::unexpected(missing_field(keys[i]));
            }
        }
        return rec;
    }
    if (auto* list = value.get_if<BufferedList>()) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= list->size()) {
                if (presence[i] == Presence::Defaulted) continue;
                return std::unexpected(
                    invalid_length(list->size(), fmt::format("struct {} with {}", name, elements_text(n))));
            }
            read_into(i, std::move((*list)[i]));
            if (failure) return std::unexpected(std::move(*failure));
        }
        if (list->size() > n) {
            return std::unexpected(
                invalid_length(list->size(), fmt::format("{} in sequence", elements_text(n))));
        }
        return rec;
    }
    return std::unexpected(invalid_type(describe(value), fmt::format("struct {}", name)));
}

template <class T, Read<T> (*R)(BufferedValue&&)>
Read<std::optional<T>> read_opt(BufferedValue&& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = R(std::move(v));
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
}

template <class T, Read<T> (*R)(BufferedValue&&)>
Read<std::vector<T>> read_list(BufferedValue&& v) {
    auto* list = v.get_if<BufferedList>();
    if (!list) return std::unexpected(invalid_type(describe(v), "a sequence"));
    std::vector<T> out;
    out.reserve(capped_reserve<T>(list->size()));
    for (auto& e : *list) {
        auto r = R(std::move(e));
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

template <class T, Read<T> (*R)(BufferedValue&&)>
Read<std::set<T>> read_set(BufferedValue&& v) {
    auto* list = v.get_if<BufferedList>();
    if (!list) return std::unexpected(invalid_type(describe(v), "a sequence"));
    std::set<T> out;
    for (auto& e : *list) {
        auto r = R(std::move(e));
        if (!r) return std::unexpected(std::move(r.error()));
        out.insert(std::move(*r));
    }
    return out;
}

// A JSON object read as a map: keys through `K`, values through `V`; a repeated key keeps the
// value given last, without failure.
template <class Map, class KeyFn, class ValueFn>
Read<Map> read_map(BufferedValue&& v, KeyFn&& read_key, ValueFn&& read_value) {
    auto* obj = v.get_if<BufferedObject>();
    if (!obj) return std::unexpected(invalid_type(describe(v), "a map"));
    Map out;
    if constexpr (requires { out.reserve(std::size_t{}); }) {
        out.reserve(capped_reserve<typename Map::value_type>(obj->size()));
    }
    for (auto& [key, value] : *obj) {
        auto k = read_key(std::move(key));
        if (!k) return std::unexpected(std::move(k.error()));
        auto val = read_value(std::move(value));
        if (!val) return std::unexpected(std::move(val.error()));
        if constexpr (requires { out.append(*k, *val); }) {
            out.append(*k, *val);
        } else {
            out.insert_or_assign(std::move(*k), std::move(*val));
        }
    }
    if constexpr (requires { out.settle(); }) out.settle();
    return out;
}

}  // namespace tessary_rs::protocol::detail
