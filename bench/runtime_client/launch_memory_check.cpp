// The memory a live launch takes for a large module, in two launches against the stand-in:
//
// 1. A module of 50 MiB (or the size given in bytes as the first argument). A control request
//    carries at most 1048576 bytes, so the launch_task request is refused before its text is
//    built and nothing of the module is sent: the figure is the build's (the module file and
//    its Base64 text).
// 2. The largest module whose launch_task request still fits that bound (about 760 KiB), which
//    the launch carries whole to the coordinator: the figure covers the build, the payload and
//    the request's text on the wire.
//
// For each it prints the peak of the heap bytes in use during the launch above those in use
// before it (every allocation of this process goes through the counting operator new below),
// and for the first also the peak resident size. Exits with 1 when either launch did not end as
// it must, or its peak heap growth reached 4 times the module size.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "runtime_client/launch.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace {

std::atomic<long long> heap_in_use{0};
std::atomic<long long> heap_peak{0};

void* counted(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    const long long now = heap_in_use += static_cast<long long>(malloc_usable_size(block));
    long long peak = heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return block;
}

void released(void* block) noexcept {
    if (block == nullptr) return;
    heap_in_use -= static_cast<long long>(malloc_usable_size(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* block) noexcept { released(block); }
void operator delete[](void* block) noexcept { released(block); }
void operator delete(void* block, std::size_t) noexcept { released(block); }
void operator delete[](void* block, std::size_t) noexcept { released(block); }

namespace {

namespace fs = std::filesystem;

// A "Vm..." line of /proc/self/status, in bytes.
long long status_bytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    return -1;
}

double mib(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

struct Measured {
    std::string outcome;  // "launched" or the error text
    std::string sent;     // the operations the stand-in received
    long long heap_growth = 0;
    long long resident_growth = 0;
};

Measured launch_with_module(long long module_bytes) {
    ::setenv("BRAMBLEKNOT_STANDIN_CLI_MODULE_BYTES", std::to_string(module_bytes).c_str(), 1);
    brambleknot::testing::StandinOptions options;
    options.scenario = brambleknot::Json{{"nodes", {"node-memory"}}};
    brambleknot::testing::Standin standin(std::move(options));
    Measured measured;
    if (!standin.ok()) {
        measured.outcome = "stand-in: " + standin.error();
        return measured;
    }
    brambleknot::model::AdapterState state;
    state.runtime_backend = brambleknot::model::RuntimeBackend::LiveServices;
    state.coordinator_endpoint = standin.address();
    state.project_root = "project";

    // Writing 5 to clear_refs resets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long resident_before = status_bytes("VmRSS");
    const long long heap_before = heap_in_use.load();
    heap_peak = heap_before;
    {
        auto record = brambleknot::runtime_client::run_live_services_runtime(state);
        measured.heap_growth = heap_peak.load() - heap_before;
        measured.resident_growth = status_bytes("VmHWM") - resident_before;
        measured.outcome = record ? "launched" : record.error().one_line();
    }
    for (const auto& entry : standin.records()) measured.sent += " " + entry["operation"].get<std::string>();
    return measured;
}

bool report(const char* title, long long module_bytes, const Measured& measured, const std::string& outcome,
            const std::string& sent) {
    const double heap_ratio = static_cast<double>(measured.heap_growth) / static_cast<double>(module_bytes);
    std::printf("%s: module %.2f MiB; peak heap growth %.2f MiB = %.2fx the module; peak resident growth %.2f MiB = "
                "%.2fx\n",
                title, mib(module_bytes), mib(measured.heap_growth), heap_ratio, mib(measured.resident_growth),
                static_cast<double>(measured.resident_growth) / static_cast<double>(module_bytes));
    std::printf("  outcome: %s; sent:%s\n", measured.outcome.c_str(), measured.sent.c_str());
    return measured.outcome == outcome && measured.sent == sent && heap_ratio < 4.0;
}

}  // namespace

int main(int argc, char** argv) {
    const long long large = argc > 1 ? std::stoll(argv[1]) : 50LL * 1024 * 1024;
    // 760 KiB of module is 1037654 bytes of Base64: the launch_task request stays under 1 MiB.
    const long long fitting = 760LL * 1024;
    brambleknot::testing::TempDir workspace;
    workspace.write("project/src/build.rs", "#[brambleknot::main]\nfn build_main() {\n}\n");
    ::setenv("BRAMBLEKNOT_CLI_BIN", (fs::path(BRAMBLEKNOT_STANDINS) / "cli.py").c_str(), 1);
    fs::current_path(workspace.path());

    const bool refused_ok =
        report("refused launch", large, launch_with_module(large),
               "coordinator control frame exceeds 1048576 bytes", " start_process set_debug_breakpoints");
    const bool carried_ok =
        report("carried launch", fitting, launch_with_module(fitting), "launched",
               " start_process set_debug_breakpoints launch_task list_task_snapshots list_processes");
    return refused_ok && carried_ok ? 0 : 1;
}
