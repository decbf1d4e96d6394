// A test program: the adapter with a local runtime that a worker thread started through the
// real code and still holds, as a launch worker does. The test then ends it by one way out of
// the adapter and checks that no child outlived it.
//
//   local_runtime_exit_driver MODE
//
// MODE "throw" ends with an uncaught exception once the node has attached; every other mode
// runs the adapter's loop on standard input until the test ends it. Standard error gets
// "attached" once the node has attached, or "failed: " and the error.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "dap/adapter.hpp"
#include "runtime_client/local_runtime.hpp"

namespace {

// Never destroyed: the worker still waits on them when the process ends.
std::mutex& mutex = *new std::mutex;
std::condition_variable& changed = *new std::condition_variable;
bool attached = false;

void say(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void launch_worker() {
    auto started = brambleknot::runtime_client::start_local_services_runtime(brambleknot::model::AdapterState());
    if (!started) {
        say("failed: " + started.error().one_line());
        return;
    }
    // Held for as long as the process lasts, like a launch result not yet delivered.
    [[maybe_unused]] auto* held = new brambleknot::runtime_client::LocalRuntimeStart(std::move(*started));
    say("attached");
    std::unique_lock lock(mutex);
    attached = true;
    changed.notify_all();
    changed.wait(lock, [] { return false; });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    std::thread(launch_worker).detach();
    if (mode == "throw") {
        std::unique_lock lock(mutex);
        changed.wait(lock, [] { return attached; });
        throw std::runtime_error("an exception nobody catches");
    }
    return brambleknot::dap::run_adapter() ? 0 : 1;
}
