/*
 * Turns the slot JSON of a seed into region lock settings, then answers from them whether a play
 * region is closed, which lock opens it and what text to show. read_config does the parsing and
 * derives the capital gate from the tables it has just filled. For a lookup, the raw play region
 * id is folded first, then tested against the area lock ranges, with the built-in table as the
 * second source for a lock name. sorted_lock_names makes ranges of the same kind from lock item
 * names and that table. No function here keeps changing state of its own; the warning latch
 * belongs to the caller.
 */
#include "ks_logic/progression/region.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include <boost/json/value.hpp>

#include "core/json_view.hpp"
#include "ks_logic/core/slot_data.hpp"

namespace ks_logic::region {

using boost::json::value;
namespace jv = ks_logic::slot_data::detail;

namespace {

// A flag: a non-negative integer modulo 2^32.
std::optional<std::uint32_t> flag_of(const value& v) {
    const auto n = jv::as_unsigned(v);
    if (!n) return std::nullopt;
    // The cast drops the high half rather than rejecting the value, so 4294967301 reads as flag 5.
    return static_cast<std::uint32_t>(*n);
}

// A signed 64-bit read whose low 32 bits are kept; floats and integers above 2^63-1 count as 0.
std::uint32_t low32_of_i64(const value* v) {
    if (v == nullptr) return 0;
    const auto n = jv::as_i64(*v);
    if (!n) return 0;
    // Going through the unsigned type makes a negative number wrap: -1 becomes 4294967295, and
    // read_config casts a range bound back to -1.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n));
}

// Collects a flag list and passes it through the guard under the name of the slot member it came
// from. With a null guard the list stays as collected.
std::vector<std::uint32_t> flags_of(const value* array, slot_data::ClientFlagGuard* guard, std::string_view key) {
    auto out = slot_data::collect_u32_array(array);
    if (guard != nullptr) guard->filter(key, out);
    return out;
}

// Keeps the strings of a JSON array in their order, duplicates included, and skips elements of
// other types. A null pointer or a value that is not an array gives an empty list.
std::vector<std::string> strings_of(const value* array) {
    std::vector<std::string> out;
    const auto* a = array == nullptr ? nullptr : array->if_array();
    if (a == nullptr) return out;
    for (const auto& e : *a) {
        if (const auto* s = e.if_string()) out.emplace_back(s->data(), s->size());
    }
    return out;
}

// Returns 0 when the member is absent, is not readable as an unsigned integer or is refused by the
// guard, so callers cannot tell these cases from a stored 0.
std::uint32_t single_flag(const value& slot, std::string_view key, slot_data::ClientFlagGuard* guard) {
    const auto* v = jv::member(slot, key);
    if (v == nullptr) return 0;
    const auto f = flag_of(*v);
    if (!f) return 0;
    if (guard != nullptr && !guard->admit(key, *f)) return 0;
    return *f;
}

// A value that is not an object gives a default trigger, which read_config still appends to the
// list. The flags here are not passed through the guard.
NaturalKeyTrigger read_trigger(const value& v) {
    NaturalKeyTrigger t;
    if (!v.is_object()) return t;
    t.items = strings_of(jv::member(v, "items"));
    t.flags = slot_data::collect_u32_array(jv::member(v, "flags"));
    t.count_items = strings_of(jv::member(v, "countItems"));
    // An unreadable count becomes 0, and counts_great_runes takes 0 as no rune condition.
    if (const auto* c = jv::member(v, "count")) t.count = jv::as_unsigned(*c).value_or(0);
    return t;
}

// One counted item whose name contains the rune text is enough, even when the other names are
// unrelated. The search is case-sensitive and matches anywhere in the name, so plural forms and
// names with a prefix count too.
bool counts_great_runes(const NaturalKeyTrigger& t) {
    if (t.count == 0) return false;
    return std::any_of(t.count_items.begin(), t.count_items.end(),
                       [](const std::string& name) { return name.find("Great Rune") != std::string::npos; });
}

// Boost.JSON stores a number as signed, unsigned or double, so each kind needs its own comparison.
// Both 105 and 105.0 equal 105, while the string "105" does not.
bool json_number_equals(const value& v, std::int64_t n) {
    if (v.is_int64()) return v.get_int64() == n;
    // Without the sign test a negative n would wrap to a huge unsigned number and could match one.
    if (v.is_uint64()) return n >= 0 && v.get_uint64() == static_cast<std::uint64_t>(n);
    if (v.is_double()) return v.get_double() == static_cast<double>(n);
    return false;
}

// The range test and the lock lookup fold once more, without the map: an id already folded stays.
std::uint32_t refold(std::uint32_t id) { return id == 6101010 ? 10000 : plain_fold(id); }

// Both bounds are inclusive and compared as signed numbers, so a range with lo above hi covers
// nothing, and an id of 2^31 or more counts as negative.
bool covers(const AreaLockRange& r, std::uint32_t folded) {
    const auto x = static_cast<std::int32_t>(folded);
    return x >= r.lo && x <= r.hi;
}

std::string quoted_list(std::span<const std::string> names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("\"{}\"", names[i]);
    }
    out += "]";
    return out;
}

// --- the built-in table ---------------------------------------------------------------------------
// The seven rows the seed contract names, then the host world's other regions. The academy region
// (play region 14000 alone) is sealed by the game's own key as well.

constexpr std::string_view kAcademyRegion = "Veilspire Academy";
constexpr std::string_view kAcademyKey = "Cobalt Seal-Key";

// These lists hold folded ids, the form that builtin_by_play_region and the ranges compare
// against. No id stands in two lists; a repeated one would go to the earlier row of kBuiltin.
constexpr std::array<std::uint32_t, 12> kCrestal{30070, 30080, 30100, 30120, 30130, 31180,
                                                 31190, 32040, 32050, 34120, 63000, 63010};
constexpr std::array<std::uint32_t, 10> kFenmarch{30020, 30040, 30110, 31000, 31030,
                                                  31150, 31170, 32010, 61000, 61010};
constexpr std::array<std::uint32_t, 5> kEmberfell{16000, 30090, 31070, 31090, 63020};
constexpr std::array<std::uint32_t, 3> kOstmere{11000, 34140, 35000};
constexpr std::array<std::uint32_t, 13> kRotmoor{30140, 30150, 30160, 31100, 31110, 31200, 31210,
                                                 32070, 32080, 34130, 64000, 64010, 64020};
constexpr std::array<std::uint32_t, 12> kSallowmere{30030, 30050, 30060, 31040, 31050, 31060,
                                                    32020, 34110, 39200, 62000, 62010, 62020};
constexpr std::array<std::uint32_t, 6> kLotheCrestal{40020, 41010, 42020, 69000, 69020, 69030};
constexpr std::array<std::uint32_t, 3> kHarrowgate{10000, 10010, 30000};
constexpr std::array<std::uint32_t, 3> kHollowfen{12010, 12020, 12050};
constexpr std::array<std::uint32_t, 2> kDunmarrow{12030, 12040};
constexpr std::array<std::uint32_t, 2> kAshgrave{13000, 13010};
constexpr std::array<std::uint32_t, 1> kAcademy{14000};
constexpr std::array<std::uint32_t, 3> kGreywater{15000, 15010, 15020};
constexpr std::array<std::uint32_t, 2> kThornwick{18000, 18010};
constexpr std::array<std::uint32_t, 2> kSaltmire{19000, 19010};
constexpr std::array<std::uint32_t, 3> kKorrow{20000, 20010, 20100};
constexpr std::array<std::uint32_t, 3> kBrightmoor{21000, 21010, 21020};
constexpr std::array<std::uint32_t, 2> kEmberdeep{22000, 22010};
constexpr std::array<std::uint32_t, 3> kWyrmhollow{25000, 25010, 25020};
constexpr std::array<std::uint32_t, 2> kCinderReach{28000, 28010};
constexpr std::array<std::uint32_t, 3> kOldmere{30010, 30170, 30180};
constexpr std::array<std::uint32_t, 3> kFrostgale{31010, 31020, 31120};
constexpr std::array<std::uint32_t, 3> kLowmarsh{31220, 32000, 32100};
constexpr std::array<std::uint32_t, 2> kSunkenVigil{33000, 33010};
constexpr std::array<std::uint32_t, 3> kGlimmerdeep{34100, 34150, 34160};
constexpr std::array<std::uint32_t, 2> kRaventor{36000, 36010};
constexpr std::array<std::uint32_t, 3> kDuskwood{40000, 40010, 41000};
constexpr std::array<std::uint32_t, 3> kStonecradle{42000, 42010, 43000};
constexpr std::array<std::uint32_t, 2> kGloamfield{45000, 45010};

// Each row gives the open flag, the region name, the lock name and the folded play regions. The
// lock name is the region name followed by " Lock", which lets region_of_lock get from one to the
// other. The size is fixed at 29, so it has to change along with the rows.
const std::array<BuiltinRegion, 29> kBuiltin{{
    {76301, "Crestal", "Crestal Lock", kCrestal},
    {73100, "Fenmarch", "Fenmarch Lock", kFenmarch},
    {76350, "Mt. Emberfell", "Mt. Emberfell Lock", kEmberfell},
    {76980, "Ostmere", "Ostmere Lock", kOstmere},
    {73207, "Rotmoor", "Rotmoor Lock", kRotmoor},
    {73202, "Sallowmere", "Sallowmere Lock", kSallowmere},
    {76900, "Lothe Crestal", "Lothe Crestal Lock", kLotheCrestal},
    {71003, "Harrowgate", "Harrowgate Lock", kHarrowgate},
    {71010, "Hollowfen", "Hollowfen Lock", kHollowfen},
    {71020, "Dunmarrow", "Dunmarrow Lock", kDunmarrow},
    {71030, "Ashgrave Keep", "Ashgrave Keep Lock", kAshgrave},
    {71050, kAcademyRegion, "Veilspire Academy Lock", kAcademy},
    {71060, "Greywater Coast", "Greywater Coast Lock", kGreywater},
    {71070, "Thornwick Vale", "Thornwick Vale Lock", kThornwick},
    {71080, "Saltmire", "Saltmire Lock", kSaltmire},
    {72000, "Korrow Peaks", "Korrow Peaks Lock", kKorrow},
    {72010, "Brightmoor", "Brightmoor Lock", kBrightmoor},
    {72020, "Emberdeep", "Emberdeep Lock", kEmberdeep},
    {72100, "Wyrmhollow", "Wyrmhollow Lock", kWyrmhollow},
    {72110, "Cinder Reach", "Cinder Reach Lock", kCinderReach},
    {73001, "Oldmere Ruins", "Oldmere Ruins Lock", kOldmere},
    {73010, "Frostgale Rise", "Frostgale Rise Lock", kFrostgale},
    {73300, "Lowmarsh", "Lowmarsh Lock", kLowmarsh},
    {74000, "Sunken Vigil", "Sunken Vigil Lock", kSunkenVigil},
    {74100, "Glimmerdeep", "Glimmerdeep Lock", kGlimmerdeep},
    {76000, "Raventor", "Raventor Lock", kRaventor},
    {76100, "Duskwood", "Duskwood Lock", kDuskwood},
    {76200, "Stonecradle", "Stonecradle Lock", kStonecradle},
    {76981, "Gloamfield", "Gloamfield Lock", kGloamfield},
}};

// Wording for a region that the game also seals itself: sentence goes into the sealed text, phrase
// into the walk-in text. The region must be spelled as region_of_lock returns it.
struct NativeSeal {
    std::string_view region;
    std::string sentence;
    std::string phrase;
};

// The strings are formatted at run time, so the array is a local static built on the first call.
// References and pointers to its elements stay valid afterwards.
const std::array<NativeSeal, 2>& native_seals() {
    static const std::array<NativeSeal, 2> seals{{
        {"Ostmere", "The Great Runes open the game's own seal here, not the region Lock.", "the Great Runes open it"},
        {kAcademyRegion, fmt::format("The {} opens the game's own seal here, not the region Lock.", kAcademyKey),
         fmt::format("the {} opens it", kAcademyKey)},
    }};
    return seals;
}

// Returns null for a region without a seal of its own, and the text functions then use their plain
// wording.
const NativeSeal* native_seal(std::string_view region) {
    for (const auto& seal : native_seals()) {
        if (seal.region == region) return &seal;
    }
    return nullptr;
}

}  // namespace

