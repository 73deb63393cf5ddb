/*
 * Plays the game's talk-script side: it builds a command the way the host lays it out in memory,
 * calls the handler through a vtable and records what the native handler receives. The handler's
 * address leads into the host's image, so a detour enabled on it comes first. A second half
 * supplies script environments whose queries and commands are answered from scripted tables and a
 * simulated menu. The constructor hooks this object into the host's vtable, environment factory
 * and frame end, and the destructor undoes those three.
 */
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

// Type tags of a value. A value takes 16 bytes, with the tag at 0 and the payload at 8.
constexpr std::uint32_t kInt32 = 1;
constexpr std::uint32_t kFloat32 = 2;
constexpr std::uint32_t kString = 3;

constexpr std::uintptr_t kPendingA = 0x20;
constexpr std::uintptr_t kPendingB = 0x28;
constexpr std::int32_t kRebirthCommand = 113;
constexpr std::int32_t kMenuQuery = 59;

// The handler's first bytes as the build has them.
constexpr std::array<std::uint8_t, 16> kTalkPrologue{0x48, 0x89, 0x5C, 0x24, 0x10, 0x48, 0x89, 0x74,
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
        // The stored pointer leads into the string inside the vector, so the vector must not
        // reallocate while the value is in use.
        mem::write<std::uint64_t>(at + 8, reinterpret_cast<std::uintptr_t>(texts.back().c_str()));
    }
}

// Reverses write_value. A null text pointer gives an empty string, units are cut to one byte each,
// and an unknown tag is read as an integer.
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

// One script environment. It holds a reference to the SimTalk whose tables it reads and changes,
// so it must not outlive it.
class SimTalk::Environment final : public EsdEnvironment {
public:
    explicit Environment(SimTalk& talk) : talk_(talk) {}

    void bind(std::uintptr_t character) override { bound_ = character; }

    std::expected<std::int32_t, EsdError> query(std::int32_t id, std::span<const std::int32_t> arguments) override {
        if (auto gone = unbound()) return std::unexpected(*gone);
        std::pair key{id, std::vector<std::int32_t>(arguments.begin(), arguments.end())};
        // Scripted failures win over the menu state and scripted answers. The key is the id
        // together with the exact argument list, and a query that nobody scripted gives 0.
        if (auto it = talk_.failures_.find(key); it != talk_.failures_.end()) return std::unexpected(EsdError{it->second});
        // For these arguments the menu state decides, so an answer scripted under the same key is
        // not reached.
        if (id == kMenuQuery && key.second == std::vector<std::int32_t>{19, 0}) return talk_.menu_open_ ? 1 : 0;
        if (auto it = talk_.answers_.find(key); it != talk_.answers_.end()) return it->second;
        return 0;
    }

    std::expected<void, EsdError> command(std::int32_t id) override {
        if (auto gone = unbound()) return std::unexpected(*gone);
        if (talk_.command_failure_) return std::unexpected(EsdError{*talk_.command_failure_});
        // Recorded after both failure checks, so a refused command neither enters the list nor
        // opens the menu.
        talk_.commands_.push_back(id);
        if (id == kRebirthCommand && !talk_.ignore_rebirth_) talk_.menu_open_ = true;
        return {};
    }

    std::array<std::uint64_t, 2> pending_callback() const override {
        return {mem::read<std::uint64_t>(talk_.record_ + kPendingA), mem::read<std::uint64_t>(talk_.record_ + kPendingB)};
    }

private:
    // The host's environment follows the character it was bound to: a character freed by a
    // reload leaves it with nothing to run against.
    std::optional<EsdError> unbound() const {
        if (bound_ == 0) return EsdError{"talk-script environment is not bound to a character"};
        if (bound_ != talk_.world_.main_player() || !talk_.world_.in_world()) {
            return EsdError{"talk-script environment's character is gone"};
        }
        return std::nullopt;
    }

    SimTalk& talk_;
    std::uintptr_t bound_ = 0;
};

