#pragma once
// Between the socket's reader thread and its inbound queue: a large text frame is read on the
// blocking pool, a small one by the reader thread itself, and every result still reaches the
// queue in the order its frame arrived, a frame's messages together in one hand-over. The
// reader thread puts in; the thread that owns the inbound queue takes out.

#include "tessary_rs/connection/socket.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tessary_rs::client::detail {

class FrameHandover {
public:
    // Frames from this size on are read on the pool; smaller ones are read at once by the thread
    // that hands them in, as reading them costs less than a hand-over.
    static constexpr std::size_t kPoolFrameBytes = 64u << 10;

    FrameHandover();

    // A text frame as it arrived. `note`, when not empty, is handed out with its results (the
    // log line that tells of the frame, written where the results are taken).
    void text(std::string frame, std::string note = {});
    // The same, in the pieces a long message is read in; they are read as they are, each let go
    // once read.
    void text(std::vector<std::string> pieces, std::string note = {});
    // A result that needs no reading (binary frame, close, read failure), queued behind the
    // frames that are still being read.
    void result(connection::socket::ReceiveResult r, std::string note = {});
    // Moves the results whose turn has come into `out`, in arrival order, a frame's results
    // together; stops before the next frame once `most` results were moved. The notes of the
    // frames moved go to `notes`, in the same order.
    void deliver(std::deque<connection::socket::ReceiveResult>& out,
                 std::size_t most = std::numeric_limits<std::size_t>::max(),
                 std::vector<std::string>* notes = nullptr);
    // Whether a frame is still being read.
    bool waiting() const;

    // What waits to be delivered: results (a frame still being read counts as one) and the
    // bytes of the frames they were read from.
    struct Backlog {
        std::size_t results = 0;
        std::size_t bytes = 0;
    };
    Backlog backlog() const;

    // Waits until `deliver` would move something, or until `deadline`; true when it would.
    bool wait_ready(std::chrono::steady_clock::time_point deadline) const;

    struct Job;
    struct State;

private:
    void push(std::deque<connection::socket::ReceiveResult> results, std::size_t bytes, std::string note);
    void to_pool(std::vector<std::string> pieces, std::size_t bytes, std::string note);

    // Shared with the pool's jobs, which signal through it when they are done.
    std::shared_ptr<State> state_;
};

// Reads one frame into receive results: its messages in array order, or the one error that
// stands for the whole frame (keeping only a prefix of the frame, and of the reader's text).
std::deque<connection::socket::ReceiveResult> read_frame(std::string frame);
// The same for a frame in the pieces it arrived in, each let go once read: the joined text is
// never built.
std::deque<connection::socket::ReceiveResult> read_frame(std::vector<std::string> pieces);

}  // namespace tessary_rs::client::detail
