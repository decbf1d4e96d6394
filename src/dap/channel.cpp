#include "dap/channel.hpp"

#include <chrono>
#include <thread>

namespace brambleknot::dap {

namespace {

constexpr auto kReceiveSpin = std::chrono::microseconds(100);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

bool EventSender::send(AdapterEvent event) const {
    bool accepted = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(channel_->mutex);
        if (!channel_->closed) {
            channel_->queue.push_back(std::move(event));
            channel_->queued.store(true, std::memory_order_release);
            accepted = true;
            wake = channel_->receiver_waiting;
        }
    }
    if (wake) channel_->ready.notify_one();
    // A refused event is dropped here, outside the lock: its destructor may stop child processes.
    return accepted;
}

bool EventReceiver::take_queued() {
    std::lock_guard<std::mutex> hold(channel_->mutex);
    if (channel_->queue.empty()) return false;
    taken_.swap(channel_->queue);
    channel_->queued.store(false, std::memory_order_relaxed);
    return true;
}

AdapterEvent EventReceiver::receive() {
    if (taken_.empty()) {
        // A request usually follows an answer within microseconds; looking for it briefly
        // before sleeping saves a wake-up on the hot path of an editor's request bursts.
        const auto spin_until = std::chrono::steady_clock::now() + kReceiveSpin;
        while (!channel_->queued.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < spin_until) {
            cpu_relax();
        }
        if (!take_queued()) {
            std::unique_lock<std::mutex> hold(channel_->mutex);
            channel_->receiver_waiting = true;
            channel_->ready.wait(hold, [this] { return !channel_->queue.empty(); });
            channel_->receiver_waiting = false;
            taken_.swap(channel_->queue);
            channel_->queued.store(false, std::memory_order_relaxed);
        }
    }
    AdapterEvent event = std::move(taken_.front());
    taken_.pop_front();
    return event;
}

std::optional<AdapterEvent> EventReceiver::try_receive() {
    if (taken_.empty() && !take_queued()) return std::nullopt;
    AdapterEvent event = std::move(taken_.front());
    taken_.pop_front();
    return event;
}

void EventReceiver::close() {
    if (!channel_) return;
    std::deque<AdapterEvent> dropped;
    {
        std::lock_guard<std::mutex> hold(channel_->mutex);
        channel_->closed = true;
        dropped.swap(channel_->queue);
    }
    taken_.clear();
}

std::pair<EventSender, EventReceiver> make_event_channel() {
    auto channel = std::make_shared<detail::EventChannel>();
    return {EventSender(channel), EventReceiver(channel)};
}

Status spawn_detached(std::move_only_function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (...) {
        return fail("failed to spawn thread");
    }
}

}  // namespace brambleknot::dap
