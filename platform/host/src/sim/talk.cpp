#include "platform/host/sim/talk.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace {

namespace mem = platform::host::memory;

using Handler = bool (*)(std::uintptr_t, std::uintptr_t);

constexpr std::uint32_t kInt32 = 1;
constexpr std::uint32_t kFloat32 = 2;
constexpr std::uint32_t kString = 3;

// The handler's first bytes as the build has them.
constexpr std::array<std::uint8_t, 16> kPrologue{0x48, 0x89, 0x5C, 0x24, 0x10, 0x48, 0x89, 0x74,
                                                 0x24, 0x18, 0x57, 0x48, 0x83, 0xEC, 0x30, 0x48};

// One value in the host's form; texts as UTF-16 in `texts`.
void write_value(std::uintptr_t at, const SimTalk::Arg& arg, std::vector<std::u16string>& texts) {
    if (const auto* i = std::get_if<std::int32_t>(&arg)) {
        mem::write<std::uint32_t>(at, kInt32);
        mem::write<std::int32_t>(at + 8, *i);
    } else if (const auto* f = std::get_if<float>(&arg)) {
        mem::write<std::uint32_t>(at, kFloat32);
        mem::write<float>(at + 8, *f);
    } else {
        const auto& text = std::get<std::string>(arg);
        texts.emplace_back(text.begin(), text.end());  // the tests' texts are ASCII
        mem::write<std::uint32_t>(at, kString);
        mem::write<std::uint64_t>(at + 8, reinterpret_cast<std::uintptr_t>(texts.back().c_str()));
    }
}

SimTalk::Arg read_value(std::uintptr_t at) {
    switch (mem::read<std::uint32_t>(at)) {
        case kFloat32: return mem::read<float>(at + 8);
        case kString: {
            std::string out;
            for (auto p = mem::read_pointer(at + 8); p != 0; p += 2) {
                const auto unit = mem::read<std::uint16_t>(p);
                if (unit == 0) break;
                out.push_back(static_cast<char>(unit));
            }
            return out;
        }
        default: return mem::read<std::int32_t>(at + 8);
    }
}

}  // namespace

SimTalk::SimTalk(SimHost& host) : host_(host) {
    host_.define_function(kHandlerRva, kPrologue, code_address(&SimTalk::native_handler));
    object_ = host_.arena().allocate(0x20);
    vtable_ = host_.arena().allocate(0x40);
    mem::write<std::uint64_t>(vtable_ + 8, host_.image_base() + kHandlerRva);
    mem::write<std::uint64_t>(object_, vtable_);
    host_.set_talk_command_vtable(vtable_);
}

SimTalk::~SimTalk() { host_.set_talk_command_vtable(0); }

void SimTalk::set_binding_known(bool known) { host_.set_talk_command_vtable(known ? vtable_ : 0); }

void SimTalk::set_result(bool result) {
    std::lock_guard l(mutex_);
    result_ = result;
}

std::vector<SimTalk::Handled> SimTalk::handled() const {
    std::lock_guard l(mutex_);
    return handled_;
}

bool SimTalk::raw_call(std::uintptr_t context, std::uintptr_t command) {
    // The entry in the table is the handler's address; what runs there is the function's current
    // code (the detour's once one is enabled).
    const std::uintptr_t entry = mem::read_pointer(mem::read_pointer(object_) + 8);
    return as_function<Handler>(host_.callable(entry))(context, command);
}

bool SimTalk::call(std::uint32_t talk_id, const Arg& command, const std::vector<Arg>& args) {
    std::vector<std::u16string> texts;
    texts.reserve(args.size() + 1);
    alignas(16) std::uint8_t context[0x20] = {};
    alignas(16) std::uint8_t record[0x20] = {};
    std::vector<std::uint8_t> values(std::max<std::size_t>(args.size(), 1) * 16 + 16);
    const auto ctx = reinterpret_cast<std::uintptr_t>(context);
    const auto cmd = reinterpret_cast<std::uintptr_t>(record);
    const auto array = (reinterpret_cast<std::uintptr_t>(values.data()) + 15) & ~std::uintptr_t{15};
    mem::write<std::uint64_t>(ctx, reinterpret_cast<std::uintptr_t>(this));
    mem::write<std::uint32_t>(ctx + 8, talk_id);
    write_value(cmd, command, texts);
    for (std::size_t i = 0; i < args.size(); ++i) write_value(array + 16 * i, args[i], texts);
    mem::write<std::uint64_t>(cmd + 0x10, array);
    mem::write<std::uint32_t>(cmd + 0x18, static_cast<std::uint32_t>(args.size()));
    return raw_call(ctx, cmd);
}

bool SimTalk::command(std::uint32_t talk_id, Arg command, std::vector<Arg> args) {
    bool result = false;
    std::thread talk_thread([&] { result = call(talk_id, command, args); });
    talk_thread.join();
    return result;
}

bool SimTalk::open_shop(std::int32_t first_row, std::int32_t last_row, std::uint32_t talk_id) {
    return command(talk_id, std::int32_t{22}, {first_row, last_row});
}

bool SimTalk::native_handler(std::uintptr_t context, std::uintptr_t command) {
    // The host's own handler finds its script through the context; without one it does nothing.
    if (context == 0 || command == 0) return false;
    auto* self = reinterpret_cast<SimTalk*>(mem::read_pointer(context));
    Handled h;
    h.talk_id = mem::read<std::uint32_t>(context + 8);
    h.command = read_value(command);
    const auto count = mem::read<std::uint32_t>(command + 0x18);
    const auto array = mem::read_pointer(command + 0x10);
    for (std::uint32_t i = 0; i < count; ++i) h.args.push_back(read_value(array + 16 * i));
    std::lock_guard l(self->mutex_);
    self->handled_.push_back(std::move(h));
    return self->result_;
}

}  // namespace platform::host::sim
