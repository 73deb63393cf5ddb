#pragma once
// The game's rows that a seed's shop passes rewrite (its `ShopLineupParam` rows and the goods rows
// whose icons the shelves change), and what each field held before the client first changed it.
// A seed change puts them back, so that the next seed's shops start from the game's own rows and
// not from the last seed's rolls; the host does not read its tables again by itself.
//
// Any thread; the record has its own lock. Log target: "kestrune_tessary::shop_rows".

#include <cstddef>
#include <cstdint>

namespace kestrune_tessary::shop_rows {

enum class GameTable : std::uint8_t { ShopLineup, Goods };

// Notes what a field held before its first change by the client; a field already noted keeps its
// first value (the game's).
void note_original(GameTable table, std::uint32_t row, std::size_t offset, std::size_t size, std::uint64_t bits);

// Puts every noted field back as the game had it and forgets them. The number of rows put back;
// without the host's parameter repository (no tables, so none of the client's writes in them)
// the record is only dropped.
std::size_t put_back_originals();

namespace test_support {
// A new game process: its tables hold none of the client's writes, so there is nothing to put back.
void forget_originals();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_rows
