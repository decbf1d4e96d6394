// The memory a live launch takes for a large module: the stand-in command-line tool builds a
// module of 50 MiB (or the size given in bytes as the first argument), and the launch carries
// it to the launch_task request, which the 1 MiB frame limit refuses before anything of it is
// sent. Prints the peak resident size over the launch against the module size; exits with 1
// when the launch grew the process by 4 times the module size or more, or did not end as it must.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime_client/launch.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    const long long module_bytes = argc > 1 ? std::stoll(argv[1]) : 50LL * 1024 * 1024;
    brambleknot::testing::TempDir workspace;
    workspace.write("project/src/build.rs", "#[brambleknot::main]\nfn build_main() {\n}\n");
    ::setenv("BRAMBLEKNOT_CLI_BIN", (fs::path(BRAMBLEKNOT_STANDINS) / "cli.py").c_str(), 1);
    ::setenv("BRAMBLEKNOT_STANDIN_CLI_MODULE_BYTES", std::to_string(module_bytes).c_str(), 1);
    fs::current_path(workspace.path());

    brambleknot::testing::StandinOptions options;
    options.scenario = brambleknot::Json{{"nodes", {"node-memory"}}};
    brambleknot::testing::Standin standin(std::move(options));
    if (!standin.ok()) {
        std::fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
        return 1;
    }
    brambleknot::model::AdapterState state;
    state.runtime_backend = brambleknot::model::RuntimeBackend::LiveServices;
    state.coordinator_endpoint = standin.address();
    state.project_root = "project";

    // Writing 5 to clear_refs resets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long before = status_bytes("VmRSS");
    auto record = brambleknot::runtime_client::run_live_services_runtime(state);
    const long long peak = status_bytes("VmHWM");

    const std::string expected = "coordinator control frame exceeds 1048576 bytes";
    std::string operations;
    for (const auto& entry : standin.records()) operations += " " + entry["operation"].get<std::string>();
    const long long growth = peak - before;
    std::printf("module %.1f MiB; resident before %.1f MiB, peak %.1f MiB; growth %.1f MiB = %.2fx the module, "
                "peak = %.2fx\n",
                mib(module_bytes), mib(before), mib(peak), mib(growth),
                static_cast<double>(growth) / static_cast<double>(module_bytes),
                static_cast<double>(peak) / static_cast<double>(module_bytes));
    std::printf("outcome: %s; sent:%s\n", record ? "launched" : record.error().one_line().c_str(), operations.c_str());
    const bool refused_before_sending = !record && record.error().one_line() == expected &&
                                        operations == " start_process set_debug_breakpoints";
    return refused_before_sending && growth < 4 * module_bytes ? 0 : 1;
}
