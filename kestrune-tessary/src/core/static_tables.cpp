#include "kestrune_tessary/core/static_tables.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json/value.hpp>

#include "ks_base/log.hpp"
#include "shared/utils.hpp"
#include "tessary_rs/data/game.hpp"

namespace kestrune_tessary::core {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

StaticTableLocation locate_static_table(std::string_view name, const std::optional<fs::path>& library_dir,
                                        const std::optional<fs::path>& mod_dir) {
    std::optional<fs::path> first_tried;
    if (library_dir) {
        auto p = *library_dir / name;
        if (is_file(p)) return {p, StaticTablePlace::BesideLibrary};
        first_tried = p;
    }
    if (mod_dir && !(library_dir && same_folder(*library_dir, *mod_dir))) {
        auto p = *mod_dir / name;
        if (is_file(p)) return {p, StaticTablePlace::ModDirectory};
        if (!first_tried) first_tried = p;
    }
    return {first_tried.value_or(fs::path(name)), StaticTablePlace::Absent};
}

namespace {

// The line a search logs for where it found the table (or that it did not).
void log_static_table_search(std::string_view name, const StaticTableLocation& found) {
    const auto shown = found.path.string();
    if (found.unusable && found.place != StaticTablePlace::Absent) {
        ks_base::log::warn(kStaticTableTarget, "static table: {} at {} is unusable ({}); skipped as if absent", name,
                          shown, *found.unusable);
        return;
    }
    switch (found.place) {
        case StaticTablePlace::BesideLibrary:
            ks_base::log::info(kStaticTableTarget, "static table: {} <- {} (beside TY client DLL)", name, shown);
            break;
        case StaticTablePlace::ModDirectory:
            ks_base::log::warn(kStaticTableTarget,
                              "static table: {} <- {} (legacy mh3/mod-directory fallback; not found beside TY "
                              "client DLL)",
                              name, shown);
            break;
        case StaticTablePlace::Absent:
            ks_base::log::warn(kStaticTableTarget, "static table: {} absent; looked first at {}", name, shown);
            break;
    }
}

struct TableFolders {
    std::optional<fs::path> library_dir;
    std::optional<fs::path> mod_dir;
};

TableFolders table_folders() {
    // Either folder may be unknown; that only narrows the search, the failure is not this
    // search's to report.
    TableFolders folders;
    if (auto dir = shared::utils::client_dll_path()) folders.library_dir = std::move(*dir);
    if (auto dir = shared::utils::mod_directory()) folders.mod_dir = dir->get();
    return folders;
}

ks_logic::check_lots::CheckLotsTable read_check_lots_table(StaticTableLocation& found) {
    if (found.place == StaticTablePlace::Absent) return {};
    std::ifstream in(found.path, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
        found.unusable = "it could not be read";
        return {};
    }
    auto table = ks_logic::check_lots::parse_table(text);
    if (!table) {
        found.unusable = std::move(table.error());
        return {};
    }
    return std::move(*table);
}

}  // namespace

const StaticTableLocation& find_static_table(const StaticTables& tables, std::string_view name) {
    static const StaticTableLocation kNotShipped{};
    const StaticTableLocation* found = &kNotShipped;
    if (name == kShoplineupFlagsFile) {
        found = &tables.shoplineup;
    } else if (name == kCheckLotsTableFile) {
        found = &tables.check_lots;
    } else if (name == kDeathAwardPairsFile) {
        found = &tables.death_award;
    }
    log_static_table_search(name, *found);
    return *found;
}

const ks_logic::check_lots::CheckLotsTable& load_check_lots_table(const StaticTables& tables) {
    (void)find_static_table(tables, kCheckLotsTableFile);
    return tables.check_lots_table;
}

StaticTables read_static_tables() {
    const auto folders = table_folders();
    return read_static_tables_in(folders.library_dir, folders.mod_dir);
}

StaticTables read_static_tables_in(const std::optional<fs::path>& library_dir, const std::optional<fs::path>& mod_dir) {
    StaticTables tables;
    tables.shoplineup = locate_static_table(kShoplineupFlagsFile, library_dir, mod_dir);
    if (tables.shoplineup.place != StaticTablePlace::Absent) {
        auto read = slot_data::read_shoplineup_flags(tables.shoplineup.path);
        if (read) {
            tables.shoplineup_flags = std::move(*read);
        } else {
            tables.shoplineup.unusable = std::move(read.error());
        }
    }
    tables.check_lots = locate_static_table(kCheckLotsTableFile, library_dir, mod_dir);
    tables.check_lots_table = read_check_lots_table(tables.check_lots);
    tables.death_award = locate_static_table(kDeathAwardPairsFile, library_dir, mod_dir);
    tables.death_award_table = death_award_sweep::read_table(tables.death_award.path);
    if (tables.death_award.place != StaticTablePlace::Absent) {
        if (!tables.death_award_table) {
            tables.death_award.unusable = "it could not be read";
        } else if (!*tables.death_award_table) {
            tables.death_award.unusable = tables.death_award_table->error();
        }
    }
    tables.flag_poll_config = flagpoll::read_config_file();
    return tables;
}

std::vector<std::pair<std::string, std::string>> collect_dump_lines(const boost::json::value& slot,
                                                                   std::span<const std::string> keys) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto* object = slot.if_object();
    if (object == nullptr) return out;
    out.reserve(keys.size());
    for (const auto& key : keys) {
        if (const auto* value = object->if_contains(key)) {
            out.emplace_back(key, ks_logic::slot_data::dump_value_text(*value));
        }
    }
    return out;
}

void own_item_names(const ks_logic::slot_data::ItemMap& item_map, ks_logic::slot_data::ItemMap::const_iterator& next,
                    std::size_t count, const tessary_rs::data::game::GameIndex* own_game,
                    std::vector<std::string>& names) {
    if (own_game == nullptr || !own_game->known()) {
        next = item_map.end();
        return;
    }
    for (; next != item_map.end() && count != 0; ++next, --count) {
        if (auto entry = tessary_rs::data::game::item_name_or_placeholder(*own_game, next->first)) {
            names.push_back(entry->name.str());
        }
    }
}

}  // namespace kestrune_tessary::core
