// The parts of the slot-data application that decide something: the dump, the banner and seed
// lines, the feature switches, the item tables and the guard of the client's own flag band.

#include "ks_logic/core/slot_data.hpp"

#include "core/json_view.hpp"
#include "ks_logic/progression/goal_gate.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ks_logic::slot_data {

using boost::json::value;

namespace {

constexpr std::string_view kCore = "kestrune_tessary::core";

LogLine info(std::string_view target, std::string text) {
    return {LogLevel::Info, std::string(target), std::move(text)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool is_client_reserved_flag(std::uint32_t flag) {
    return flag >= kClientFlagBandFirst && flag <= kClientFlagBandLast;
}

std::string reserved_flags_text(const ReservedFlagDrop& drop) {
    return fmt::format(
        "slot_data: `{}` names event flag(s) [{}] inside the client's own band {}..{} -- DROPPED (the "
        "client keeps its save marker and receipts there; writing them would corrupt its records)",
        drop.key, fmt::join(drop.flags, ", "), kClientFlagBandFirst, kClientFlagBandLast);
}

bool ClientFlagGuard::admit(std::string_view key, std::uint32_t flag) {
    if (!is_client_reserved_flag(flag)) {
        return true;
    }
    auto it = std::find_if(drops_.begin(), drops_.end(), [&](const ReservedFlagDrop& d) { return d.key == key; });
    if (it == drops_.end()) {
        drops_.push_back({std::string(key), {}});
        it = std::prev(drops_.end());
    }
    it->flags.push_back(flag);
    return false;
}

void ClientFlagGuard::filter(std::string_view key, std::vector<std::uint32_t>& flags) {
    std::erase_if(flags, [&](std::uint32_t flag) { return !admit(key, flag); });
}

std::vector<LogLine> ClientFlagGuard::log_lines(std::string_view target) const {
    std::vector<LogLine> lines;
    for (const auto& drop : drops_) {
        lines.push_back({LogLevel::Warn, std::string(target), reserved_flags_text(drop)});
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------

namespace {

void write_compact(const value& v, std::string& out, std::size_t cap);

// A string as JSON text: one that needs no escape is copied between quotes (the dump writes many
// keys, and the serializer's set-up cost a microsecond for each); the rest go through the
// serializer, so the text is the same either way.
void write_string(std::string_view text, std::string& out) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
    });
    if (!plain) {
        out += boost::json::serialize(value(text));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void write_double(double d, std::string& out) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    auto text = fmt::format("{}", d);
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    out += text;
}

// Writes `v` compactly, members in key order, until `out` holds more than `cap` bytes: only so
// much of a large table's text is ever shown, and writing all of it would cost a frame.
void write_compact(const value& v, std::string& out, std::size_t cap) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
        case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
        case boost::json::kind::double_: write_double(v.get_double(), out); break;
        case boost::json::kind::string: write_string(v.get_string(), out); break;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (out.size() > cap) return;
                if (!first) {
                    out += ',';
                }
                first = false;
                write_compact(e, out, cap);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            out += '{';
            // Every member takes at least four bytes ("":0), so no more than this many can be
            // written before the cap: only they need to be found in key order.
            // They are kept in a heap of that many as the object is walked: a list of every member
            // of a table of tens of thousands would take fresh pages on the frame.
            const auto& object = v.get_object();
            const auto by_key = [](const auto* a, const auto* b) { return a->key() < b->key(); };
            const std::size_t room = out.size() > cap ? 0 : cap - out.size();
            const std::size_t needed = std::min(object.size(), room / 4 + 2);
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(needed);
            for (const auto& kv : object) {
                if (members.size() < needed) {
                    members.push_back(&kv);
                    std::push_heap(members.begin(), members.end(), by_key);
                } else if (!members.empty() && kv.key() < members.front()->key()) {
                    std::pop_heap(members.begin(), members.end(), by_key);
                    members.back() = &kv;
                    std::push_heap(members.begin(), members.end(), by_key);
                }
            }
            std::sort_heap(members.begin(), members.end(), by_key);
            bool first = true;
            for (const auto* kv : members) {
                if (out.size() > cap) return;
                if (!first) {
                    out += ',';
                }
                first = false;
                write_string(kv->key(), out);
                out += ':';
                write_compact(kv->value(), out, cap);
            }
            if (needed < object.size()) return;  // cut above: the text goes on past the cap
            out += '}';
            break;
        }
    }
}

bool is_scalar(const value& v) { return !v.is_array() && !v.is_object(); }

// Byte offset after the first `limit` scalars of UTF-8 text, or npos when the text is not longer.
std::size_t cut_point(std::string_view text, std::size_t limit) {
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (scalars == limit) {
                return i;
            }
            ++scalars;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::string dump_value_text(const value& v) {
    std::string text;
    if (is_scalar(v)) {
        write_compact(v, text, std::string::npos);
        return text;
    }
    // Only a table of at most 64 members can be flat: a large one is not walked to find out.
    std::size_t members = 0;
    bool flat = false;
    if (const auto* arr = v.if_array()) {
        members = arr->size();
        flat = members <= 64 && std::all_of(arr->begin(), arr->end(), is_scalar);
    } else {
        const auto& obj = v.get_object();
        members = obj.size();
        flat = members <= 64 && std::all_of(obj.begin(), obj.end(), [](const auto& kv) { return is_scalar(kv.value()); });
    }
    const std::size_t limit = flat ? 4000 : 200;
    // One allocation for most texts: on the frame that writes the dump, each growth of the text
    // could take fresh memory.
    text.reserve(limit + 64);
    // A scalar takes at most four bytes: past this many bytes the text is longer than the limit,
    // and the cut falls where it would in the whole text.
    write_compact(v, text, 4 * limit + 4);
    const auto cut = cut_point(text, limit);
    if (cut == std::string_view::npos) {
        return text;
    }
    return fmt::format("{} ...(truncated, {} entries)", std::string_view(text).substr(0, cut), members);
}

LogLine dump_header_line(std::size_t keys) { return info(kCore, fmt::format("slot_data dump ({} keys):", keys)); }

std::vector<std::string> dump_keys(const boost::json::object& slot) {
    std::vector<std::string> keys;
    keys.reserve(slot.size());
    for (const auto* kv : detail::sorted_members(slot)) keys.emplace_back(kv->key());
    return keys;
}

LogLine dump_member_line(std::string_view key, std::string_view value_text) {
    std::string line;
    line.reserve(key.size() + value_text.size() + 5);
    line.append("  ").append(key).append(" = ").append(value_text);
    return info(kCore, std::move(line));
}

// ---------------------------------------------------------------------------------------------

std::string banner_contract_field(const value& slot) {
    const auto* v = detail::member(slot, "versions");
    if (v != nullptr && v->is_string()) {
        return std::string(v->get_string());
    }
    return "(none)";
}

LogLine banner_line(std::string_view client_version, std::string_view contract_field, std::string_view player_name) {
    return info(kCore, fmt::format("=== KS-TY client {} | contract {} | slot '{}' ===", client_version,
                                   contract_field, player_name));
}

LogLine seed_line(const std::optional<std::string>& prior_seed, std::string_view room_seed,
                  std::string_view player_name) {
    if (prior_seed && *prior_seed != room_seed && !room_seed.empty()) {
        return {LogLevel::Warn, std::string(kCore),
                fmt::format("seed: {} -- SEED CHANGED (previous {}). Everything above this line belongs to a "
                            "DIFFERENT seed; do not read the two halves of this log as one session.",
                            room_seed, *prior_seed)};
    }
    return info(kCore, fmt::format("seed: {} | slot '{}'", room_seed, player_name));
}

// ---------------------------------------------------------------------------------------------

namespace {

// An integer option read by path: an integer in the signed 64-bit range, else 0.
std::int64_t path_int(const value& slot, std::string_view key) {
    const auto* v = detail::option(slot, key);
    return v == nullptr ? 0 : detail::as_i64(*v).value_or(0);
}

}  // namespace

FeatureSwitches read_feature_switches(const value& slot) {
    FeatureSwitches s;
    s.death_link = options::death_link(slot);
    s.amnesty = options::death_link_amnesty(slot);
    s.trap_link = options::trap_link(slot);
    s.region_sync = options::region_sync(slot);
    s.no_equip_load = options::no_equip_load(slot);

    s.goal_unlock_by_regions = path_int(slot, "goal_region_unlock_policy") == 1;
    s.no_weapon_requirements = options::no_weapon_requirements(slot);
    s.spell_slot_length = options::auto_equip(slot);

    s.held_level_option = path_int(slot, "auto_upgrade") != 0;
    s.stone_upgrade_armed = options::read_flag(slot, "auto_upgrade_from_stones");
    s.upgrade_cost_cap = options::upgrade_cost_cap(slot);
    s.regular_stone_cost_cap = static_cast<std::uint32_t>(std::clamp<std::int64_t>(s.upgrade_cost_cap, 0, 4));
    s.auto_upgrade_enabled = s.stone_upgrade_armed || s.held_level_option;

    const auto blessing = path_int(slot, "global_lothewood_blessing");
    s.global_blessing_level = (blessing >= 1 && blessing <= 3) ? static_cast<std::uint32_t>(blessing) : 0;

    if (const auto* cap = detail::member(slot, "lotheBlessingCap")) {
        s.lothe_blessing_cap = static_cast<std::int32_t>(detail::low32(*cap).value_or(0));
    }
    return s;
}

std::vector<LogLine> deathlink_switch_lines(const FeatureSwitches& s) {
    return {info("kestrune_tessary::deathlink", fmt::format("DeathLink: {}", s.death_link ? "ENABLED" : "off"))};
}

std::vector<LogLine> progression_switch_lines(const FeatureSwitches& s) {
    std::vector<LogLine> lines;
    lines.push_back(info("kestrune_tessary::region",
                         fmt::format("goal-gate: unlock policy = {}",
                                     goal_gate::policy_name(s.goal_unlock_by_regions
                                                                ? goal_gate::GoalUnlockPolicy::regions_completed
                                                                : goal_gate::GoalUnlockPolicy::items_held))));
    if (s.no_weapon_requirements) {
        lines.push_back(info("kestrune_tessary::no_weapon_reqs", "no_weapon_requirements: enabled (runtime param zeroing)"));
    }
    if (s.spell_slot_length) {
        lines.push_back(info("kestrune_tessary::spell_slot_length",
                             "spell_slot_length: enabled (all spells normalised to one memory slot)"));
    }
    lines.push_back(info("kestrune_tessary::stone_upgrade",
                         fmt::format("stone_auto_upgrade: {} (held-level option {}, regular stone cost cap {})",
                                     s.stone_upgrade_armed ? "armed" : "off", s.held_level_option ? "on" : "off",
                                     s.regular_stone_cost_cap)));
    lines.push_back(info("kestrune_tessary::upgrades",
                         s.auto_upgrade_enabled
                             ? "auto_upgrade: ENABLED -- raises received weapons to the highest equivalent held "
                               "level across regular (+25) and somber (+10) smithing tracks."
                             : "auto_upgrade: off"));
    lines.push_back(info("kestrune_tessary::upgrades",
                         fmt::format("global_lothe_blessing: {}", s.global_blessing_level != 0 ? "ENABLED" : "off")));
    return lines;
}

// ---------------------------------------------------------------------------------------------

void goods_rows_of_item_map(const ItemMap& item_map, std::unordered_set<std::uint32_t>& rows) {
    for (const auto& [id, host] : item_map) {
        if (host >= 0x40000000 && host <= 0x4FFFFFFF) {
            rows.insert(static_cast<std::uint32_t>(host) & 0x0FFFFFFFu);
        }
    }
}

ItemTables read_item_tables(const value& slot) {
    ItemTables t;
    t.item_map = slot_object_to_map_int(detail::member(slot, "tyIdsToItemIds"));
    t.item_counts = slot_object_to_map_int(detail::member(slot, "itemCounts"));
    if (const auto* bundles = detail::member(slot, "armorBundles"); bundles != nullptr && bundles->is_object()) {
        for (const auto* kv : detail::sorted_members(bundles->get_object())) {
            const auto id = detail::parse_i64_key(kv->key());
            if (!id || !kv->value().is_array()) {
                continue;
            }
            auto members = collect_i32_array(&kv->value());
            if (!members.empty()) {
                t.armor_bundles[*id] = std::move(members);
            }
        }
    }
    goods_rows_of_item_map(t.item_map, t.protected_goods_rows);
    return t;
}

}  // namespace ks_logic::slot_data
