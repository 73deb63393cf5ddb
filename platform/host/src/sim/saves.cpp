/*
 * Keeps one saved character per slot in memory and moves it in and out of the simulated world.
 * enter puts a slot's record into the world, save reads the world back into the slot, and leave
 * saves before leaving. loaded_ names the slot in play, and save and leave do nothing without it.
 */
#include "platform/host/sim/saves.hpp"

#include <stdexcept>

namespace platform::host::sim {

SimSaves::SimSaves(SimWorld& world, SimGameMan& game_man, EventFlagMan* flags)
    : world_(world), game_man_(game_man), flags_(flags) {}

void SimSaves::enter(std::uint32_t slot, SimWorld::Character fresh) {
    // Must come before the slot is read, so that entering the same slot again picks up what was
    // just saved.
    if (loaded_) leave();
    auto it = slots_.find(slot);
    const SavedCharacter saved = it != slots_.end() ? it->second : SavedCharacter{fresh, 0, {}, {}, {}};
    world_.load_character(saved.character);
    game_man_.set_save_slot(slot);
    set_play_time(world_, saved.play_time_ms);
    for (const auto& e : saved.normal) world_.place_item(e.id, e.quantity);
    for (const auto& e : saved.key) world_.place_key_item(e.id, e.quantity);
    if (flags_) flags_->restore(saved.flags);
    loaded_ = slot;
    entered_at_ = world_.host().clock().now();
    play_time_at_entry_ = saved.play_time_ms;
}

void SimSaves::leave() {
    if (!loaded_) return;
    save();
    world_.leave_world();
    loaded_.reset();
}

void SimSaves::save() {
    if (!loaded_) return;
    SavedCharacter kept;
    // A character that leaves while dead has dropped its runes; it loads again alive at a grace.
    const bool dead = world_.hp() <= 0;
    kept.character.hp = dead ? world_.max_hp() : world_.hp();
    kept.character.runes = dead ? 0 : world_.runes();
    kept.character.play_region = world_.play_region();
    kept.character.blessing_level = world_.blessing_level();
    const auto played = std::chrono::duration_cast<std::chrono::milliseconds>(world_.host().clock().now() - entered_at_);
    // Takes the larger of the world's counter and entry time plus elapsed clock time: entered at
    // 4000, 3000 elapsed, counter at 5000 gives 7000.
    kept.play_time_ms = std::max(play_time(world_), play_time_at_entry_ + static_cast<std::uint32_t>(played.count()));
    kept.normal = world_.inventory().normal();
    kept.key = world_.inventory().key();
    if (flags_) kept.flags = flags_->snapshot();
    slots_.insert_or_assign(*loaded_, std::move(kept));
}

const SimSaves::SavedCharacter* SimSaves::saved(std::uint32_t slot) const {
    auto it = slots_.find(slot);
    return it == slots_.end() ? nullptr : &it->second;
}

void SimSaves::put(std::uint32_t slot, SavedCharacter character) {
    // The next save would overwrite a record put here.
    if (loaded_ == slot) throw std::logic_error("the slot's character is loaded");
    slots_.insert_or_assign(slot, std::move(character));
}

}  // namespace platform::host::sim
