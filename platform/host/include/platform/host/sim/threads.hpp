#pragma once
// The threads of this process as a tool outside the client sees them (the kernel's per-thread
// figures under /proc/self/task): which threads the simulated game had before it loaded the
// client, and what each thread has cost so far.

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace platform::host::sim {

struct ThreadFigures {
    pid_t tid = 0;
    std::string name;               // the kernel's name of the thread (`comm`)
    std::uint64_t cpu_ticks = 0;    // user and system time, in clock ticks
    std::uint64_t voluntary = 0;    // times it gave the CPU up (slept: each is one wake-up after it)
    std::uint64_t nonvoluntary = 0; // times it was preempted
};

// Every live thread of this process (a thread that ends while it is read is left out).
std::vector<ThreadFigures> thread_figures();

// The ids of the threads running now: taken before the client is loaded, the game's own.
std::set<pid_t> thread_ids();

// Clock ticks a second, the unit of `cpu_ticks`.
double clock_ticks_per_second();

}  // namespace platform::host::sim
