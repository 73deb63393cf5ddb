#pragma once
// The spear grant for the boss whose fight needs the serpent-hunter spear (Dovrek, model c4710).
// The decision follows the character behind the boss health bar, never the arena, so it still
// finds Dovrek when an enemy randomiser has moved him. Both functions are stateless: the tick
// reads the game, remembers what it logged and owns the grant's consequences.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ks_logic::boss_healthbar {

inline constexpr std::uint32_t kDovrekModel = 4710;
inline constexpr std::uint32_t kSpear = 17030000;
inline constexpr std::string_view kGrantedText = "Serpent-Hunter granted for Dovrek";

// A fact the tick could or could not read this frame.
enum class TriState : std::uint8_t { No, Yes, Unreadable };
std::string_view to_string(TriState state);

// The character model an npc param id names: ids of eight decimal digits are "CCCC____".
std::optional<std::uint32_t> decode_model(std::uint32_t npc_param_id);
// Whether the id belongs to Dovrek (47100000 and the 9999 ids after it).
bool is_dovrek(std::uint32_t npc_param_id);

// The decision line for the log; none when there is nothing to say (no bar and the model is not
// known to be loaded). A bar whose npc param id is 0 counts as no bar.
std::optional<std::string> grant_decision(bool bar_present, std::uint32_t npc_param_id, TriState model_loaded,
                                          TriState spear_held);

// The item grant: (full item id, quantity) -> whether the game took it.
using GrantFn = std::function<bool(std::uint32_t, std::uint32_t)>;

// Grants one spear when the bar is Dovrek's (Yes: Dovrek's, No: someone else's, Unreadable: no
// bar could be read) and the spear is known not to be held; the announcement when the grant
// reports success.
std::optional<std::string> grant_spear(const GrantFn& grant, TriState dovrek_bar, TriState spear_held);

}  // namespace ks_logic::boss_healthbar
