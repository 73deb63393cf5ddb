#pragma once
// The store behind a module's configure entry: it keeps the last value the application handed
// over, under its own lock, for the module's frames to read and the hand-over to be checked.

#include <mutex>
#include <optional>
#include <utility>

namespace kestrune_tessary::core::detail {

template <typename T>
class SeamStore {
public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        last_ = std::move(value);
    }
    std::optional<T> last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        last_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> last_;
};

}  // namespace kestrune_tessary::core::detail