// --- configuration ------------------------------------------------------------------------------

FlagTable parse_open_flag_table(const value* v, slot_data::ClientFlagGuard* guard, std::string_view key) {
    // A null pointer or a value that is not an object gives an empty table, the same result as an
    // empty object.
    FlagTable out;
    const auto* obj = v == nullptr ? nullptr : v->if_object();
    if (obj == nullptr) return out;
    // The guard is asked in the order sorted_members gives, not in the order of the JSON object.
    for (const auto* kv : jv::sorted_members(*obj)) {
        const auto flag = flag_of(kv->value());
        if (!flag) continue;
        // A refused flag drops the whole entry, so later checks by name see that lock as having no
        // open flag.
        if (guard != nullptr && !guard->admit(key, *flag)) continue;
        out.emplace(std::string(kv->key()), *flag);
    }
    return out;
}

FlagListTable parse_flag_table(const value* v, slot_data::ClientFlagGuard* guard, std::string_view key) {
    FlagListTable out;
    const auto* obj = v == nullptr ? nullptr : v->if_object();
    if (obj == nullptr) return out;
    for (const auto* kv : jv::sorted_members(*obj)) {
        // A member that is not an array gets no entry, while an array that ends up empty still
        // gets one, so presence in the table does not mean that there are flags.
        if (!kv->value().is_array()) continue;
        out.emplace(std::string(kv->key()), flags_of(&kv->value(), guard, key));
    }
    return out;
}

