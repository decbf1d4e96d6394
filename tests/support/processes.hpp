// Test helpers for child processes: waiting until a process is gone (reaped, not a zombie),
// and reading the timeline that the stand-ins append to.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace brambleknot::testing {

// Puts the folder of the Python interpreter the build found first on PATH, so that "python3"
// and the stand-ins' "#!/usr/bin/env python3" start it directly.
inline void prefer_build_python() {
    const std::string folder = std::filesystem::path(BRAMBLEKNOT_PYTHON).parent_path().string();
    const char* path = std::getenv("PATH");
    const std::string current = path != nullptr ? path : "";
    if (current.starts_with(folder + ":")) return;
    ::setenv("PATH", (folder + ":" + current).c_str(), 1);
}

// Orphans of this process's descendants become its children, so that a test can reap what a
// killed program left behind and see it gone.
inline void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Polls until `done` holds, at most `bound`; the interval is short, the bound generous.
inline bool poll_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whether no process of that id exists any more, zombies included.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits until the process is gone, reaping it when it became this process's orphan.
inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return poll_until(
        [pid] {
            int status = 0;
            ::waitpid(pid, &status, WNOHANG);
            return process_gone(pid);
        },
        bound);
}

// Every event on a stand-in timeline so far, in order.
inline std::vector<Json> read_timeline(const std::filesystem::path& path) {
    std::vector<Json> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (auto event = parse_json(line)) events.push_back(std::move(*event));
    }
    return events;
}

// The first event of a program with that name, if any.
inline std::optional<Json> timeline_event(const std::vector<Json>& events, std::string_view program,
                                          std::string_view event) {
    for (const Json& entry : events) {
        if (string_member(entry, "program") == program && string_member(entry, "event") == event) return entry;
    }
    return std::nullopt;
}

// Waits until the timeline holds that event, and returns it.
inline std::optional<Json> wait_for_timeline_event(const std::filesystem::path& path, std::string_view program,
                                                   std::string_view event,
                                                   std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::optional<Json> found;
    poll_until([&] { return (found = timeline_event(read_timeline(path), program, event)).has_value(); }, bound);
    return found;
}

// The pids of every program that started, in timeline order.
inline std::vector<pid_t> started_pids(const std::vector<Json>& events) {
    std::vector<pid_t> pids;
    for (const Json& entry : events) {
        if (string_member(entry, "event") != "started") continue;
        if (auto pid = int_member(entry, "pid")) pids.push_back(static_cast<pid_t>(*pid));
    }
    return pids;
}

}  // namespace brambleknot::testing
