// The live launch against its floor, interleaved so that every kind of run sees the same
// machine. The launch is the adapter's run_live_services_runtime: the bundle build by the
// command-line tool, then start_process, set_debug_breakpoints, launch_task,
// list_task_snapshots and list_processes at the stand-in coordinator. The floor is the same
// build followed by the same five requests, recorded from a launch and sent by the control
// transport alone.
//
//   launch_compare [ROUNDS] [MODULE_BYTES]
//
// The stand-in command-line tool is a Python program whose start-up is slow and noisy, and it
// is the same in the launch and in its floor; so each is also run with a replayed build (a
// shell script that prints the description of the stand-in's last build), which leaves the
// adapter's own work and the requests. Prints, for both, the median and 90th percentile of
// the launch and its floor, the ratio of the medians, the median of the ratios of each
// round's pair, and the parts (the build alone, the five requests alone) beside the load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/control_session.hpp"
#include "runtime_client/debug_bundle.hpp"
#include "runtime_client/launch.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using brambleknot::Json;
using brambleknot::model::AdapterState;
using Clock = std::chrono::steady_clock;

constexpr const char* kSource = "#[brambleknot::main]\nfn build_main() {\n}\n\n#[brambleknot::task]\nfn compile_linux() {\n}\n";

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    file >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

