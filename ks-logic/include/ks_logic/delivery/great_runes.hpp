#pragma once
// The great runes as the host tracks them: the goods rows a rune is held as (the boss's drop and,
// once restored at its altar, a second variant 7957 rows on), the flags that record a boss kill and
// an altar restore, the names the seed's items carry, and the possession flags the host counts to
// open the capital.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks_logic::great_runes {

// The restored variant of a rune's goods row sits this far above its canonical row.
inline constexpr std::uint32_t kSecondVariantOffset = 7957;

struct GreatRuneRow {
    std::uint32_t canonical = 0;  // EquipParamGoods row
    std::uint16_t boss_flag = 0;
    std::uint32_t restore_flag = 0;

    constexpr std::uint32_t second_variant() const { return canonical + kSecondVariantOffset; }
    friend bool operator==(const GreatRuneRow&, const GreatRuneRow&) = default;
};

inline constexpr std::array<GreatRuneRow, 6> kGreatRuneTable{{
    {191, 9101, 34100500},
    {192, 9130, 34130050},
    {193, 9104, 34140700},
    {194, 9122, 34120500},
    {195, 9112, 34140710},
    {196, 9120, 34150000},
}};

struct GreatRuneName {
    std::string_view name;  // the seed's item name, compared byte for byte
    std::uint32_t possession_flag = 0;
};

// Rows 0 to 5 are the runes of the table above; the seventh has no goods row of its own.
inline constexpr std::array<GreatRuneName, 7> kGreatRuneNames{{
    {"Great Rune of the Ashen Warden", 171},
    {"Great Rune of the Drowned Saint", 172},
    {"Great Rune of the Thorn Regent", 173},
    {"Great Rune of the Hollow Star", 174},
    {"Great Rune of the Iron Matron", 175},
    {"Great Rune of the Veiled Moon", 176},
    {"Great Rune of the Unborn Heir", 177},
}};

// The capital gate's prerequisites, in this order; the host re-derives 182 from 171 to 177.
inline constexpr std::array<std::uint32_t, 2> kCapitalPrerequisiteFlags{105, 182};

// The altar flags equal the canonical goods rows.
inline constexpr std::uint32_t kFirstAltarFlag = 191;
inline constexpr std::uint32_t kLastAltarFlag = 196;

// The row of a canonical or restored goods row (the 28-bit row, not the full id).
std::optional<GreatRuneRow> lookup(std::uint32_t goods);

// Either variant of a rune satisfies a want of the other.
bool same_goods(std::uint32_t a, std::uint32_t b);

// Whether the flag is one of the seven possession flags (171 to 177).
constexpr bool is_possession_flag(std::uint32_t flag) { return flag >= 171 && flag <= 177; }

// The possession flag of a great rune's item name.
std::optional<std::uint32_t> name_of(std::string_view name);

// Possession flag -> the locations of this seed that flag detects, ascending.
using PossessionMap = std::map<std::uint32_t, std::vector<std::int64_t>>;

// The one line that says which possession flags wait for their locations.
std::string possession_mode(const PossessionMap& map);

}  // namespace ks_logic::great_runes
