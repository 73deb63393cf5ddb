#pragma once
// The session as the runtime services see it, and `CoreHandle`, the one lock that the host's task
// thread and the overlay's render thread both hold for a whole frame.

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "ks_base/error.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace shared::overlay {
class ModOverlay;
}

namespace shared::core {

class ConnectionDriver;

// The connection tags the seed's options ask for, as the slot-data application recorded them.
struct SeedTags {
    bool death_link = false;
    bool trap_link = false;
    bool region_sync = false;
    friend bool operator==(const SeedTags&, const SeedTags&) = default;
};

// The client's session state, behind the interface the runtime services and the connection
// driver call.
class Session {
public:
    virtual ~Session() = default;
    // One frame of the per-frame task, with the handle locked: pump the connection and, when the
    // player has been in the world long enough, run the core tick.
    virtual void update(bool not_in_world) = 0;
    // Takes the fatal error the connection driver holds, if any, leaving in its place an error
    // that says the full one is shown elsewhere (the driver stays halted).
    virtual std::optional<ks_base::Error> take_pending_fatal_error() { return std::nullopt; }

    // The session's connection driver; null for a session that has none.
    virtual ConnectionDriver* connection_driver() { return nullptr; }
    // The core tick, run by the driver's `update` once the connection and the world allow it.
    virtual void core_tick() {}
    // A connected frame of the world-entry hold, on which the core tick does not run yet: what
    // must be seen before the player's first input in the world is taken here.
    virtual void world_entry_hold_frame() {}
    // Looks for the player's edits of the configuration file; run by the driver's `update` on
    // every frame, connected or not, so that an edit can bring back a connection that is down.
    virtual void watch_config() {}
    // Runs one console command ("!" and its word) with its optional argument text; false when the
    // word is not a command.
    virtual bool handle_command(std::string_view command, std::optional<std::string_view> argument) {
        (void)command;
        (void)argument;
        return false;
    }
    // What the mod adds to the overlay shell; null for a session without one.
    virtual overlay::ModOverlay* mod_overlay() { return nullptr; }
    // The seed's tag options once its slot data is applied; nothing before.
    virtual std::optional<SeedTags> seed_tags() const { return std::nullopt; }
};

}  // namespace shared::core

namespace shared {

// A shared, reference-counted holder of the one session behind a poisonable lock.
class CoreHandle {
public:
    CoreHandle() = default;
    explicit CoreHandle(std::unique_ptr<core::Session> session)
        : cell_(std::make_shared<Cell>(std::move(session))) {}

    explicit operator bool() const { return cell_ != nullptr; }
    long use_count() const { return cell_.use_count(); }
    void reset() { cell_.reset(); }

    // Runs `body(session)` with the lock held for the whole call. A lock left poisoned by an
    // earlier frame is a broken invariant, but reporting it on every frame would block the
    // calling host thread on a new message box each time: the first user that finds it poisoned
    // reports it once for the process, and each user (its `inert` flag) then logs one error line
    // and stays off. Returns false when the body did not run.
    template <class F>
    bool with_lock(std::string_view user, bool& inert, F&& body) {
        if (inert || !cell_) return false;
        auto guard = cell_->session.lock();
        if (!guard) {
            inert = true;
            if (!cell_->poison_reported.exchange(true)) {
                try {
                    ks_base::panic("the session lock is poisoned: a frame failed while holding it");
                } catch (const ks_base::Panic&) {
                }
            }
            ks_base::log::error("shared", "{}: the session lock is poisoned; {} stays off for the rest of the process",
                       user, user);
            return false;
        }
        body(***guard);
        return true;
    }

private:
    struct Cell {
        explicit Cell(std::unique_ptr<core::Session> s) : session(std::move(s)) {}
        ks_base::Poisonable<std::unique_ptr<core::Session>> session;
        std::atomic<bool> poison_reported{false};
    };
    std::shared_ptr<Cell> cell_;
};

}  // namespace shared
