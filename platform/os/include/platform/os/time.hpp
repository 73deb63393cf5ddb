#pragma once
#include <chrono>

namespace platform::os {

// Suspends the calling thread for at least `duration`.
void sleep_for(std::chrono::milliseconds duration);

}  // namespace platform::os
