#pragma once
// The process logger's front: it stands before the real outputs so that a line logged every frame
// does not flood the log. Repeats are passed through unchanged until the collapsing lands.

#include <functional>
#include <memory>

#include "shared/clock.hpp"
#include "shared/log.hpp"

namespace shared::log_collapse {

class CollapsingLogger final : public log::Logger {
public:
    using ClockFn = std::function<Clock::Monotonic()>;
    CollapsingLogger(std::unique_ptr<log::Logger> inner, ClockFn clock)
        : inner_(std::move(inner)), clock_(std::move(clock)) {}

    bool enabled(log::Level level, std::string_view target) const override {
        return inner_->enabled(level, target);
    }
    void log(const log::Record& record) override { inner_->log(record); }
    void flush() override { inner_->flush(); }

private:
    std::unique_ptr<log::Logger> inner_;
    ClockFn clock_;
};

}  // namespace shared::log_collapse
