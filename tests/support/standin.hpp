// Test helpers: a scratch folder, and the stand-in coordinator (tests/standins/coordinator.py)
// run as a child process with an empty standard input, killed and reaped when dropped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

// Declared here for run_quietly, which passes the parent's environment on unchanged, and for
// Standin, which copies it before adding its own variable.
extern char** environ;

namespace brambleknot::testing {


// The stream state after the write reflects both a failed open and a failed write, so either
// returns false.
inline bool write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Runs a program found on PATH with /dev/null as every standard stream; returns its exit status.
inline int run_quietly(const std::vector<std::string>& arguments) {
    // The argv pointers point into `arguments`, which must outlive the spawn; the trailing null is
    // the terminator posix_spawnp requires.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 0 is opened read-only and 1 and 2 write-only on /dev/null, so the tool can
    // neither wait for input nor print into the test output.
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0]; a failure to spawn returns -1 without waiting.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // Retries only when a signal interrupts the wait, so the status read afterwards belongs to the
    // finished child.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal also yields -1, the same value as a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A throwaway self-signed certificate for 127.0.0.1 (and localhost), made with the openssl tool.
struct TestCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// Writes key.pem and cert.pem into `folder`: a prime256v1 EC key with no passphrase and a
// certificate valid for one day; returns nullopt when openssl cannot be started or exits non-zero.
inline std::optional<TestCertificate> make_test_certificate(const std::filesystem::path& folder) {
    TestCertificate made{folder / "cert.pem", folder / "key.pem"};
    const int status = run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                    "-keyout", made.key.string(), "-out", made.certificate.string()});
    if (status != 0) return std::nullopt;
    return made;
}

inline std::string standin_script_path() {
    // The BRAMBLEKNOT_STANDINS environment variable, when set, overrides the build-time folder of
    // the same name.
    if (const char* folder = std::getenv("BRAMBLEKNOT_STANDINS")) return std::string(folder) + "/coordinator.py";
    return std::string(BRAMBLEKNOT_STANDINS) + "/coordinator.py";
}

struct StandinOptions {
    Json script = Json::object();
    bool record = true;
    std::optional<TestCertificate> tls;
    // Drives the simulated runtime (tests/standins/simulated_runtime.py documents its keys).
    std::optional<Json> scenario;
    // Keeps the stand-in's timeline of state changes, read with Standin::timeline().
    bool timeline = false;
};

// The stand-in coordinator as a child process, listening on 127.0.0.1 on a free port.
class Standin {
public:
    // Each early return sets error_ before anything is spawned, so ok() reports false and pid_
    // stays 0, leaving the destructor nothing to kill.
    explicit Standin(StandinOptions options = {}) {
        if (folder_.path().empty()) {
            error_ = "no scratch folder";
            return;
        }
        const auto script_file = folder_.path() / "script.json";
        if (!write_file(script_file, to_compact(options.script))) {
            error_ = "cannot write the script";
            return;
        }
        // "python3" is looked up on PATH, which prefer_build_python can point at the interpreter
        // the build found.
        std::vector<std::string> arguments = {"python3", standin_script_path(), "--script", script_file.string()};
        if (options.record) {
            record_file_ = folder_.path() / "record.jsonl";
            arguments.insert(arguments.end(), {"--record", record_file_.string()});
        }
        if (options.tls) {
            arguments.insert(arguments.end(), {"--tls-cert", options.tls->certificate.string(), "--tls-key",
                                               options.tls->key.string()});
        }
        if (options.scenario) {
            const auto scenario_file = folder_.path() / "scenario.json";
            if (!write_file(scenario_file, to_compact(*options.scenario))) {
                error_ = "cannot write the scenario";
                return;
            }
            arguments.insert(arguments.end(), {"--scenario", scenario_file.string()});
        }
        std::vector<std::string> environment;
        for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
        if (options.timeline) {
            timeline_file_ = folder_.path() / "timeline.jsonl";
            environment.push_back("BRAMBLEKNOT_STANDIN_TIMELINE=" + timeline_file_.string());
        }
        start(arguments, environment);
    }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;
    // SIGKILL followed by a blocking waitpid reaps the child so no zombie outlives the Standin;
    // the pipe's read end is closed afterwards.
    ~Standin() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (output_ >= 0) ::close(output_);
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // "127.0.0.1:PORT".
    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }

    // Every request recorded so far, in arrival order.
    std::vector<Json> records() const { return json_lines(record_file_); }
    // Every timeline event so far (with StandinOptions::timeline), in order.
    std::vector<Json> timeline() const { return json_lines(timeline_file_); }

private:
    // A file that cannot be opened, such as an empty path when recording or the timeline is off,
    // yields an empty vector; lines that do not parse are skipped.
    static std::vector<Json> json_lines(const std::filesystem::path& file) {
        std::vector<Json> entries;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            auto entry = parse_json(line);
            if (entry) entries.push_back(std::move(*entry));
        }
        return entries;
    }

    void start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
        int pipe_fds[2];
        // O_CLOEXEC keeps both original pipe ends out of the exec'd child; only the dup2 copy on
        // descriptor 1 survives there.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return;
        }
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input becomes /dev/null and standard output the pipe, while standard error is
        // inherited from the test process.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        output_ = pipe_fds[0];
        if (rc != 0) {
            // pid_ is reset so the destructor never signals a process that was not started.
            pid_ = 0;
            error_ = std::string("cannot start python3: ") + std::strerror(rc);
            return;
        }
        std::string line;
        char c = 0;
        while (true) {
            const ssize_t count = ::read(output_, &c, 1);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0 || c == '\n') break;
            line.push_back(c);
        }
        auto first = parse_json(line);
        const auto listen = first ? string_member(*first, "listen") : std::nullopt;
        const auto colon = listen ? listen->rfind(':') : std::string::npos;
        if (colon == std::string::npos) {
            error_ = "the stand-in printed no listen address: " + line;
            return;
        }
        address_ = *listen;
        // std::stoi throws when the text after the colon does not start with a number.
        port_ = static_cast<std::uint16_t>(std::stoi(listen->substr(colon + 1)));
    }

    TempDir folder_;
    std::filesystem::path record_file_;
    std::filesystem::path timeline_file_;
    pid_t pid_ = 0;
    int output_ = -1;
    std::string address_;
    std::uint16_t port_ = 0;
    std::string error_;
};

// A stand-in that answers each operation as `operations` scripts it.
inline Standin scripted(Json operations) {
    // Only the script's "operations" member is set; the other options keep their defaults, so
    // recording is on and there is no TLS.
    StandinOptions options;
    options.script["operations"] = std::move(operations);
    // Standin can be neither copied nor moved, so this return relies on C++17 guaranteed copy
    // elision of the prvalue.
    return Standin(std::move(options));
}

// The payloads of the recorded requests of `operation` (the inner request when wrapped), in
// arrival order.
inline std::vector<Json> payloads_of(const Standin& standin, std::string_view operation) {
    // An entry is kept only when its "operation" member exists, is a string and equals
    // `operation`.
    std::vector<Json> payloads;
    for (const Json& entry : standin.records()) {
        const Json* name = member(entry, "operation");
        if (name != nullptr && name->is_string() && *name == operation) payloads.push_back(entry["payload"]);
    }
    return payloads;
}

}  // namespace brambleknot::testing
