#pragma once
// Large tables made or freed on the file-jobs worker instead of a frame. A reservation of tens of
// thousands of buckets faults its pages in at once (a frame of a millisecond on a busy machine),
// and freeing as many nodes costs as much; a later tick takes a table made this way once it is
// ready, and never waits for it.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "kestrune_tessary/runtime/file_jobs.hpp"

namespace kestrune_tessary::runtime {

// A value that the worker makes; copyable, so that a session record that holds one stays so.
template <class T>
class OffFrame {
public:
    OffFrame() = default;

    template <class Make>
    static OffFrame start(Make make) {
        auto promise = std::make_shared<std::promise<T>>();
        OffFrame made;
        made.future_ = std::make_shared<std::future<T>>(promise->get_future());
        run_file_job([promise, make = std::move(make)]() mutable { promise->set_value(make()); });
        return made;
    }

    bool started() const { return future_ != nullptr; }
    bool ready() const {
        return future_ && future_->valid() && future_->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Only once `ready()`.
    T take() {
        T value = future_->get();
        future_.reset();
        return value;
    }

private:
    std::shared_ptr<std::future<T>> future_;
};

// Hands `value` to the worker to be destroyed there (an empty table is dropped at once).
template <class T>
void free_off_frame(T&& value) {
    if constexpr (requires { value.empty(); }) {
        if (value.empty()) return;
    } else if constexpr (requires { value.has_value(); }) {
        if (!value.has_value()) return;
    }
    // The job holds the only reference, so that the worker is the one that frees it.
    auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    run_file_job(std::function<void()>([held = std::move(held)]() mutable { held.reset(); }));
}

}  // namespace kestrune_tessary::runtime
