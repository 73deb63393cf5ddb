#pragma once
// A frame scenario's run as its verdict reads it: each run is a process of its own that writes its
// figures, and the parent gives the verdict on the median of the runs.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

// A run's figures against the goals, as the parent reads them back to pick the median run.
struct RunFigures {
    bool finished = false;
    double max_ms = 0;
    double p99_ms = 0;
    std::optional<double> grown_mib;
    double limit_mib = 0;
    double wall_max_ms = 0;       // the slowest frame's wall time
    double load = 0;              // the machine's load average when the run ended
    std::size_t preempted = 0;    // frames the machine took the CPU from, counted at their CPU time

    static constexpr double kMaxFrameMs = 2.0;
    static constexpr double kP99Ms = 0.25;

    bool met() const {
        return finished && max_ms <= kMaxFrameMs && p99_ms < kP99Ms && (!grown_mib || *grown_mib <= limit_mib);
    }
    // How far the run stands from its nearest limit: under 1 within every limit.
    double worst_share() const {
        if (!finished) return std::numeric_limits<double>::infinity();
        double share = std::max(max_ms / kMaxFrameMs, p99_ms / kP99Ms);
        if (grown_mib && limit_mib > 0) share = std::max(share, *grown_mib / limit_mib);
        return share;
    }
    std::string text() const {
        if (!finished) return "did not finish";
        std::string t = fmt::format("max {:.3f} ms (limit {:.1f}), p99 {:.3f} ms (limit {:.2f})", max_ms, kMaxFrameMs,
                                    p99_ms, kP99Ms);
        if (preempted > 0) {
            t += fmt::format(" [{} frame(s) the machine took the CPU from, at their CPU time; wall max {:.3f} ms]",
                             preempted, wall_max_ms);
        }
        if (grown_mib) t += fmt::format(", peak memory {:.1f} MiB above the start (limit {:.1f})", *grown_mib, limit_mib);
        return t;
    }
    void write(const std::filesystem::path& file) const {
        std::ofstream(file, std::ios::trunc) << fmt::format("{} {} {} {} {} {} {}\n", max_ms, p99_ms,
                                                            grown_mib.value_or(-1), limit_mib, wall_max_ms, preempted,
                                                            load);
    }
    static RunFigures read(const std::filesystem::path& file) {
        RunFigures f;
        std::ifstream in(file);
        double grown = -1;
        if (in >> f.max_ms >> f.p99_ms >> grown >> f.limit_mib >> f.wall_max_ms >> f.preempted >> f.load) {
            f.finished = true;
        }
        if (grown >= 0) f.grown_mib = grown;
        return f;
    }
};

// The run the verdict is given on: the runs ordered by how near each comes to its nearest limit,
// the middle one, so that one run the machine spoiled does not flip the verdict.
inline std::size_t median_run(const std::vector<RunFigures>& figures) {
    std::vector<std::size_t> order(figures.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return figures[a].worst_share() < figures[b].worst_share(); });
    return order.empty() ? 0 : order[order.size() / 2];
}

// "verdict: NAME: ... (run K, the median of N; max a/b/c ms, p99 a/b/c ms; load a/b/c on C cores): MET"
inline std::string verdict_line(std::string_view name, const std::vector<RunFigures>& figures, std::size_t median,
                                std::string_view extra = {}) {
    const auto& m = figures[median];
    std::string maxes, p99s, loads;
    for (const auto& f : figures) {
        maxes += fmt::format("{}{:.3f}", maxes.empty() ? "" : "/", f.max_ms);
        p99s += fmt::format("{}{:.3f}", p99s.empty() ? "" : "/", f.p99_ms);
        loads += fmt::format("{}{:.0f}", loads.empty() ? "" : "/", f.load);
    }
    // A machine with more runnable threads than cores slows the client's own CPU time too (the
    // caches and the memory are shared): the verdict says how busy it was.
    return fmt::format("verdict: {}: {} (run {}, the median of {}; max {} ms, p99 {} ms; load {} on {} cores{}): {}",
                       name, m.text(), median + 1, figures.size(), maxes, p99s, loads,
                       std::thread::hardware_concurrency(), extra, m.met() ? "MET" : "NOT MET");
}

}  // namespace bench
