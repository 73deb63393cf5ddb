#include "client/frame_handover.hpp"

#include "blocking_pool.hpp"

#include <atomic>

namespace tessary_rs::client::detail {

using connection::socket::ReceiveResult;

struct FrameHandover::Job {
    std::string frame;
    std::deque<ReceiveResult> results;  // written by the pool before `done` is set
    std::atomic<bool> done{false};
};

std::deque<ReceiveResult> read_frame(std::string frame) {
    std::deque<ReceiveResult> out;
    auto messages = protocol::read_server_message_list(frame);
    if (!messages) {
        out.emplace_back(std::unexpected(error::Error{error::ProtocolError{
            error::ProtocolError::Deserialize{std::move(frame), messages.error().to_string()}}}));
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
    auto job = std::make_shared<Job>();
    job->frame = std::move(frame);
    queue_.emplace_back(job);
    ++jobs_;
    run_blocking([job] {
        // Set even when reading panics (the panic hook reports it), so that the frames behind
        // this one are not held back for good.
        struct Done {
            Job& j;
            ~Done() { j.done.store(true, std::memory_order_release); }
        } done{*job};
        job->results = read_frame(std::move(job->frame));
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
