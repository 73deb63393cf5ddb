#pragma once
// The store behind a configure seam whose module is not built yet: it keeps the last value handed
// over, under its own lock, so the application's hand-over can be checked.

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
