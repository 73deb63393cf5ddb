#pragma once
// The simulated host's talk scripts as the client reaches them: the talk-script environments the
// host builds on request (bound to a character, answering queries, running commands) and the
// rebirth menu that command 113 opens. Queries answer 0 unless a scenario scripts them; query 59
// with the arguments 19 and 0 tells whether the rebirth menu is open. Closing the menu (a scenario
// step, as the player confirms new attributes) leaves the host's callback pending for some frames.
//
//   sim::SimTalk talk(world);
//   talk.script_query(25, {13}, 1);          // a game menu is open
//   ... the client runs command 113 ...
//   talk.close_rebirth_menu({12, 10, 10, 10, 10, 10, 10, 10});
//
// Environment record (host memory): the pending-callback pair (two u64 words) at 0x20 and 0x28.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/host.hpp"
#include "platform/host/sim/world.hpp"

namespace platform::host::sim {

class SimTalk {
public:
    // Makes the host build talk-script environments from now on (and the game's frame step that
    // retires a pending callback).
    explicit SimTalk(SimWorld& world);
    ~SimTalk();
    SimTalk(const SimTalk&) = delete;
    SimTalk& operator=(const SimTalk&) = delete;

    // A query with these exact arguments answers `result` / fails with `text` from now on.
    void script_query(std::int32_t id, std::vector<std::int32_t> arguments, std::int32_t result);
    void fail_query(std::int32_t id, std::vector<std::int32_t> arguments, std::string text);
    // Command 113 runs but opens no menu (the game refused it silently).
    void ignore_rebirth_command(bool ignore) { ignore_rebirth_ = ignore; }
    // Every command fails with this text (nothing: commands run).
    void fail_commands(std::optional<std::string> text) { command_failure_ = std::move(text); }

    bool rebirth_menu_open() const { return menu_open_; }
    // The player confirms the rebirth menu with these attributes and leaves it; the callback of the
    // talk script stays pending for `pending_frames` frames (-1: for good).
    void close_rebirth_menu(const std::array<std::int32_t, 8>& attributes, int pending_frames = 2);
    // Sets the callback pending for `frames` frames (-1: for good) without touching the menu.
    void set_callback_pending(int frames);

    std::vector<std::int32_t> commands() const { return commands_; }
    std::size_t environments_created() const { return created_.size(); }
    std::pair<std::int32_t, std::int32_t> creation_arguments(std::size_t i) const { return created_.at(i); }

private:
    class Environment;
    friend class Environment;
    void frame_end();
    std::uintptr_t record_ = 0;  // the pending-callback pair of every environment

    SimWorld& world_;
    std::map<std::pair<std::int32_t, std::vector<std::int32_t>>, std::int32_t> answers_;
    std::map<std::pair<std::int32_t, std::vector<std::int32_t>>, std::string> failures_;
    bool ignore_rebirth_ = false;
    std::optional<std::string> command_failure_;
    bool menu_open_ = false;
    int pending_frames_ = 0;
    std::vector<std::int32_t> commands_;
    std::vector<std::pair<std::int32_t, std::int32_t>> created_;
};

}  // namespace platform::host::sim
