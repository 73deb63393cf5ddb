#include "client/frame_handover.hpp"

#include "blocking_pool.hpp"

#include "tessary_rs/util/peer_text.hpp"

#include <atomic>

namespace tessary_rs::client::detail {

using connection::socket::ReceiveResult;

struct FrameHandover::Job {
    std::vector<std::string> pieces;
    std::deque<ReceiveResult> results;  // written by the pool before `done` is set
    std::atomic<bool> done{false};
};

std::deque<ReceiveResult> read_frame(std::string frame) {
    std::deque<ReceiveResult> out;
    auto messages = protocol::read_server_message_list(frame);
    if (!messages) {
        // Kept for the reader of the log, not for reading again: a prefix tells what the frame
        // was without holding a flood of it, and the reader's text, which can quote the frame,
        // is held to the same size.
        out.emplace_back(std::unexpected(error::Error{error::ProtocolError{error::ProtocolError::Deserialize{
            util::peer_text::clip(frame), util::peer_text::clip(messages.error().to_string())}}}));
        return out;
    }
    for (auto& m : *messages) out.emplace_back(std::move(m));
    return out;
}

void FrameHandover::text(std::string frame) {
    if (jobs_ == 0 && frame.size() < kPoolFrameBytes) {
        for (auto& r : read_frame(std::move(frame))) queue_.emplace_back(std::move(r));
        return;
    }
    std::vector<std::string> pieces;
    pieces.push_back(std::move(frame));
    to_pool(std::move(pieces));
}

void FrameHandover::text(std::vector<std::string> pieces) {
    if (pieces.size() == 1) {
        text(std::move(pieces.front()));
        return;
    }
    to_pool(std::move(pieces));
}

void FrameHandover::to_pool(std::vector<std::string> pieces) {
    auto job = std::make_shared<Job>();
    job->pieces = std::move(pieces);
    queue_.emplace_back(job);
    ++jobs_;
    run_blocking([job] {
        // Set even when reading panics (the panic hook reports it), so that the frames behind
        // this one are not held back for good.
        struct Done {
            Job& j;
            ~Done() { j.done.store(true, std::memory_order_release); }
        } done{*job};
        std::string frame;
        if (job->pieces.size() == 1) {
            frame = std::move(job->pieces.front());
        } else {
            std::size_t size = 0;
            for (const auto& p : job->pieces) size += p.size();
            frame.reserve(size);
            for (auto& p : job->pieces) {
                frame += p;
                p = std::string();
            }
        }
        job->pieces.clear();
        job->results = read_frame(std::move(frame));
    });
}

void FrameHandover::result(ReceiveResult r) { queue_.emplace_back(std::move(r)); }

void FrameHandover::deliver(std::deque<ReceiveResult>& out) {
    while (!queue_.empty()) {
        if (auto* ready = std::get_if<ReceiveResult>(&queue_.front())) {
            out.push_back(std::move(*ready));
        } else {
            auto& job = std::get<std::shared_ptr<Job>>(queue_.front());
            if (!job->done.load(std::memory_order_acquire)) return;
            for (auto& r : job->results) out.push_back(std::move(r));
            --jobs_;
        }
        queue_.pop_front();
    }
}

}  // namespace tessary_rs::client::detail
