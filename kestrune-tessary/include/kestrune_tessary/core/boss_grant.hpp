#pragma once
// The boss spear step of the core tick, for Dovrek (model c4710) and the serpent-hunter spear.
//
// The grant: while the grant gate is open it reads the boss health bar, whether Dovrek's model is
// loaded and whether the spear is held, logs the decision line when the (bar, npc param id, model)
// state changed, and grants the spear when the bar is Dovrek's and no copy is held. The granted
// spear goes to the auto-equip queue and its announcement to the connection log. One spear per bar
// appearance: a grant the game takes without the spear ever showing in the bag (a full bag) would
// otherwise be granted again on every frame. After a grant, the next one waits until the bar goes
// down or shows another character.
//
// The swap: once per fight the spear goes into the player's hand (a held copy is queued for
// equipping; a spear granted this frame is already queued) and the right-hand weapons it replaced
// are remembered; when the bar goes down the player's own weapon is queued back. Meanwhile the
// auto-equip queue's boss-fight hold keeps other weapons out of the hand.
//
// Log target: "kestrune_tessary::core".

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/world_edge_state.hpp"

namespace kestrune_tessary::core {

// Phase 35.
PhaseResult boss_grant_phase(const TickContext& ctx, const WorldEdgeState& world, TickFrame& frame);

// The step's process-wide memory (the logged state, the grant's bar, the fight latch and the swap
// record: a fight outlives any seed) back to its start (test support).
void reset_boss_grant_state();

}  // namespace kestrune_tessary::core