double quantile(std::vector<double> values, double fraction) {
    std::ranges::sort(values);
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

bool send(const std::string& endpoint, const Json& envelope, Json* answer = nullptr) {
    auto session = brambleknot::control::ControlSession::connect(endpoint);
    if (!session) return false;
    auto reply = session->request(envelope);
    if (!reply) return false;
    if (answer != nullptr) *answer = std::move(*reply);
    return true;
}

struct Setup {
    brambleknot::testing::TempDir workspace;
    std::optional<brambleknot::testing::Standin> standin;
    AdapterState state;
    std::vector<Json> envelopes;  // start_process, set_debug_breakpoints, launch_task, two queries
    std::string python_cli;
    std::string replay_cli;
};

// The five recorded requests; the launch takes the new process epoch and the bundle's module
// and digest, as the adapter's launch_task does.
bool send_launch_requests(const Setup& setup, const brambleknot::runtime_client::DebugBundle* bundle) {
    const std::string& endpoint = setup.standin->address();
    Json started;
    if (!send(endpoint, setup.envelopes[0], &started)) return false;
    Json launch = setup.envelopes[2];
    Json& payload = launch["payload"];
    payload["task_spec"]["vfs_epoch"] = started["epoch"];
    if (bundle != nullptr) {
        payload["task_spec"]["bundle_digest"] = bundle->bundle_digest;
        payload["wasm_module_base64"] = bundle->wasm_module_base64;
    }
    return send(endpoint, setup.envelopes[1]) && send(endpoint, launch) && send(endpoint, setup.envelopes[3]) &&
           send(endpoint, setup.envelopes[4]);
}

struct Kind {
    std::string name;
    std::function<bool()> run;
    std::vector<double> ms;
};

void use_cli(const std::string& path) { ::setenv("BRAMBLEKNOT_CLI_BIN", path.c_str(), 1); }

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 40;
    const char* module_bytes = argc > 2 ? argv[2] : "0";

    Setup setup;
    setup.workspace.write("project/src/build.rs", kSource);
    setup.python_cli = (fs::path(BRAMBLEKNOT_STANDINS) / "cli.py").string();
    ::setenv("BRAMBLEKNOT_STANDIN_CLI_MODULE_BYTES", module_bytes, 1);
    use_cli(setup.python_cli);
    fs::current_path(setup.workspace.path());
    brambleknot::testing::StandinOptions options;
    options.scenario = Json{{"nodes", {"node-bench"}}};
    setup.standin.emplace(std::move(options));
    if (!setup.standin->ok()) {
        std::fprintf(stderr, "stand-in: %s\n", setup.standin->error().c_str());
        return 1;
    }
    setup.state.runtime_backend = brambleknot::model::RuntimeBackend::LiveServices;
    setup.state.coordinator_endpoint = setup.standin->address();
    setup.state.project_root = "project";
    setup.state.restart_existing = true;  // every launch replaces the last one's process

    auto first = brambleknot::runtime_client::run_live_services_runtime(setup.state);
    if (!first) {
        std::fprintf(stderr, "launch: %s\n", first.error().one_line().c_str());
        return 1;
    }
    for (Json& entry : setup.standin->records()) setup.envelopes.push_back(std::move(entry["envelope"]));
    if (setup.envelopes.size() != 5) {
        std::fprintf(stderr, "the launch sent %zu requests\n", setup.envelopes.size());
        return 1;
    }
    // The replayed build prints what the stand-in's build printed; its module stays in place.
    const std::string digest = setup.envelopes[2]["payload"]["task_spec"]["bundle_digest"].get<std::string>();
    const Json description = {
        {"bundle_artifact", {{"module", "project/target-standin/bundle/module.wasm"}, {"bundle_digest", digest}}}};
    setup.replay_cli =
        setup.workspace.write("replay-cli.sh", "#!/bin/sh\nprintf '%s\\n' '" + brambleknot::to_compact(description) + "'\n")
            .string();
    fs::permissions(setup.replay_cli, fs::perms::owner_all);

    const auto launch = [&setup](const std::string& cli) {
        return [&setup, cli] {
            use_cli(cli);
            return brambleknot::runtime_client::run_live_services_runtime(setup.state).has_value();
        };
    };
    const auto floor = [&setup](const std::string& cli) {
        return [&setup, cli] {
            use_cli(cli);
            auto bundle = brambleknot::runtime_client::build_debug_bundle(setup.state, fs::current_path());
            return bundle && send_launch_requests(setup, &*bundle);
        };
    };
    const auto build = [&setup](const std::string& cli) {
        return [&setup, cli] {
            use_cli(cli);
            return brambleknot::runtime_client::build_debug_bundle(setup.state, fs::current_path()).has_value();
        };
    };
    std::vector<Kind> kinds = {
        {"launch, stand-in build", launch(setup.python_cli), {}},
        {"floor, stand-in build", floor(setup.python_cli), {}},
        {"launch, replayed build", launch(setup.replay_cli), {}},
        {"floor, replayed build", floor(setup.replay_cli), {}},
        {"stand-in build alone", build(setup.python_cli), {}},
        {"replayed build alone", build(setup.replay_cli), {}},
        {"five requests alone", [&setup] { return send_launch_requests(setup, nullptr); }, {}},
    };

    const std::string load_before = load_average();
    for (int round = 0; round < rounds; ++round) {
        // The order turns every round, so no kind always follows the same one.
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            Kind& kind = kinds[(i + static_cast<std::size_t>(round)) % kinds.size()];
            const auto start = Clock::now();
            if (!kind.run()) {
                std::fprintf(stderr, "%s failed in round %d\n", kind.name.c_str(), round);
                return 1;
            }
            kind.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    const std::string load_after = load_average();

    std::printf("%d interleaved rounds, module of %s bytes padded (0: the stand-in's own, about 100 bytes)\n", rounds,
                module_bytes);
    std::printf("load average before %s, after %s\n", load_before.c_str(), load_after.c_str());
    for (const Kind& kind : kinds) {
        std::printf("  %-24s median %9.3f ms  p90 %9.3f ms\n", kind.name.c_str(), quantile(kind.ms, 0.5),
                    quantile(kind.ms, 0.9));
    }
    for (std::size_t pair = 0; pair < 4; pair += 2) {
        const Kind& adapter = kinds[pair];
        const Kind& base = kinds[pair + 1];
        std::vector<double> ratios;
        std::vector<double> excess;
        for (std::size_t i = 0; i < adapter.ms.size(); ++i) {
            ratios.push_back(adapter.ms[i] / base.ms[i]);
            excess.push_back(adapter.ms[i] - base.ms[i]);
        }
        std::printf("%s: medians %.3fx the floor, paired ratios median %.3fx (p10 %.3fx, p90 %.3fx), "
                    "paired excess median %+.3f ms\n",
                    adapter.name.c_str(), quantile(adapter.ms, 0.5) / quantile(base.ms, 0.5), quantile(ratios, 0.5),
                    quantile(ratios, 0.1), quantile(ratios, 0.9), quantile(excess, 0.5));
    }
    return 0;
}
