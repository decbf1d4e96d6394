/*
 * Starts a private coordinator and one worker node as child processes and waits until the node has
 * attached. The coordinator listens on a loopback port the system picks, and its first stdout line
 * is parsed as JSON for its "listen" address. That address then serves a project creation, a node
 * enrollment grant and the node's command line. After that, the coordinator is polled through
 * list_node_descriptors until the node appears in its list. A KillOnStop watches each child from
 * its spawn on, so a stop request kills them and ends every wait here promptly;
 * LocalRuntimeSession owns the two children and stops the node before the coordinator.
 */
#include "runtime_client/local_runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "runtime_client/transport.hpp"

namespace brambleknot::runtime_client {

namespace {

using Clock = LocalRuntimeTiming::Clock;

// The count is rounded up, so a deadline 2.4 ms away gives 3 rather than 2, and a deadline already
// past gives 0, which makes poll return at once. The clamp keeps the value within int for poll.
int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Reads the coordinator's first line, up to and including its line feed, or what came before
// the end of its output. Its exit counts as the end: a grandchild holding the pipe cannot keep
// the launch waiting.
Result<std::string> read_first_line(const ChildProcess& coordinator, int pipe, const LocalRuntimeTiming& timing,
                                    const std::stop_token& stop) {
    // The pipe is made non-blocking so the inner loop can drain whatever is there and fall through
    // to poll on EAGAIN, instead of blocking past the deadline or a stop.
    if (::fcntl(pipe, F_SETFL, ::fcntl(pipe, F_GETFL) | O_NONBLOCK) != 0) return fail(os_error_text(errno));
    const StopDescriptor stopped(stop);
    const auto deadline = Clock::now() + timing.first_line_bound;
    std::string line;
    bool exited = false;
    char buffer[4096];
    while (true) {
        while (true) {
            const ssize_t count = ::read(pipe, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno == EAGAIN) break;
            if (count < 0) return fail(os_error_text(errno));
            // At end of output, whatever came so far is the line, possibly empty; parsing it is
            // left to the caller.
            if (count == 0) return line;
            const std::string_view chunk(buffer, static_cast<std::size_t>(count));
            // Any bytes after the first line feed in the same chunk are discarded.
            if (const auto end = chunk.find('\n'); end != std::string_view::npos) {
                line.append(chunk.substr(0, end + 1));
                if (line.size() <= kFirstLineLimit) return line;
            } else {
                line.append(chunk);
            }
            // The limit is checked after each append, so the buffer stops growing once it is past
            // the limit, whether or not a line feed has come.
            if (line.size() > kFirstLineLimit) {
                return fail("local coordinator's first line is longer than " + std::to_string(kFirstLineLimit) +
                            " bytes");
            }
        }
        if (exited) return line;
        // Three things are waited on at once: data on the pipe, the coordinator's exit descriptor
        // and a descriptor that becomes readable on a stop request.
        pollfd watched[3] = {{pipe, POLLIN, 0}, {coordinator.exit_descriptor(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
        const int ready = ::poll(watched, 3, milliseconds_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(os_error_text(errno));
        // The stop check comes before the readiness results, so a stop wins over data or an exit
        // that arrived in the same poll.
        if (stop.stop_requested()) return fail(std::string(kLocalRuntimeCancelledText));
        // Zero ready descriptors means the deadline passed with none of the three readable.
        if (ready == 0) {
            return fail("local coordinator did not report its listen address within " +
                        std::to_string(kFirstLineBound.count()) + " seconds");
        }
        // Whatever the coordinator wrote before it ended is in the pipe already: one more read.
        if (watched[1].revents != 0) exited = true;
    }
}

// A missing or non-array "descriptors" counts as no node listed.
bool lists_local_node(const Json& answer) {
    const Json* descriptors = member(answer, "descriptors");
    if (descriptors == nullptr || !descriptors->is_array()) return false;
    for (const Json& descriptor : *descriptors) {
        if (string_member(descriptor, "id") == kLocalNodeName) return true;
    }
    return false;
}

}  // namespace

// Self-move is guarded because stop would otherwise kill the very children that are meant to be
// kept.
LocalRuntimeSession& LocalRuntimeSession::operator=(LocalRuntimeSession&& other) noexcept {
    if (this != &other) {
        stop();
        coordinator = std::exchange(other.coordinator, std::nullopt);
        node = std::exchange(other.node, std::nullopt);
    }
    return *this;
}

void LocalRuntimeSession::stop() {
    // Each member is exchanged out before it is stopped, so a second call to stop finds nothing
    // left to stop.
    if (auto held = std::exchange(node, std::nullopt)) held->stop();
    if (auto held = std::exchange(coordinator, std::nullopt)) held->stop();
}

Status wait_for_local_node(std::string_view endpoint, const model::AdapterState& state, ChildProcess& node,
                           const LocalRuntimeTiming& timing, std::stop_token stop) {
    const auto deadline = timing.now() + timing.attach_deadline;
    const std::string node_name(kLocalNodeName);
    std::mutex mutex;
    std::condition_variable_any never_notified;
    // The node is checked once before the first request, so a node that died at spawn is reported
    // with its standard error rather than after a coordinator round trip. An error from try_wait
    // itself fails the wait.
    auto ended = node.try_wait();
    while (true) {
        if (!ended) return fail(std::move(ended.error()));
        if (*ended) {
            // The group goes too, so a grandchild cannot keep standard error open.
            node.kill();
            const std::string suffix = local_tools::child_stderr_suffix(node, timing.stderr_end_wait);
            return fail("local Brambleknot worker `" + node_name + "` exited before attaching (" +
                        (*ended)->describe() + ")" + suffix);
        }
        auto answer = coordinator_request(endpoint, coordinator_payload(state, "list_node_descriptors", false));
        // A failing coordinator request ends the wait at once; it is not retried.
        if (!answer) return fail(std::move(answer.error()));
        if (lists_local_node(*answer)) return {};
        // The deadline is checked after the request, so even a zero attach_deadline asks the
        // coordinator once.
        if (timing.now() >= deadline) break;
        {
            std::unique_lock lock(mutex);
            // The condition variable is never notified and its predicate is always false, which
            // turns this into a sleep of attach_poll that a stop request cuts short.
            never_notified.wait_for(lock, stop, timing.attach_poll, [] { return false; });
        }
        if (stop.stop_requested()) return fail(std::string(kLocalRuntimeCancelledText));
        ended = node.try_wait();
    }
    node.kill();
    // The node is reaped before its standard error tail is read for the message.
    [[maybe_unused]] auto reaped = node.wait();
    const std::string suffix = local_tools::child_stderr_suffix(node, timing.stderr_end_wait);
    return fail("local Brambleknot worker `" + node_name + "` did not attach within 30 seconds" + suffix);
}

namespace {

Result<LocalRuntimeStart> start_runtime(const model::AdapterState& state, const LocalRuntimeTiming& timing,
                                        const std::stop_token& stop, KillOnStop& kills) {
    std::error_code cwd_error;
    // The current directory serves as the root for the tool commands and as each child's working
    // directory, and it is returned as the workspace root.
    const std::filesystem::path root = std::filesystem::current_path(cwd_error);
    if (cwd_error) return fail(os_error_text(cwd_error.value()));

    // Declared before the guard, so a failure stops the node first and the coordinator last.
    LocalRuntimeSession session;
    auto coordinator_command = local_tools::local_tool_command(local_tools::kCoordinatorProgram, root);
    ChildSpec coordinator_spec;
    coordinator_spec.program = std::move(coordinator_command.program);
    coordinator_spec.arguments = std::move(coordinator_command.arguments);
    // Port 0 lets the system pick a free port; the coordinator reports the one it got in its first
    // line.
    coordinator_spec.arguments.insert(coordinator_spec.arguments.end(),
                                      {"--listen", "127.0.0.1:0", "--allow-local-trusted-loopback"});
    coordinator_spec.working_directory = root;
    coordinator_spec.role = ChildRole::Coordinator;
    coordinator_spec.pipe_stdout = true;
    // Nothing reads the coordinator's standard error; draining it keeps a chatty one running.
    coordinator_spec.stderr_mode = StderrMode::Drained;
    coordinator_spec.stderr_keep = 0;
    auto coordinator = spawn_child(coordinator_spec);
    if (!coordinator) return fail(std::move(coordinator.error()));
    session.coordinator = std::move(*coordinator);
    // The coordinator is watched right after its spawn, so a stop during the first-line read or
    // the project requests kills it.
    kills.watch(*session.coordinator);

    std::string line;
    {
        // Closed after the line, so the coordinator's later writes find no reader.
        const UniqueFd output = session.coordinator->take_stdout();
        if (output.get() < 0) return fail("coordinator stdout was not captured");
        auto read = read_first_line(*session.coordinator, output.get(), timing, stop);
        if (!read) return fail(std::move(read.error()));
        line = std::move(*read);
    }
    auto announced = parse_json(line);
    if (!announced) return fail(std::move(announced.error()));
    // The "listen" string becomes the endpoint for every later request and is handed to the node
    // on its command line.
    auto endpoint = string_member(*announced, "listen");
    if (!endpoint) return fail("coordinator did not report a listen address");

    Json project = coordinator_payload(state, "create_project", false);
    project["name"] = "DAP local services project";
    if (auto created = coordinator_request(*endpoint, std::move(project)); !created) {
        return fail(std::move(created.error()));
    }
    Json grant_request = coordinator_payload(state, "create_node_enrollment_grant", false);
    // The grant is requested just before the node is spawned with it on its command line.
    grant_request["ttl_seconds"] = std::uint64_t{60};
    auto granted = coordinator_request(*endpoint, std::move(grant_request));
    if (!granted) return fail(std::move(granted.error()));
    auto grant = string_member(*granted, "grant");
    if (!grant) return fail("local coordinator omitted the node enrollment grant");

    auto node_command = local_tools::local_tool_command(local_tools::kNodeProgram, root);
    ChildSpec node_spec;
    node_spec.program = std::move(node_command.program);
    node_spec.arguments = std::move(node_command.arguments);
    node_spec.arguments.insert(node_spec.arguments.end(),
                               {"--coordinator", *endpoint, "--tenant", state.tenant.as_str(), "--project-id",
                                state.project.as_str(), "--node", std::string(kLocalNodeName), "--enrollment-grant",
                                *grant, "--worker", "--project-root", state.project_root, "--assignment-poll-ms",
                                "20"});
    node_spec.working_directory = root;
    node_spec.role = ChildRole::Node;
    node_spec.stderr_mode = StderrMode::Drained;
    node_spec.stderr_keep = kNodeStderrKeep;
    auto node = spawn_child(node_spec);
    if (!node) return fail(std::move(node.error()));
    // The node stays with the guard, not the session, until it has attached.
    ChildGuard guard(std::move(*node));
    kills.watch(*guard.child);

    if (auto attached = wait_for_local_node(*endpoint, state, *guard.child, timing, stop); !attached) {
        return fail(std::move(attached.error()));
    }
    // This moves the node from the guard into the session, so the returned session owns both
    // children.
    session.node = std::exchange(guard.child, std::nullopt);
    return LocalRuntimeStart{root, std::move(*endpoint), std::move(session)};
}

}  // namespace

Result<LocalRuntimeStart> start_local_services_runtime(const model::AdapterState& state,
                                                       const LocalRuntimeTiming& timing, std::stop_token stop) {
    // A stop kills the children at once, whatever the set-up waits for: a request in flight
    // then fails as soon as the coordinator is gone.
    KillOnStop kills(stop);
    auto started = start_runtime(state, timing, stop, kills);
    // Whatever a step made of the killed children, and whether or not the set-up got through,
    // a stop ends it; a runtime that got through stops as it is dropped.
    if (stop.stop_requested()) return fail(std::string(kLocalRuntimeCancelledText));
    return started;
}

}  // namespace brambleknot::runtime_client
