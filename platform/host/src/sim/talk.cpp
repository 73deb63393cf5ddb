#include "platform/host/sim/talk.hpp"

#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace mem = platform::host::memory;

namespace {
constexpr std::uintptr_t kPendingA = 0x20;
constexpr std::uintptr_t kPendingB = 0x28;
constexpr std::int32_t kRebirthCommand = 113;
constexpr std::int32_t kMenuQuery = 59;
}  // namespace

class SimTalk::Environment final : public EsdEnvironment {
public:
    explicit Environment(SimTalk& talk) : talk_(talk) {}

    void bind(std::uintptr_t character) override { bound_ = character; }

    std::expected<std::int32_t, EsdError> query(std::int32_t id, std::span<const std::int32_t> arguments) override {
        if (auto gone = unbound()) return std::unexpected(*gone);
        std::pair key{id, std::vector<std::int32_t>(arguments.begin(), arguments.end())};
        if (auto it = talk_.failures_.find(key); it != talk_.failures_.end()) return std::unexpected(EsdError{it->second});
        if (id == kMenuQuery && key.second == std::vector<std::int32_t>{19, 0}) return talk_.menu_open_ ? 1 : 0;
        if (auto it = talk_.answers_.find(key); it != talk_.answers_.end()) return it->second;
        return 0;
    }

    std::expected<void, EsdError> command(std::int32_t id) override {
        if (auto gone = unbound()) return std::unexpected(*gone);
        if (talk_.command_failure_) return std::unexpected(EsdError{*talk_.command_failure_});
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

SimTalk::SimTalk(SimWorld& world) : world_(world) {
    record_ = world_.host().arena().allocate(0x40);
    world_.host().set_esd_factory([this](std::int32_t a, std::int32_t b)
                                      -> std::expected<std::unique_ptr<EsdEnvironment>, EsdError> {
        created_.emplace_back(a, b);
        return std::make_unique<Environment>(*this);
    });
    world_.host().set_frame_end([this] { frame_end(); });
}

SimTalk::~SimTalk() {
    world_.host().set_esd_factory({});
    world_.host().set_frame_end({});
}

void SimTalk::script_query(std::int32_t id, std::vector<std::int32_t> arguments, std::int32_t result) {
    answers_[{id, std::move(arguments)}] = result;
}

void SimTalk::fail_query(std::int32_t id, std::vector<std::int32_t> arguments, std::string text) {
    failures_[{id, std::move(arguments)}] = std::move(text);
}

void SimTalk::close_rebirth_menu(const std::array<std::int32_t, 8>& attributes, int pending_frames) {
    if (world_.player_game_data() != 0) world_.set_attributes(attributes);
    menu_open_ = false;
    set_callback_pending(pending_frames);
}

void SimTalk::set_callback_pending(int frames) {
    pending_frames_ = frames;
    mem::write<std::uint64_t>(record_ + kPendingA, frames != 0 ? 1 : 0);
    mem::write<std::uint64_t>(record_ + kPendingB, 0);
}

void SimTalk::frame_end() {
    if (pending_frames_ > 0 && --pending_frames_ == 0) mem::write<std::uint64_t>(record_ + kPendingA, 0);
}

}  // namespace platform::host::sim
