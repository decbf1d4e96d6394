// Thread model of the adapter (keep this true when adding threads or shared values).
//
// - Loop thread (the main thread): runs `run_event_loop`. It alone owns the `LoopState`
//   (the `AdapterState`, the local runtime session, the observation token, the launch
//   generation and the flags), the `DapWriter`, the receiving end of the channel and one
//   sending end of its own, so receiving never fails for lack of senders. It handles one
//   `AdapterEvent` at a time, to completion, in arrival order.
// - Input reader thread: owns the buffered reader over standard input and a clone of the
//   sending end. It posts one `Request` per framed message, then exactly one `InputClosed` or
//   `InputFailed`, and stops; it also stops when a post fails because the loop has gone. It
//   never writes to standard output.
// - Signal watcher thread: reads the self-pipe that the SIGTERM/SIGINT/SIGHUP handler writes
//   (the handler does nothing else) and posts `SignalReceived`. After the loop has released
//   everything, the process re-raises that signal with its default disposition.
// - Worker threads: started by the loop for runtime work that blocks. Each gets a copy of the
//   `AdapterState`, a clone of the sending end and the generation current at its start, and
//   posts exactly one result carrying that generation. Workers never touch the loop's state.
// - Every thread is unnamed and detached. When the loop ends it closes its receiving end:
//   queued events are dropped and later posts fail, so leftover threads end with the process.
//
// What crosses threads: only `AdapterEvent` values through the channel, the observer's atomic
// cancel flag, and the process-wide standard-output lock (held for the whole of each frame).
//
// Standard output carries frames only: at start-up the DAP stream moves to a private
// close-on-exec descriptor and descriptor 1 is pointed at /dev/null, so nothing else in the
// process, and no child, can write into the stream.
#include "dap/adapter.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "dap/handlers_control.hpp"
#include "dap/handlers_inspect.hpp"
#include "dap/handlers_launch.hpp"

