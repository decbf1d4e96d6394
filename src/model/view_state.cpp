#include "model/view_state.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/file.hpp"
#include "core/redaction.hpp"

namespace brambleknot::model {
namespace {

constexpr std::string_view kDefaultArtifactPath = "/vfs/artifacts/dap-output.txt";

thread_local bool owns_the_state = false;

// One writer at a time, the writes' clock and, per file, the stamp of the state on disk. Never
// destroyed: a worker may still write while the process ends.
struct ViewWriters {
    std::mutex mutex;
    std::uint64_t clock = 0;
    std::map<std::filesystem::path, std::uint64_t> on_disk;
};

ViewWriters& view_writers() {
    static ViewWriters* const writers = new ViewWriters;
    return *writers;
}

struct StatusWords {
    std::string_view node;
    std::string_view process;
    std::string_view artifact;
    std::string_view log_message;
};

StatusWords status_words(const RuntimeLaunchRecord& record) {
    constexpr std::string_view retained = "best-effort retained on the attached node";
    constexpr std::string_view staged = "node task output was staged as a VFS artifact";
    if (!record.task_launched) {
        return {"not-required-yet", "running", "not produced until a capability task is placed",
                "coordinator-side virtual process started; capability task not launched"};
    }
    if (!record.exit_status) return {"running", "running", retained, staged};
    if (*record.exit_status == 0) return {"completed", "completed", retained, staged};
    return {"failed", "failed", retained, staged};
}

Json labelled(std::string_view label, std::string value) {
    Json row = Json::object();
    row["label"] = label;
    row["value"] = std::move(value);
    return row;
}

Json one_row(Json row) {
    Json rows = Json::array();
    rows.push_back(std::move(row));
    return rows;
}

// Writes the bytes to a fresh file beside the target, then renames it over the target, so
// a reader sees the old file or the new one and two writers never mix their bytes.
Status replace_file(const std::filesystem::path& target, const std::string& bytes) {
    static std::atomic<std::uint64_t> counter{0};
    const std::string stem = "." + target.filename().string() + "." + std::to_string(::getpid()) + ".";
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = target.parent_path() / (stem + std::to_string(counter++) + ".tmp");
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // A leftover of a writer that died between open and rename only costs a new name.
        if (fd < 0 && (errno != EEXIST || attempt == 16)) return fail(os_error_text(errno));
    }
    Status written = write_all(fd, bytes);
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) ::unlink(temporary.c_str());
    return written;
}

}  // namespace

Json view_state_document(const AdapterState& state, const RuntimeLaunchRecord& record) {
    const StatusWords words = status_words(record);
    const std::string& endpoint = record.coordinator_endpoint;

    Json artifact = Json::object();
    artifact["path"] = record.artifact_path.value_or(std::string(kDefaultArtifactPath));
    artifact["size"] = "reported by node";
    artifact["status"] = words.artifact;

    Json inspector = Json::array();
    inspector.push_back(labelled("Runtime backend", std::string(runtime_backend_label(state.runtime_backend))));
    inspector.push_back(labelled("Coordinator", endpoint));
    inspector.push_back(labelled("Node report", to_compact(record.details)));
    inspector.push_back(labelled("Task events", to_compact(record.events)));

    Json log = Json::object();
    log["bytes"] = "stdout=" + std::to_string(record.stdout_bytes) + " stderr=" + std::to_string(record.stderr_bytes);
    log["message"] = words.log_message;
    log["task"] = "compile-linux";

    Json node = Json::object();
    node["capabilities"] = "connected to " + endpoint;
    node["id"] = record.node;
    node["status"] = words.node;

    Json process = Json::object();
    process["entry"] = state.entry;
    process["id"] = state.virtual_process_id.as_str();
    process["status"] = words.process;

    Json document = Json::object();
    document["artifacts"] = one_row(std::move(artifact));
    document["inspector"] = std::move(inspector);
    document["logs"] = one_row(std::move(log));
    document["nodes"] = one_row(std::move(node));
    document["processes"] = one_row(std::move(process));
    return document;
}

void own_view_state_writes() { owns_the_state = true; }

Status write_view_state(const AdapterState& state, const RuntimeLaunchRecord& record) {
    if (path_names_no_file(state.project_root)) return fail(std::string(kNulInPathText));
    std::string text = to_pretty(view_state_document(state, record));
    // The file is where the editor's views see the record: the session secret, in whatever form
    // the coordinator's answers repeat it, is hidden here.
    if (state.session_secret) {
        SecretRedactor secrets;
        secrets.add(*state.session_secret);
        secrets.redact_json(text);
    }
    const std::filesystem::path folder = std::filesystem::path(state.project_root) / ".brambleknot";
    // Several threads apply records; one writer at a time keeps the temporary names apart.
    ViewWriters& writers = view_writers();
    std::lock_guard lock(writers.mutex);
    std::uint64_t& on_disk = writers.on_disk[folder];
    if (owns_the_state) {
        state.view_stamp = ++writers.clock;
    } else if (state.view_stamp < on_disk) {
        return {};
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(os_error_text(error.value()));
    Status written = replace_file(folder / "views.json", text);
    if (written) on_disk = std::max(on_disk, state.view_stamp);
    return written;
}

}  // namespace brambleknot::model