bool all_flags_set(std::uint32_t key_flag, std::span<const std::uint32_t> flags,
                   const std::function<bool(std::uint32_t)>& read) {
    // The key flag is read first and reading stops at the first clear flag. With an empty list the
    // key flag alone decides.
    if (!read(key_flag)) return false;
    for (const auto flag : flags) {
        if (!read(flag)) return false;
    }
    return true;
}

// Tries two sources in turn. Triggers of the capital lock that count Great Runes win; failing
// that, a greenfield slot may get the automatic gate if its capital entries have the right shape.
// Otherwise the default gate is returned. It relies on natural_key_triggers and region_open_flags
// being filled already.
CapitalGate derive_capital_gate(const RegionLockConfig& config, const value& slot) {
    if (const auto it = config.natural_key_triggers.find(std::string(kCapitalLock));
        it != config.natural_key_triggers.end()) {
        const auto& triggers = it->second;
        const auto first = std::find_if(triggers.begin(), triggers.end(), counts_great_runes);
        if (first != triggers.end()) {
            // The highest count among the rune triggers is taken, not the first. With rune
            // triggers of 2 and 5 the gate needs 5, and triggers that count other items are passed
            // over.
            std::uint64_t n = 0;
            for (auto t = first; t != triggers.end(); ++t) {
                if (counts_great_runes(*t)) n = std::max(n, t->count);
            }
            return {CapitalGate::Kind::GreatRunes, n};
        }
    }
    const auto* profile = jv::member(slot, "profile");
    if (profile == nullptr || !profile->is_string() || profile->get_string() != "greenfield") return {};
    if (!config.region_open_flags.contains(std::string(kCapitalLock))) return {};
    const auto* graces = jv::member(slot, "regionGraces");
    const auto* capital_graces = graces == nullptr ? nullptr : jv::member(*graces, kCapitalLock);
    // The grace list has to be present and empty. A missing list, one of another type or one with
    // elements all lead to the default gate.
    if (capital_graces == nullptr || !capital_graces->is_array() || !capital_graces->get_array().empty()) return {};
    const auto* reveals = jv::member(slot, "lockRevealFlags");
    const auto* capital_reveals = reveals == nullptr ? nullptr : jv::member(*reveals, kCapitalLock);
    // A missing reveal list does not stop the automatic gate; it merely leaves nothing to test.
    if (capital_reveals != nullptr && capital_reveals->is_array()) {
        const auto& list = capital_reveals->get_array();
        auto holds = [&](std::int64_t n) {
            return std::any_of(list.begin(), list.end(), [&](const value& e) { return json_number_equals(e, n); });
        };
        // Both numbers together rule the automatic gate out. A list holding 105 without 182 still
        // gets it.
        if (holds(105) && holds(182)) return {};
    }
    return {CapitalGate::Kind::Automatic, 0};
}

