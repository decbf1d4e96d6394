#include "dap/channel.hpp"

#include <cerrno>
#include <cstdint>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace brambleknot::dap {

namespace detail {

EventChannel::EventChannel() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake < 0) wake_errno = errno;
}

EventChannel::~EventChannel() {
    if (wake >= 0) ::close(wake);
}

}  // namespace detail

bool EventSender::send(AdapterEvent event) const {
    // A refused event is dropped on return, outside the lock: its destructor may stop child
    // processes.
    return !send_or_return(std::move(event)).has_value();
}

std::optional<AdapterEvent> EventSender::send_or_return(AdapterEvent event) const {
    bool was_empty = false;
    {
        std::lock_guard<std::mutex> hold(channel_->mutex);
        if (channel_->closed) return event;
        was_empty = channel_->queue.empty();
        channel_->queue.push_back(std::move(event));
    }
    // Only the first event after the receiver emptied the queue needs to wake it: it takes
    // everything queued at once.
    if (was_empty && channel_->wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(channel_->wake, &one, sizeof one);
    }
    return std::nullopt;
}

Status EventReceiver::usable() const {
    if (channel_->wake >= 0) return {};
    return fail(Error(os_error_text(channel_->wake_errno)).context("failed to create the event channel"));
}

bool EventReceiver::take_queued() {
    // The wake is cleared before the queue is taken: an event posted after the take finds the
    // queue empty and wakes the receiver again; one posted before is taken now.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(channel_->wake, &count, sizeof count);
    std::lock_guard<std::mutex> hold(channel_->mutex);
    if (channel_->queue.empty()) return false;
    taken_.swap(channel_->queue);
    return true;
}

AdapterEvent EventReceiver::receive() {
    while (taken_.empty() && !take_queued()) {
        pollfd wait{channel_->wake, POLLIN, 0};
        ::poll(&wait, 1, -1);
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