SimTalk::SimTalk(SimWorld& world) : world_(world), host_(world.host()) {
    host_.define_function(kHandlerRva, kTalkPrologue, code_address(&SimTalk::native_handler));
    object_ = host_.arena().allocate(0x20);
    vtable_ = host_.arena().allocate(0x40);
    // The slot holds the image address and not the native function's, so that hooking code sees an
    // address the host can detour.
    mem::write<std::uint64_t>(vtable_ + 8, host_.image_base() + kHandlerRva);
    mem::write<std::uint64_t>(object_, vtable_);
    host_.set_talk_command_vtable(vtable_);

    record_ = host_.arena().allocate(0x40);
    // The factory and the frame-end step capture this, which is why the destructor has to clear
    // them.
    host_.set_esd_factory([this](std::int32_t a, std::int32_t b)
                              -> std::expected<std::unique_ptr<EsdEnvironment>, EsdError> {
        created_.emplace_back(a, b);
        return std::make_unique<Environment>(*this);
    });
    host_.set_frame_end([this] { frame_end(); });
}

SimTalk::~SimTalk() {
    host_.set_talk_command_vtable(0);
    host_.set_esd_factory({});
    host_.set_frame_end({});
}

// Withdraws or restores the vtable the host reports. The table itself stays, so raw_call works
// either way.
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
    // Room for the command and its arguments, so that no push moves a text whose address has been
    // written already.
    texts.reserve(args.size() + 1);
    alignas(16) std::uint8_t context[0x20] = {};
    alignas(16) std::uint8_t record[0x20] = {};
    // 16 bytes per argument plus 16 spare for the rounding below. Two arguments take 48 bytes; if
    // 8 go to alignment, 40 remain for the 32 needed.
    std::vector<std::uint8_t> values(std::max<std::size_t>(args.size(), 1) * 16 + 16);
    const auto ctx = reinterpret_cast<std::uintptr_t>(context);
    const auto cmd = reinterpret_cast<std::uintptr_t>(record);
    // Rounds up to a multiple of 16: 0x1008 becomes 0x1010, and an aligned address stays.
    const auto array = (reinterpret_cast<std::uintptr_t>(values.data()) + 15) & ~std::uintptr_t{15};
    // native_handler is static and finds its object through this first word.
    mem::write<std::uint64_t>(ctx, reinterpret_cast<std::uintptr_t>(this));
    mem::write<std::uint32_t>(ctx + 8, talk_id);
    write_value(cmd, command, texts);
    for (std::size_t i = 0; i < args.size(); ++i) write_value(array + 16 * i, args[i], texts);
    mem::write<std::uint64_t>(cmd + 0x10, array);
    mem::write<std::uint32_t>(cmd + 0x18, static_cast<std::uint32_t>(args.size()));
    return raw_call(ctx, cmd);
}

// Runs the call on a thread of its own and waits for it, so the handler and its hooks run away
// from the caller's thread while the captured locals stay alive.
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
    // The values have been copied out of the caller's memory by now; the lock covers only the
    // shared list and the result.
    std::lock_guard l(self->mutex_);
    self->handled_.push_back(std::move(h));
    return self->result_;
}

// Scripting the same id and arguments again replaces the earlier answer.
void SimTalk::script_query(std::int32_t id, std::vector<std::int32_t> arguments, std::int32_t result) {
    answers_[{id, std::move(arguments)}] = result;
}

void SimTalk::fail_query(std::int32_t id, std::vector<std::int32_t> arguments, std::string text) {
    failures_[{id, std::move(arguments)}] = std::move(text);
}

void SimTalk::close_rebirth_menu(const std::array<std::int32_t, 8>& attributes, int pending_frames) {
    // Attributes are written only while the player's data exists; the menu closes in either case.
    if (world_.player_game_data() != 0) world_.set_attributes(attributes);
    menu_open_ = false;
    set_callback_pending(pending_frames);
}

// A positive count is run down by frame_end, zero clears the pending word at once, and a negative
// count leaves it set until the next call here.
void SimTalk::set_callback_pending(int frames) {
    pending_frames_ = frames;
    mem::write<std::uint64_t>(record_ + kPendingA, frames != 0 ? 1 : 0);
    mem::write<std::uint64_t>(record_ + kPendingB, 0);
}

void SimTalk::frame_end() {
    // With 2 pending frames the first frame end leaves the word set and the second clears it.
    if (pending_frames_ > 0 && --pending_frames_ == 0) mem::write<std::uint64_t>(record_ + kPendingA, 0);
}

}  // namespace platform::host::sim
