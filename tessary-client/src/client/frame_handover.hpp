#pragma once
// Between the socket's read pass and its inbound queue: a large text frame is read on the
// blocking pool rather than on the thread that polls the socket, and every result still reaches
// the queue in the order its frame arrived, a frame's messages together in one hand-over.

#include "tessary_rs/connection/socket.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tessary_rs::client::detail {

class FrameHandover {
public:
    // Frames from this size on are read on the pool; smaller ones are read at once when nothing
    // waits ahead of them, as reading them costs less than a hand-over.
    static constexpr std::size_t kPoolFrameBytes = 64u << 10;

    // A text frame as it arrived.
    void text(std::string frame);
    // The same, in the pieces a long message is read in; they are joined where it is read.
    void text(std::vector<std::string> pieces);
    // A result that needs no reading (binary frame, close, read failure), queued behind the
    // frames that are still being read.
    void result(connection::socket::ReceiveResult r);
    // Moves every result whose turn has come into `out`, in arrival order.
    void deliver(std::deque<connection::socket::ReceiveResult>& out);
    // Whether a frame is still being read.
    bool waiting() const { return jobs_ != 0; }

    struct Job;

private:
    void to_pool(std::vector<std::string> pieces);

    using Slot = std::variant<connection::socket::ReceiveResult, std::shared_ptr<Job>>;
    std::deque<Slot> queue_;
    std::size_t jobs_ = 0;  // frames in the queue still with the pool
};

// Reads one frame into receive results: its messages in array order, or the one error that
// stands for the whole frame (keeping only a prefix of the frame, and of the reader's text).
std::deque<connection::socket::ReceiveResult> read_frame(std::string frame);

}  // namespace tessary_rs::client::detail
