// The private local runtime of the local services backend: a coordinator and one worker node,
// children of the adapter, set up until the node has attached.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "model/virtual_model.hpp"
#include "runtime_client/child_process.hpp"
#include "runtime_client/local_tools.hpp"

namespace brambleknot::runtime_client {

// The node's name towards the coordinator.
inline constexpr std::string_view kLocalNodeName = "dap-node";
// The newest bytes of the node's standard error that are kept for the attach errors.
inline constexpr std::size_t kNodeStderrKeep = std::size_t{1} << 20;
// The longest first line a coordinator may print, and how long it may take to print it.
inline constexpr std::size_t kFirstLineLimit = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kFirstLineBound{300};

// The running local runtime. Dropping it stops the node, then the coordinator.
struct LocalRuntimeSession {
    LocalRuntimeSession() = default;
    LocalRuntimeSession(LocalRuntimeSession&&) noexcept = default;
    LocalRuntimeSession& operator=(LocalRuntimeSession&& other) noexcept;
    LocalRuntimeSession(const LocalRuntimeSession&) = delete;
    LocalRuntimeSession& operator=(const LocalRuntimeSession&) = delete;
    ~LocalRuntimeSession() { stop(); }

    // Kills and reaps the node, then the coordinator; the session is empty afterwards.
    void stop();

    std::optional<ChildProcess> coordinator;
    std::optional<ChildProcess> node;
};

// Owns the node while the runtime is being set up, so that every failure stops it.
struct ChildGuard {
    ChildGuard() = default;
    explicit ChildGuard(ChildProcess started) : child(std::move(started)) {}
    ChildGuard(ChildGuard&&) noexcept = default;
    ChildGuard& operator=(ChildGuard&&) = delete;
    ~ChildGuard() {
        if (auto held = std::exchange(child, std::nullopt)) held->stop();
    }

    std::optional<ChildProcess> child;
};

// How a stop request ends the set-up of the local runtime.
inline constexpr std::string_view kLocalRuntimeCancelledText = "local services runtime start was cancelled";

// How long the set-up waits; tests shorten these.
struct LocalRuntimeTiming {
    using Clock = std::chrono::steady_clock;

    // The node must be listed within this long, polled at this interval, by this clock.
    Clock::duration attach_deadline = std::chrono::seconds(30);
    Clock::duration attach_poll = std::chrono::milliseconds(50);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // The coordinator's first line must come within this long; through the build tool that
    // includes building it.
    Clock::duration first_line_bound = kFirstLineBound;
    std::chrono::milliseconds stderr_end_wait = local_tools::kStderrEndWait;
};

// A local runtime whose node has attached, ready for the entry launch.
struct LocalRuntimeStart {
    std::filesystem::path workspace_root;  // the adapter's current directory, read once
    std::string endpoint;                  // the coordinator's "listen" text, unchanged
    LocalRuntimeSession session;
};

// Starts the coordinator, reads its address from its first line, creates the project and a
// node enrollment grant, starts the node and waits until it has attached. Every failure after
// the coordinator started stops the node (if started), then the coordinator. A stop request
// kills both at once, whatever the set-up is doing, and ends it with
// kLocalRuntimeCancelledText once they are reaped.
Result<LocalRuntimeStart> start_local_services_runtime(const model::AdapterState& state,
                                                       const LocalRuntimeTiming& timing = {},
                                                       std::stop_token stop = {});

// Polls "list_node_descriptors" until the node "dap-node" is listed, the node ends, or the
// attach deadline passes (then the node is killed and reaped).
Status wait_for_local_node(std::string_view endpoint, const model::AdapterState& state, ChildProcess& node,
                           const LocalRuntimeTiming& timing = {}, std::stop_token stop = {});

}  // namespace brambleknot::runtime_client
