#include "client/frame_handover.hpp"

#include "blocking_pool.hpp"

#include "tessary_rs/util/peer_text.hpp"

#include "ks_base/json_text.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

namespace tessary_rs::client::detail {

using connection::socket::ReceiveResult;

struct FrameHandover::Job {
    std::vector<std::string> pieces;
    std::deque<ReceiveResult> results;  // written by the pool before `done` is set
    std::atomic<bool> done{false};
};

struct FrameHandover::State {
    struct Slot {
        // A frame's results, or the job that reads them.
        std::variant<std::deque<ReceiveResult>, std::shared_ptr<Job>> content;
        std::size_t bytes = 0;
        std::string note;
    };
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Slot> queue;
    std::size_t jobs = 0;     // slots in the queue still with the pool
    std::size_t results = 0;  // results waiting in the queue, a job counted as one
    std::size_t bytes = 0;
    // The queue's length, written under the mutex: a taker that reads 0 has nothing to take and
    // need not take the mutex (most polls find nothing). A slot put in after that read waits for
    // the next poll, as one put in just after the mutex was let go would.
    std::atomic<std::size_t> slots{0};

    bool front_ready() const {
        if (queue.empty()) return false;
        const auto* job = std::get_if<std::shared_ptr<Job>>(&queue.front().content);
        return job == nullptr || (*job)->done.load(std::memory_order_acquire);
    }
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

namespace {

// A long message's pieces, each let go once the reader has gone on to the next.
class MessagePieces final : public ks_base::json_text::Pieces {
public:
    MessagePieces(std::vector<std::string>& pieces, std::size_t size) : pieces_(pieces), size_(size) {}
    std::size_t size_hint() const override { return size_; }
    bool next(std::string& piece) override {
        if (at_ == pieces_.size()) return false;
        piece = std::move(pieces_[at_]);
        pieces_[at_++] = std::string();
        return true;
    }

private:
    std::vector<std::string>& pieces_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace

std::deque<ReceiveResult> read_frame(std::vector<std::string> pieces) {
    if (pieces.size() == 1) return read_frame(std::move(pieces.front()));
    // What util::peer_text::clip keeps of the frame depends on its first bytes and its size
    // alone: they are kept aside, as the pieces are gone once read.
    std::size_t size = 0;
    std::string head;
    for (const auto& p : pieces) {
        size += p.size();
        if (head.size() <= util::peer_text::kLimit)
            head.append(p, 0, std::min(p.size(), util::peer_text::kLimit + 1 - head.size()));
    }
    MessagePieces source(pieces, size);
    auto messages = protocol::read_server_message_list(source);
    std::deque<ReceiveResult> out;
    if (!messages) {
        std::string shown = head;
        if (size > util::peer_text::kLimit) {
            shown = std::string(util::peer_text::utf8_prefix(head, util::peer_text::kLimit));
            shown += util::peer_text::cut_mark(size - shown.size());
        }
        out.emplace_back(std::unexpected(error::Error{error::ProtocolError{error::ProtocolError::Deserialize{
            std::move(shown), util::peer_text::clip(messages.error().to_string())}}}));
        return out;
    }
    for (auto& m : *messages) out.emplace_back(std::move(m));
    return out;
}

FrameHandover::FrameHandover() : state_(std::make_shared<State>()) {}

void FrameHandover::push(std::deque<ReceiveResult> results, std::size_t bytes, std::string note) {
    {
        std::lock_guard lock(state_->mutex);
        state_->results += results.size();
        state_->bytes += bytes;
        state_->queue.push_back(State::Slot{std::move(results), bytes, std::move(note)});
        state_->slots.store(state_->queue.size(), std::memory_order_release);
    }
    state_->changed.notify_all();
}

void FrameHandover::text(std::string frame, std::string note) {
    if (frame.size() < kPoolFrameBytes) {
        const std::size_t bytes = frame.size();
        push(read_frame(std::move(frame)), bytes, std::move(note));
        return;
    }
    const std::size_t bytes = frame.size();
    std::vector<std::string> pieces;
    pieces.push_back(std::move(frame));
    to_pool(std::move(pieces), bytes, std::move(note));
}

void FrameHandover::text(std::vector<std::string> pieces, std::string note) {
    if (pieces.size() == 1) {
        text(std::move(pieces.front()), std::move(note));
        return;
    }
    std::size_t bytes = 0;
    for (const auto& p : pieces) bytes += p.size();
    to_pool(std::move(pieces), bytes, std::move(note));
}

void FrameHandover::to_pool(std::vector<std::string> pieces, std::size_t bytes, std::string note) {
    auto job = std::make_shared<Job>();
    job->pieces = std::move(pieces);
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(State::Slot{job, bytes, std::move(note)});
        state_->slots.store(state_->queue.size(), std::memory_order_release);
        ++state_->jobs;
        ++state_->results;
        state_->bytes += bytes;
    }
    run_blocking([job, state = state_] {
        // Set even when reading panics (the panic hook reports it), so that the frames behind
        // this one are not held back for good.
        struct Done {
            Job& j;
            State& s;
            ~Done() {
                j.done.store(true, std::memory_order_release);
                { std::lock_guard lock(s.mutex); }
                s.changed.notify_all();
            }
        } done{*job, *state};
        job->results = read_frame(std::exchange(job->pieces, {}));
    });
}

void FrameHandover::result(ReceiveResult r, std::string note) {
    std::deque<ReceiveResult> one;
    one.push_back(std::move(r));
    push(std::move(one), 0, std::move(note));
}

void FrameHandover::deliver(std::deque<ReceiveResult>& out, std::size_t most, std::vector<std::string>* notes) {
    // Taken out under the lock, moved into `out` after it: the reader thread is never held up
    // by the taker's moves.
    // A vector: most polls find nothing, and an empty one costs no allocation. It never grows
    // while slots are taken: a slot's move may throw (its deque's does), so growing would copy
    // every message taken so far. The slots counted here are taken; one put in after this read
    // waits for the next poll, as one put in just after the mutex was let go would.
    std::vector<State::Slot> taken;
    const std::size_t counted = state_->slots.load(std::memory_order_acquire);
    if (counted == 0) return;
    taken.reserve(counted);
    {
        std::lock_guard lock(state_->mutex);
        std::size_t moved = 0;
        auto& s = *state_;
        if (!s.front_ready()) return;
        while (moved < most && taken.size() < counted && s.front_ready()) {
            auto& slot = s.queue.front();
            if (auto* job = std::get_if<std::shared_ptr<Job>>(&slot.content)) {
                --s.jobs;
                --s.results;
                moved += (*job)->results.size();
            } else {
                const std::size_t n = std::get<std::deque<ReceiveResult>>(slot.content).size();
                s.results -= n;
                moved += n;
            }
            s.bytes -= slot.bytes;
            taken.push_back(std::move(slot));
            s.queue.pop_front();
        }
        s.slots.store(s.queue.size(), std::memory_order_release);
    }
    for (auto& slot : taken) {
        if (notes != nullptr && !slot.note.empty()) notes->push_back(std::move(slot.note));
        auto& results = std::holds_alternative<std::shared_ptr<Job>>(slot.content)
                            ? std::get<std::shared_ptr<Job>>(slot.content)->results
                            : std::get<std::deque<ReceiveResult>>(slot.content);
        for (auto& r : results) out.push_back(std::move(r));
    }
}

bool FrameHandover::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->jobs != 0;
}

FrameHandover::Backlog FrameHandover::backlog() const {
    std::lock_guard lock(state_->mutex);
    return Backlog{state_->results, state_->bytes};
}

bool FrameHandover::wait_ready(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_until(lock, deadline, [&] { return state_->front_ready(); });
}

}  // namespace tessary_rs::client::detail
