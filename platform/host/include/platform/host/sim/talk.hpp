#pragma once
// The simulated talk scripts (ESD): the host's talk-script command object, whose virtual table's
// second entry is the handler every talk command passes through, and a talk-script thread that
// issues commands through that entry (so that a detour of the handler sees them first).
//
// Records (host memory):
//   context: the sim's own pointer at 0x00; talk id (u32) at 0x08.
//   command: command id (a value) at 0x00; argument array pointer at 0x10; argument count (u32)
//     at 0x18.
//   value (16 bytes): kind (u32) at 0x00 (1 Int32, 2 Float32, 3 String); at 0x08 the i32, the
//     f32, or a pointer to zero-terminated UTF-16 text.
//
//   sim::SimTalk talk(host);
//   talk.open_shop(100500, 100524);   // command 22 on the talk-script thread

#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/host/sim/sim_host.hpp"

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

    // Defines the handler in the image, builds the command object and its virtual table and
    // makes the talk-command binding answer with that table.
    explicit SimTalk(SimHost& host);
    ~SimTalk();
    SimTalk(const SimTalk&) = delete;
    SimTalk& operator=(const SimTalk&) = delete;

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

private:
    static bool native_handler(std::uintptr_t context, std::uintptr_t command);
    bool call(std::uint32_t talk_id, const Arg& command, const std::vector<Arg>& args);

    SimHost& host_;
    std::uintptr_t object_ = 0;
    std::uintptr_t vtable_ = 0;
    mutable std::mutex mutex_;
    std::vector<Handled> handled_;
    bool result_ = true;
};

}  // namespace platform::host::sim