// Reads each member on its own, so an absent or malformed one leaves its part of the config at the
// default and the rest is still read. The order matters in one place: the open flags and the key
// triggers must come before the capital gate.
RegionLockConfig read_config(const value& slot, slot_data::ClientFlagGuard* guard) {
    RegionLockConfig c;
    c.region_open_flags = parse_open_flag_table(jv::member(slot, "regionOpenFlags"), guard, "regionOpenFlags");

    if (const auto* ranges = jv::member(slot, "areaLockFlags"); ranges != nullptr && ranges->is_array()) {
        for (const auto& e : ranges->get_array()) {
            const auto* r = e.if_array();
            // Rows with fewer than three elements are skipped, and elements after the third are
            // ignored.
            if (r == nullptr || r->size() < 3) continue;
            // A row is kept even if one of its numbers cannot be read, and that number becomes 0.
            // The range flag does not go through the guard.
            c.area_lock_ranges.push_back({static_cast<std::int32_t>(low32_of_i64(&(*r)[0])),
                                          static_cast<std::int32_t>(low32_of_i64(&(*r)[1])),
                                          low32_of_i64(&(*r)[2])});
        }
    }

    if (const auto* nk = jv::member(slot, "naturalKeyTriggers"); nk != nullptr && nk->is_object()) {
        for (const auto& kv : nk->get_object()) {
            // The entry is created before anyOf is checked, so a lock without a usable list stays
            // in the table with no triggers.
            auto& list = c.natural_key_triggers[std::string(kv.key())];
            const auto* any_of = jv::member(kv.value(), "anyOf");
            if (any_of == nullptr || !any_of->is_array()) continue;
            for (const auto& t : any_of->get_array()) list.push_back(read_trigger(t));
        }
    }

    c.capital_gate = derive_capital_gate(c, slot);
    // Copies the rune count of the gate, and is 0 for the other kinds, including the automatic
    // one.
    c.great_runes_required = c.capital_gate.kind == CapitalGate::Kind::GreatRunes ? c.capital_gate.great_runes : 0;

    c.random_start.done_flag = single_flag(slot, "randomStartDoneFlag", guard);
    c.random_start.warp_flag = single_flag(slot, "randomStartWarpFlag", guard);
    // Read as a signed number so that a negative id keeps its low 32 bits; single_flag reads
    // unsigned numbers instead.
    c.random_start.area_id = low32_of_i64(jv::member(slot, "randomStartAreaId"));
    // This value is a grace id, so it is read without the guard.
    c.random_start.grace_id = single_flag(slot, "randomStartGraceId", nullptr);

    c.lock_reveal_flags = parse_flag_table(jv::member(slot, "lockRevealFlags"), guard, "lockRevealFlags");
    c.region_graces = parse_flag_table(jv::member(slot, "regionGraces"), guard, "regionGraces");
    c.grace_items = parse_open_flag_table(jv::member(slot, "graceItems"), guard, "graceItems");

    if (const auto* ga = jv::member(slot, "graceAttunement"); ga != nullptr && ga->is_object()) {
        for (const auto& kv : ga->get_object()) {
            if (!kv.value().is_object()) continue;
            GraceAttunement group;
            if (const auto* t = jv::member(kv.value(), "threshold")) {
                // A threshold that cannot be read leaves the default of the group in place.
                if (const auto n = jv::as_unsigned(*t)) group.threshold = static_cast<std::uint32_t>(*n);
            }
            group.members = slot_data::collect_u32_array(jv::member(kv.value(), "members"));
            group.bloom = flags_of(jv::member(kv.value(), "bloom"), guard, "graceAttunement");
            // Tested after the guard has filtered the list, so a group whose bloom flags were all
            // refused is dropped along with its members and threshold.
            if (group.bloom.empty()) continue;
            c.grace_attunement.emplace(std::string(kv.key()), std::move(group));
        }
    }

    if (const auto* lg = jv::member(slot, "lockGrantItems"); lg != nullptr && lg->is_object()) {
        for (const auto& kv : lg->get_object()) {
            const auto* items = kv.value().if_array();
            if (items == nullptr) continue;
            std::vector<std::uint32_t> ids;
            for (const auto& e : *items) {
                // Elements without a usable low half are skipped. A lock whose array yields no ids
                // is still entered with an empty list.
                if (const auto low = jv::low32(e)) ids.push_back(*low);
            }
            c.lock_grant_items.emplace(std::string(kv.key()), std::move(ids));
        }
    }
    return c;
}

