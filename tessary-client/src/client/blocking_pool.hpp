#pragma once
// The asynchronous layer's blocking pool: file work that must not run on the host's frame.

#include <functional>

namespace tessary_rs::client::detail {

// Runs `job` on one of the pool's threads. The pool lives for the whole process.
void run_blocking(std::function<void()> job);

}  // namespace tessary_rs::client::detail