namespace brambleknot::dap {

// -- channel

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

// -- loop state

void cancel_observation(std::optional<ObservationToken>& slot) {
    if (!slot) return;
    slot->cancelled->store(true);
    slot.reset();
}

void raise_launch_generation(std::uint64_t& generation) {
    if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
}

Status spawn_detached(std::move_only_function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (...) {
        return fail("failed to spawn thread");
    }
}

// -- context

Status LoopContext::event(std::string_view name, Json body) {
    auto written = writer_.event(name, std::move(body));
    if (!written) fail_loop(written.error());
    return written;
}

Status LoopContext::output(std::string_view category, std::string_view text) {
    auto written = writer_.output(category, text);
    if (!written) fail_loop(written.error());
    return written;
}

void LoopContext::after_response(std::move_only_function<Status(LoopContext&)> step) {
    after_response_.push_back(std::move(step));
}

void LoopContext::event_after_response(std::string name, Json body) {
    after_response([name = std::move(name), body = std::move(body)](LoopContext& context) mutable {
        return context.event(name, std::move(body));
    });
}

void LoopContext::output_after_response(std::string category, std::string text) {
    after_response([category = std::move(category), text = std::move(text)](LoopContext& context) {
        return context.output(category, text);
    });
}

void LoopContext::fail_loop(Error error) {
    if (!loop_error_) loop_error_ = std::move(error);
}

// -- requests of this module

namespace {

Result<Json> handle_initialize(LoopContext&, const Json&) { return initialize_capabilities(); }

// `terminate` and `disconnect`: the loop ends once "terminated" has followed the response.
Result<Json> handle_terminate(LoopContext& context, const Json&) {
    cancel_observation(context.loop.observation);
    context.event_after_response("terminated", Json::object());
    context.end_loop();
    return Json::object();
}

Result<Json> handle_unsupported(LoopContext&, const Json& request) {
    return fail("unsupported DAP command: " + string_member(request, "command").value_or(""));
}

Result<Json> run_guarded(RequestHandler handler, LoopContext& context, const Json& request) {
    try {
        return handler(context, request);
    } catch (const std::exception& e) {
        return fail(std::string("internal error: ") + e.what());
    } catch (...) {
        return fail("internal error: unknown exception");
    }
}

}  // namespace

const HandlerTable& request_handlers() {
    static const HandlerTable table = {
        {"initialize", handle_initialize},
        {"terminate", handle_terminate},
        {"disconnect", handle_terminate},
        // -- launch, attach and configuration requests
        {"launch", handle_launch},
        {"attach", handle_attach},
        {"configurationDone", handle_configuration_done},
        {"setBreakpoints", handle_set_breakpoints},
        {"setExceptionBreakpoints", handle_set_exception_breakpoints},
        // -- inspection requests
        {"threads", handle_threads},
        {"stackTrace", handle_stack_trace},
        {"scopes", handle_scopes},
        {"variables", handle_variables},
        {"source", handle_source},
        {"evaluate", handle_evaluate},
        // -- execution-control requests
        {"continue", handle_continue},
        {"next", handle_next},
        {"stepIn", handle_step_in},
        {"stepOut", handle_step_out},
        {"pause", handle_pause},
        {"restart", handle_restart},
        {"restartFrame", handle_restart},
    };
    return table;
}

void dispatch_request(LoopContext& context, const Json& request, const HandlerTable& handlers) {
    RequestHandler handler = handle_unsupported;
    if (const Json* command = member(request, "command"); command != nullptr && command->is_string()) {
        auto found = handlers.find(command->get_ref<const std::string&>());
        if (found != handlers.end()) handler = found->second;
    }
    Result<Json> body = run_guarded(handler, context, request);
    if (context.loop_error_) return;

    Status written = body ? context.writer_.response(request, true, std::move(*body))
                          : context.writer_.error_response(request, body.error().one_line());
    if (!written) {
        context.fail_loop(std::move(written.error()));
        return;
    }
    if (!body) return;
    auto steps = std::move(context.after_response_);
    for (auto& step : steps) {
        Status done;
        try {
            done = step(context);
        } catch (const std::exception& e) {
            done = fail(std::string("internal error: ") + e.what());
        } catch (...) {
            done = fail("internal error: unknown exception");
        }
        if (!done) context.fail_loop(std::move(done.error()));
        if (context.loop_error_) return;
    }
}

// -- the loop

Status spawn_input_reader(EventSender sender, std::unique_ptr<ByteSource> source) {
    return spawn_detached([sender = std::move(sender), source = std::move(source)]() {
        BufferedReader reader(*source);
        while (true) {
            Result<std::optional<Json>> message;
            try {
                message = read_message(reader);
            } catch (const std::exception& e) {
                message = fail(e.what());
            }
            if (!message) {
                sender.send(InputFailed{"DAP input failed: " + message.error().one_line()});
                return;
            }
            if (!*message) {
                sender.send(InputClosed{});
                return;
            }
            if (!sender.send(Request{std::move(**message)})) return;
        }
    });
}

Result<LoopEnd> run_event_loop(LoopState& loop, DapWriter& writer, const EventSender& sender,
                               EventReceiver& receiver) {
    while (true) {
        AdapterEvent event = receiver.receive();
        LoopContext context(loop, writer, sender);
        if (auto* request = std::get_if<Request>(&event)) {
            dispatch_request(context, request->message);
        } else if (std::holds_alternative<InputClosed>(event)) {
            cancel_observation(loop.observation);
            return LoopEnd{};
        } else if (auto* failed = std::get_if<InputFailed>(&event)) {
            cancel_observation(loop.observation);
            return fail(std::move(failed->error));
        } else if (auto* signalled = std::get_if<SignalReceived>(&event)) {
            cancel_observation(loop.observation);
            return LoopEnd{signalled->signal};
        }
        // Worker results are applied here once the runtime workers exist; nothing posts them yet.
        if (context.loop_error()) return std::unexpected(*context.loop_error());
        if (context.ending()) return LoopEnd{};
    }
}

// -- entry

namespace {

int signal_pipe_write = -1;

extern "C" void on_termination_signal(int signal_number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t ignored = ::write(signal_pipe_write, &byte, 1);
    errno = saved;
}

// Moves the DAP stream to a private close-on-exec descriptor and points descriptor 1 at
// /dev/null. Returns -1 when standard output was closed: every write then fails.
int take_standard_output() {
    const int stream = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_device == STDOUT_FILENO) {
        ::fcntl(STDOUT_FILENO, F_SETFD, 0);
    } else if (null_device >= 0) {
        ::dup2(null_device, STDOUT_FILENO);
        ::close(null_device);
    }
    return stream;
}

// A closed standard output then shows as a failed write. Ignored dispositions survive exec, so
// whoever starts a child process restores SIGPIPE's default for it.
void ignore_broken_pipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Posts `SignalReceived` for each termination signal. A signal ignored when the adapter
// started (as under nohup) stays ignored.
Status watch_termination_signals(EventSender sender) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return fail(Error(os_error_text(errno)).context("failed to watch termination signals"));
    }
    ::fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK);
    const int read_end = pipe_ends[0];
    auto started = spawn_detached([sender = std::move(sender), read_end]() {
        while (true) {
            unsigned char byte = 0;
            const ssize_t n = ::read(read_end, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (!sender.send(SignalReceived{byte})) return;
        }
    });
    if (!started) {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return started;
    }
    signal_pipe_write = pipe_ends[1];
    for (int signal_number : kTerminationSignals) {
        struct sigaction previous {};
        ::sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = on_termination_signal;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART;
        ::sigaction(signal_number, &handler, nullptr);
    }
    return {};
}

[[noreturn]] void end_by_signal(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

}  // namespace

Status run_adapter() {
    ignore_broken_pipes();
    Result<LoopEnd> end;
    {
        DapWriter writer(take_standard_output());
        LoopState loop;
        auto [sender, receiver] = make_event_channel();
        end = [&]() -> Result<LoopEnd> {
            if (auto started = spawn_input_reader(sender); !started) {
                return std::unexpected(std::move(started.error()));
            }
            if (auto watching = watch_termination_signals(sender); !watching) {
                return std::unexpected(std::move(watching.error()));
            }
            return run_event_loop(loop, writer, sender, receiver);
        }();
        // Released in this order; the state itself goes with the scope.
        receiver.close();
        loop.observation.reset();
        loop.local_session.reset();
    }
    if (!end) return std::unexpected(std::move(end.error()));
    if (end->signal) end_by_signal(*end->signal);
    return {};
}

}  // namespace brambleknot::dap