// --- the built-in table ---------------------------------------------------------------------------

std::span<const BuiltinRegion> builtin_regions() { return kBuiltin; }

// The match is exact and includes the suffix. The returned pointer refers to the static table, so
// it outlives the name passed in.
const BuiltinRegion* builtin_by_lock(std::string_view lock_name) {
    for (const auto& row : kBuiltin) {
        if (row.lock == lock_name) return &row;
    }
    return nullptr;
}

// Expects a folded id: 63000 finds Crestal, while the raw 6300000 finds nothing.
const BuiltinRegion* builtin_by_play_region(std::uint32_t folded) {
    for (const auto& row : kBuiltin) {
        if (std::find(row.play_regions.begin(), row.play_regions.end(), folded) != row.play_regions.end()) {
            return &row;
        }
    }
    return nullptr;
}

// Splits the lock names among the items into three groups: names the table does not know, names
// whose row has no open flag, and usable ones that add a region and its ranges. Sorting first
// makes the result independent of the item order.
BakedFallback sorted_lock_names(std::span<const std::string> item_names) {
    std::vector<std::string> names;
    for (const auto& name : item_names) {
        // The strict size comparison rejects an item named by the bare suffix, which would leave
        // an empty region name.
        if (name.size() > kLockSuffix.size() && name.ends_with(kLockSuffix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    // std::unique removes neighbouring duplicates only, so it depends on the sort above. Without
    // it a repeated item would add its ranges twice.
    names.erase(std::unique(names.begin(), names.end()), names.end());

    BakedFallback out;
    for (auto& name : names) {
        const auto* row = builtin_by_lock(name);
        if (row == nullptr) {
            out.unmapped_names.push_back(std::move(name));
        } else if (!row->open_flag) {
            out.unflagged_names.push_back(std::move(name));
        } else {
            for (const auto id : row->play_regions) {
                const auto signed_id = static_cast<std::int32_t>(id);
                // Each play region becomes a range one id wide. "Harrowgate Lock" gives 10000 to
                // 10000, 10010 to 10010 and 30000 to 30000, all with flag 71003.
                out.ranges.push_back({signed_id, signed_id, *row->open_flag});
            }
            out.regions.emplace_back(std::move(name), *row->open_flag);
        }
    }
    return out;
}

// One received lock is enough. Unknown and unflagged names are not asked about, and a fallback
// without regions gives false.
bool baked_lock_lookup(const BakedFallback& fallback, const std::function<bool(std::string_view)>& received) {
    return std::any_of(fallback.regions.begin(), fallback.regions.end(),
                       [&](const auto& region) { return received(region.first); });
}

// Each warning is filled in only when its list has names, while the prepared line is always set,
// even with zero regions.
PrepareLines prepare_lines(const BakedFallback& fallback) {
    PrepareLines lines;
    if (!fallback.unmapped_names.empty()) {
        lines.unmapped_warning = fmt::format(
            "baked region-lock fallback: unknown lock name(s) {} -- a foreign region granularity this client cannot "
            "map; ignored (rename to the baked '<Region> Lock' names to enforce them)",
            quoted_list(fallback.unmapped_names));
    }
    if (!fallback.unflagged_names.empty()) {
        lines.unflagged_warning = fmt::format(
            "baked region-lock fallback: {} name baked region(s) with no resolved open flag --              cannot "
            "gate; ignored",
            quoted_list(fallback.unflagged_names));
    }
    lines.prepared = fmt::format(
        "baked region-lock fallback PREPARED: {} region(s), {} kick range(s) -- COLD until a scoped '<Region> Lock' is "
        "received",
        fallback.regions.size(), fallback.ranges.size());
    return lines;
}

std::string armed_line(std::size_t regions, std::size_t ranges) {
    return fmt::format(
        "baked region-lock fallback ARMED: {} region(s), {} kick range(s) (first scoped Lock          received)",
        regions, ranges);
}

// --- play regions -----------------------------------------------------------------------------------

std::uint32_t plain_fold(std::uint32_t raw) { return static_cast<std::int32_t>(raw) < 1'000'000 ? raw : raw / 100; }

// Brings a raw play region id to the form used by the table and the ranges. Ids from 1000000 up
// lose their last two digits, so 6300010 becomes 63000, and smaller ones stay as they are. The
// area and block decide just one ambiguous id.
std::uint32_t fold_play_region(std::uint32_t raw, std::uint8_t area, std::uint8_t block) {
    // This has to come before the division, which would turn 6101010 into 61010, a Fenmarch id.
    // 10000 belongs to Harrowgate.
    if (raw == 6101010) return 10000;
    const std::uint32_t folded = plain_fold(raw);
    // Other raw ids also fold to 61010, for example 6101000. They mean 10000 in area 10, block 0,
    // and stay 61010 elsewhere.
    if (area == 10 && block == 0 && folded == 61010) return 10000;
    return folded;
}

// With overlapping ranges the earliest in the list wins, whatever the state of its flag. The
// pointer refers into the caller's list and is valid only as long as that list is unchanged.
const AreaLockRange* first_covering_range(std::uint32_t folded, std::span<const AreaLockRange> ranges) {
    const std::uint32_t x = refold(folded);
    for (const auto& r : ranges) {
        if (covers(r, x)) return &r;
    }
    return nullptr;
}

// Tells whether a covering range is still closed. Unlike first_covering_range it passes over
// ranges whose flag is set, so if two ranges cover an id and only the first is open, the second
// still counts.
bool locked_range_hit(std::uint32_t folded, std::span<const AreaLockRange> ranges, std::uint32_t gate_flag,
                      const FlagReader& flag_set) {
    const std::uint32_t x = refold(folded);
    for (const auto& r : ranges) {
        if (!covers(r, x) || flag_set(r.flag)) continue;
        // A gate flag of 0 means no gate. Otherwise the hit counts only while the gate flag is
        // set; later ranges need no look because they share that gate.
        return gate_flag == 0 ? true : flag_set(gate_flag);
    }
    return false;
}

// Names the lock that belongs to a region, without regard to whether it has been received. The
// slot's own ranges and flags come first, and the built-in table answers when they give no name.
std::optional<std::string> lock_for_play_region(std::uint32_t folded, std::span<const AreaLockRange> ranges,
                                                const FlagTable& region_open_flags) {
    const std::uint32_t x = refold(folded);
    if (const auto* range = first_covering_range(x, ranges); range != nullptr && !region_open_flags.empty()) {
        const std::string* best = nullptr;
        for (const auto& [name, flag] : region_open_flags) {
            // Several locks can share a flag. Taking the smallest name gives the same answer
            // whatever order the table is iterated in.
            if (flag == range->flag && (best == nullptr || name < *best)) best = &name;
        }
        if (best != nullptr) return *best;
    }
    if (const auto* row = builtin_by_play_region(x)) return std::string(row->lock);
    return std::nullopt;
}

// --- texts ------------------------------------------------------------------------------------------

std::string_view region_of_lock(std::string_view lock_name) {
    // Returns a view into the caller's string, so that string must outlive the result. A name
    // without the suffix comes back whole.
    if (lock_name.ends_with(kLockSuffix)) lock_name.remove_suffix(kLockSuffix.size());
    return lock_name;
}

// The id shown when no lock is known is the raw one, not the folded one. The killed flag changes
// just the closing note.
std::string sealed_region_text(std::uint32_t raw, const std::optional<std::string>& lock_name, bool killed) {
    const std::string_view note = killed ? "Kicked out." : "Returning to Hearthall Hold.";
    if (!lock_name) {
        return fmt::format("SEALED REGION (area {}). Come back once you receive this region's Lock. {}", raw, note);
    }
    const std::string_view region = region_of_lock(*lock_name);
    if (const auto* seal = native_seal(region)) {
        return fmt::format("SEALED REGION: {}. Come back once you receive \"{}\". {} {}", region, *lock_name,
                           seal->sentence, note);
    }
    return fmt::format("SEALED REGION: {}. Come back once you receive \"{}\". {}", region, *lock_name, note);
}

std::string unlocked_text(std::string_view region, bool walk_in) {
    // Seals are not looked up in this case, so Ostmere gets the plain text too unless it is a
    // walk-in.
    if (!walk_in) return fmt::format("Region unlocked: {}", region);
    if (const auto* seal = native_seal(region)) {
        return fmt::format("Region unlocked: {} -- walk in, {} (no grace warp)", region, seal->phrase);
    }
    return fmt::format("Region unlocked: {} -- walk in, no grace warp", region);
}

// Warns once per stay in the goal area. The first call with locks missing sets the latch and
// returns the text, and later calls stay silent even if the number changes from 3 to 2. A call
// outside the area, or with nothing missing, clears the latch so that the next case warns again.
std::optional<std::string> outstanding_locks_warning(bool in_goal_area, std::span<const std::string> required_items,
                                                     const std::function<bool(std::string_view)>& received,
                                                     bool& latch) {
    constexpr std::string_view kLock = " Lock";
    std::size_t missing = 0;
    for (const auto& name : required_items) {
        // The size test guards the subtraction, which would wrap for a shorter name and make
        // compare throw.
        const bool is_lock = name.size() >= kLock.size() && name.compare(name.size() - kLock.size(), kLock.size(), kLock) == 0;
        if (is_lock && !received(name)) ++missing;
    }
    if (in_goal_area && missing > 0) {
        if (latch) return std::nullopt;
        latch = true;
        return fmt::format("{} Region Lock(s) outstanding -- the ending will not count yet.", missing);
    }
    latch = false;
    return std::nullopt;
}

// Gives no line when there is no lock name or no rune requirement. Open needs both conditions: a
// held lock with 1 of 2 runes still reads closed.
std::optional<std::string> door_state_name(std::string_view lock_name, bool lock_held, std::uint64_t runes_held,
                                           std::uint64_t runes_required) {
    if (lock_name.empty() || runes_required == 0) return std::nullopt;
    const bool open = lock_held && runes_held >= runes_required;
    return fmt::format("Ostmere gate: {} {}; Great Runes {}/{} -- {}; no grace warp, enter from Crestal", lock_name,
                       lock_held ? "held" : "missing", runes_held, runes_required, open ? "open" : "closed");
}

}  // namespace ks_logic::region
