#pragma once
// The simulated host's talk scripts (ESD) as the client reaches them, in two ways:
//
// - The host's talk-script command object, whose virtual table's second entry is the handler every
//   talk command passes through, and a talk-script thread that issues commands through that entry
//   (so that a detour of the handler sees them first).
// - The talk-script environments the host builds on request (bound to a character, answering
//   queries, running commands) and the rebirth menu that command 113 opens. Queries answer 0
//   unless a scenario scripts them; query 59 with the arguments 19 and 0 tells whether the rebirth
//   menu is open. Closing the menu (a scenario step, as the player confirms new attributes) leaves
//   the host's callback pending for some frames.
//
//   sim::SimTalk talk(world);
//   talk.open_shop(100500, 100524);          // command 22 on the talk-script thread
//   talk.script_query(25, {13}, 1);          // a game menu is open
//   ... the client runs command 113 ...
//   talk.close_rebirth_menu({12, 10, 10, 10, 10, 10, 10, 10});
//
// Records (host memory):
//   context: the sim's own pointer at 0x00; talk id (u32) at 0x08.
//   command: command id (a value) at 0x00; argument array pointer at 0x10; argument count (u32)
//     at 0x18.
//   value (16 bytes): kind (u32) at 0x00 (1 Int32, 2 Float32, 3 String); at 0x08 the i32, the
//     f32, or a pointer to zero-terminated UTF-16 text.
//   environment: the pending-callback pair (two u64 words) at 0x20 and 0x28.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/host/host.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"

namespace platform::host::sim {

class SimTalk {
public:
    using Arg = std::variant<std::int32_t, float, std::string>;

    // What the host's own handler saw of one command.
    struct Handled {
        std::uint32_t talk_id = 0;
        Arg command;
        std::vector<Arg> args;
    };

    static constexpr std::uint64_t kHandlerRva = 0x9F3A10;

    // Defines the handler in the image, builds the command object and its virtual table and makes
    // the talk-command binding answer with that table; makes the host build talk-script
    // environments from now on (and the game's frame step that retires a pending callback).
    explicit SimTalk(SimWorld& world);
    ~SimTalk();
    SimTalk(const SimTalk&) = delete;
    SimTalk& operator=(const SimTalk&) = delete;

    // --- the talk-command object ----------------------------------------------------------------
    std::uintptr_t vtable() const { return vtable_; }
    // Whether the binding knows this build's talk-command object.
    void set_binding_known(bool known);

    // One command through the object's second virtual-table entry, on a talk-script thread of its
    // own (the call returns when the host has handled it). Returns the handler's result.
    bool command(std::uint32_t talk_id, Arg command, std::vector<Arg> args);
    bool open_shop(std::int32_t first_row, std::int32_t last_row, std::uint32_t talk_id = 1000);
    // The same entry called with raw record pointers (null ones too), on the calling thread.
    bool raw_call(std::uintptr_t context, std::uintptr_t command);

    // The host handler's answer from now on.
    void set_result(bool result);
    std::vector<Handled> handled() const;

    // --- talk-script environments ---------------------------------------------------------------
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
    static bool native_handler(std::uintptr_t context, std::uintptr_t command);
    bool call(std::uint32_t talk_id, const Arg& command, const std::vector<Arg>& args);
    void frame_end();

    SimWorld& world_;
    SimHost& host_;

    // The talk-command object.
    std::uintptr_t object_ = 0;
    std::uintptr_t vtable_ = 0;
    mutable std::mutex mutex_;
    std::vector<Handled> handled_;
    bool result_ = true;

    // The environments.
    std::uintptr_t record_ = 0;  // the pending-callback pair of every environment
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
