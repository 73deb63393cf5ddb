#pragma once
// A one-shot channel: one value goes from a sender to a receiver, possibly on another thread and
// a later frame. The receiver is polled without blocking and can tell "not yet" from "never":
// a sender dropped without sending closes the channel.
//
//   auto [tx, rx] = oneshot::channel<int>();
//   tx.send(7);
//   auto v = rx.try_recv();   // 7; a second try_recv reports Closed

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessary_rs::client::oneshot {

enum class RecvError {
    Empty,   // nothing has been sent yet; the sender is still there
    Closed,  // the sender went away without a value, or the value was taken already
};

namespace detail {
template <class T>
struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { close(); }

    // Completes the channel. Returns false (and drops the value) when the receiver is gone.
    bool send(T value) {
        if (!state_) return false;
        auto s = std::move(state_);
        std::lock_guard lock(s->mutex);
        s->sender_alive = false;
        if (!s->receiver_alive) return false;
        s->value.emplace(std::move(value));
        return true;
    }

    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    void close() {
        if (!state_) return;
        auto s = std::move(state_);  // keeps the state alive while its mutex is held
        std::lock_guard lock(s->mutex);
        s->sender_alive = false;
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The value once it is there; never blocks.
    std::expected<T, RecvError> try_recv() {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        if (state_->value) {
            T v = std::move(*state_->value);
            state_->value.reset();
            lock.unlock();
            close();
            return v;
        }
        if (!state_->sender_alive) {
            lock.unlock();
            close();
            return std::unexpected(RecvError::Closed);
        }
        return std::unexpected(RecvError::Empty);
    }

private:
    void close() {
        if (!state_) return;
        auto s = std::move(state_);  // keeps the state alive while its mutex is held
        std::lock_guard lock(s->mutex);
        s->receiver_alive = false;
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tessary_rs::client::oneshot
