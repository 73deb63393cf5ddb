#pragma once
// What the session hands the overlay shell: the mod's frame part and its menu-bar rows over
// the locked session state.

#include <memory>
#include <string>

#include "shared/overlay.hpp"

namespace kestrune_tessary::core {

class CoreState;

class CoreModOverlay final : public shared::overlay::ModOverlay {
public:
    explicit CoreModOverlay(CoreState& state) : state_(state) {}
    // Not while a respec runs: the game then has all input and the overlay draws nothing.
    void render_overlay(platform::gfx::Frame& frame) override;
    void settings_rows(platform::gfx::Frame& frame, shared::overlay::MenuBar& bar) override;
    // The connection log's parts, with the own game's locations marked.
    std::string format_message_part(const tessary_rs::client::TextPart& part, ks_base::Clock::Monotonic at) override;

private:
    CoreState& state_;
};

}  // namespace kestrune_tessary::core
