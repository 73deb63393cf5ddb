#pragma once
// A mutex that remembers when a holder unwound while holding it (poisoning), and the two ways the
// client takes such a lock: `lock()` fails on a poisoned lock (a broken invariant for most owners),
// `lock_ignore_poison()` hands out the data anyway (for owners that must keep working, such as the
// collapsing logger and the pickup queue).

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace ks_base {

struct PoisonError {
    const char* what() const noexcept { return "poisoned lock: another task failed inside"; }
};

template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
              uncaught_(o.uncaught_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > uncaught_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
        }
        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }
        T& get() const noexcept { return owner_->value_; }

    private:
        friend class Poisonable;
        Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };

    Poisonable() = default;
    template <class... A>
    explicit Poisonable(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
    explicit Poisonable(T value) : value_(std::move(value)) {}

    // Waits for the lock; fails when a previous holder unwound while holding it.
    std::expected<Guard, PoisonError> lock() {
        std::unique_lock l(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
        return Guard(this, std::move(l));
    }

    // Waits for the lock and hands out the data whether or not it is poisoned.
    Guard lock_ignore_poison() { return Guard(this, std::unique_lock(mutex_)); }

    // Never waits. Empty when another thread holds the lock; `poisoned` tells the caller whether
    // the lock it got was poisoned.
    std::optional<Guard> try_lock_ignore_poison(bool* poisoned = nullptr) {
        std::unique_lock l(mutex_, std::try_to_lock);
        if (!l.owns_lock()) return std::nullopt;
        if (poisoned) *poisoned = poisoned_.load(std::memory_order_acquire);
        return Guard(this, std::move(l));
    }

    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace ks_base
