// Launch configuration: the launch arguments, the workspace files found from the project folder
// upward, and the probe symbols of the verified breakpoint lines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/file.hpp"
#include "model/breakpoints.hpp"
#include "model/demo_backend.hpp"
#include "model/source.hpp"
#include "core/text.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::model {
namespace {

constexpr std::string_view kWorkspaceFolder = ".brambleknot";
constexpr std::string_view kProjectFile = ".brambleknot/project.json";
constexpr std::string_view kSessionFile = ".brambleknot/session.json";
constexpr const char* kSessionName = "session.json";

// The project as the workspace's project file names it.
struct ProjectScope {
    std::optional<std::string> coordinator;
    std::string tenant;
    std::string project;
    std::string user;
};

// The user's authenticated CLI session. The secret is kept only in memory.
struct CliSession {
    std::string session_secret;
    std::string coordinator;
    std::string tenant;
    std::string project;
    std::string user;
};

// The parent of a folder text, computed on the text alone: "" for a single relative
// component, none for the empty path and the root.
std::optional<std::string> parent_folder(std::string_view folder) {
    std::string_view path = folder;
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        // A "." after the first component names the same folder as what precedes it.
        if (path.size() > 2 && path.ends_with("/.")) {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    if (path.empty() || path == "/") return std::nullopt;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

std::optional<Json> parsed_document(const Result<std::string>& text) {
    if (!text) return std::nullopt;
    Result<Json> document = parse_json(*text);
    if (!document) return std::nullopt;
    return std::move(*document);
}

// Who besides this user and root may have written what `status` describes, if anyone: its owner,
// or its group or others when they may write it.
std::optional<std::string> other_writer(const struct stat& status) {
    if (status.st_uid != ::geteuid() && status.st_uid != 0) return "belongs to user " + std::to_string(status.st_uid);
    const bool group = (status.st_mode & S_IWGRP) != 0;
    const bool others = (status.st_mode & S_IWOTH) != 0;
    if (!group && !others) return std::nullopt;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return std::string("may be written by ") + (!others ? "its group" : group ? "its group and others" : "others") +
           " (mode " + mode + ")";
}

// The session file of a folder above the project, taken only when it and its .brambleknot
// folder can have been written by no one but this user or root: anyone may write into /tmp, and
// a planted file would send the process, its breakpoints and its module to the coordinator it
// names. Both are judged as opened, so nothing can be swapped in between; a file passed over for
// this is noted with its path and why.
std::optional<Json> trusted_session_document(const std::string& folder, std::vector<std::string>* notices) {
    const std::string workspace = join_project_path(folder, kWorkspaceFolder);
    if (path_names_no_file(workspace)) return std::nullopt;
    const OpenDescriptor workspace_folder(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (workspace_folder.get() < 0) return std::nullopt;
    const OpenDescriptor file(::openat(workspace_folder.get(), kSessionName, kReadFlags));
    if (file.get() < 0) return std::nullopt;
    struct stat file_status {};
    struct stat folder_status {};
    if (::fstat(file.get(), &file_status) != 0 || ::fstat(workspace_folder.get(), &folder_status) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> why;
    if (std::optional<std::string> writer = other_writer(file_status)) {
        why = "the file " + *writer;
    } else if (std::optional<std::string> folder_writer = other_writer(folder_status)) {
        why = "its folder " + *folder_writer;
    }
    if (why) {
        if (notices != nullptr) {
            notices->push_back("passed over the CLI session file " + join_project_path(folder, kSessionFile) + ": " +
                               *why +
                               "; a session file above the project folder is used only when it and its folder "
                               "belong to this user or root and no one else may write them");
        }
        return std::nullopt;
    }
    return parsed_document(read_utf8_descriptor(file.get(), kMaxWorkspaceFileBytes));
}

// Whether a folder text names the project folder itself ("." and "" name the same folder).
bool is_project_folder(const std::string& folder, const std::optional<struct stat>& project) {
    struct stat status {};
    if (!project || path_names_no_file(folder) || ::stat(folder.empty() ? "." : folder.c_str(), &status) != 0) {
        return false;
    }
    return status.st_dev == project->st_dev && status.st_ino == project->st_ino;
}

// The first readable JSON document named `file_name` in the project folder or one of its
// parents; a relative project is never searched above the current directory. Only a regular
// file within the workspace size bound is read: anything else is passed over like a missing file.
// A session file of a parent folder must also be trusted (trusted_session_document).
std::optional<Json> find_workspace_document(std::string_view project, std::string_view file_name,
                                            std::vector<std::string>* notices) {
    const bool session = file_name == kSessionFile;
    std::optional<struct stat> project_folder;
    if (struct stat status {}; session && !path_names_no_file(project) &&
                               ::stat(project.empty() ? "." : std::string(project).c_str(), &status) == 0) {
        project_folder = status;
    }
    std::optional<std::string> folder{std::string(project)};
    for (bool first = true; folder; first = false) {
        std::optional<Json> document;
        if (session && !first && !is_project_folder(*folder, project_folder)) {
            document = trusted_session_document(*folder, notices);
        } else {
            document = parsed_document(read_utf8_file(join_project_path(*folder, file_name), kMaxWorkspaceFileBytes));
        }
        if (document) return document;
        folder = parent_folder(*folder);
    }
    return std::nullopt;
}

std::optional<ProjectScope> project_scope(const Json& document) {
    std::optional<std::string> tenant = string_member(document, "tenant");
    std::optional<std::string> project = string_member(document, "project");
    std::optional<std::string> user = string_member(document, "user");
    if (!tenant || !project || !user) return std::nullopt;
    return ProjectScope{string_member(document, "coordinator"), std::move(*tenant), std::move(*project),
                        std::move(*user)};
}

std::optional<CliSession> cli_session(const Json& document) {
    std::optional<std::string> secret = string_member(document, "session_secret");
    std::optional<std::string> coordinator = string_member(document, "coordinator");
    std::optional<std::string> tenant = string_member(document, "tenant");
    std::optional<std::string> project = string_member(document, "project");
    std::optional<std::string> user = string_member(document, "user");
    if (!secret || !coordinator || !tenant || !project || !user) return std::nullopt;
    if (trim_white_space(*secret).empty()) return std::nullopt;
    return CliSession{std::move(*secret), std::move(*coordinator), std::move(*tenant), std::move(*project),
                      std::move(*user)};
}

// The names of the members in which the session differs from the project file, in order.
std::string session_mismatches(const ProjectScope& scope, const CliSession& session) {
    std::vector<std::string_view> names;
    if (scope.coordinator &&
        normalize_coordinator_endpoint(*scope.coordinator) != normalize_coordinator_endpoint(session.coordinator)) {
        names.push_back("coordinator");
    }
    if (scope.tenant != session.tenant) names.push_back("tenant");
    if (scope.project != session.project) names.push_back("project");
    if (scope.user != session.user) names.push_back("user");
    std::string joined;
    for (const std::string_view name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

struct Identities {
    TenantId tenant;
    ProjectId project;
    UserId user;
};

Result<Identities> identities(const std::string& tenant, const std::string& project, const std::string& user) {
    Result<TenantId> tenant_id = TenantId::create(tenant);
    if (!tenant_id) return std::unexpected(std::move(tenant_id.error()));
    Result<ProjectId> project_id = ProjectId::create(project);
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    Result<UserId> user_id = UserId::create(user);
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    return Identities{std::move(*tenant_id), std::move(*project_id), std::move(*user_id)};
}

}  // namespace

Status AdapterState::configure_launch(std::string_view project_text, std::string_view entry_text,
                                      RuntimeBackend backend, std::optional<std::string> endpoint,
                                      std::optional<std::string> source_path_text,
                                      std::vector<std::string>* notices) {
    virtual_process_id = process_id(project_text, entry_text);
    entry = std::string(entry_text);
    source_path = source_path_text ? std::move(*source_path_text) : infer_source_path(project_text);
    project_root = std::string(project_text);
    runtime_backend = backend;

    std::optional<ProjectScope> scope;
    if (std::optional<Json> document = find_workspace_document(project_root, kProjectFile, nullptr)) {
        scope = project_scope(*document);
    }

    // Nothing below is stored until every check has passed.
    std::string new_endpoint;
    std::optional<Identities> new_identities;
    std::optional<std::string> new_secret;
    if (backend == RuntimeBackend::LiveServices) {
        std::optional<CliSession> session;
        if (std::optional<Json> document = find_workspace_document(project_root, kSessionFile, notices)) {
            session = cli_session(*document);
        }
        if (!session) {
            return fail("no authenticated CLI session was found for this workspace; run `brambleknot login "
                        "--browser` from " +
                        project_root);
        }
        if (scope) {
            const std::string mismatches = session_mismatches(*scope, *session);
            if (!mismatches.empty()) {
                return fail("the stored CLI session does not match this workspace (" + mismatches +
                            "); run `brambleknot login --browser` from " + project_root);
            }
        }
        const std::string session_endpoint = normalize_coordinator_endpoint(session->coordinator);
        if (endpoint && normalize_coordinator_endpoint(*endpoint) != session_endpoint) {
            return fail("the debug coordinator does not match the authenticated CLI session coordinator");
        }
        Result<Identities> ids = identities(session->tenant, session->project, session->user);
        if (!ids) return std::unexpected(std::move(ids.error()));
        new_identities = std::move(*ids);
        new_endpoint = session_endpoint;
        new_secret = std::move(session->session_secret);
    } else {
        if (scope) {
            Result<Identities> ids = identities(scope->tenant, scope->project, scope->user);
            if (!ids) return std::unexpected(std::move(ids.error()));
            new_identities = std::move(*ids);
        }
        new_endpoint = endpoint ? normalize_coordinator_endpoint(*endpoint) : std::string("127.0.0.1:0");
    }

    coordinator_endpoint = std::move(new_endpoint);
    if (new_identities) {
        tenant = std::move(new_identities->tenant);
        project = std::move(new_identities->project);
        user = std::move(new_identities->user);
    }
    session_secret = std::move(new_secret);

    attach = false;
    status = "waiting for configurationDone";
    failed = false;
    artifact_path.reset();
    coordinator_task_events = 0;
    active_epoch.reset();
    fully_frozen = true;
    stopped_task.reset();
    hit_probe_symbol.reset();
    debug_probes = load_bundle_debug_probes(project_root, source_path);
    debug_epoch = 0;
    verified_breakpoint_lines.clear();
    threads = backend == RuntimeBackend::Simulated ? demo_backend::launch_threads(entry) : ThreadMap{};
    return {};
}

std::vector<std::string> AdapterState::requested_probe_symbols() const {
    std::vector<std::string> symbols;
    for (const std::int64_t line : verified_breakpoint_lines) {
        const auto probe = std::ranges::find_if(debug_probes, [&](const BundleDebugProbe& candidate) {
            return candidate.source_path == source_path && line >= std::int64_t{candidate.start_line} &&
                   line <= std::int64_t{candidate.end_line};
        });
        if (probe != debug_probes.end()) symbols.push_back(probe_symbol(probe->function));
    }
    std::ranges::sort(symbols);
    symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
    return symbols;
}

}  // namespace brambleknot::model
