/*
 * Tests AdapterState::configure_launch across its three runtime backends. Each test builds a
 * throwaway folder tree, writes .brambleknot/project.json or session.json files into it and often
 * changes the current directory. It then checks which launch settings, identities, secrets,
 * threads and probes the state holds afterwards. The table-driven tests show how the project file
 * is searched for: upward from the project folder, stopping at the current directory unless the
 * path is absolute, and skipping files that are not regular or cannot be read. For live launches,
 * session files above the project folder are taken only when their owner and permissions pass a
 * check, and a passed-over file is reported through the optional notices list.
 */
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/file.hpp"
#include "model/demo_backend.hpp"
#include "support/bounded.hpp"
#include "support/temp_dir.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::model {
namespace {

using testing::ScopedCurrentDirectory;
using TempWorkspace = testing::TempDir;

constexpr std::string_view kProjectFile = ".brambleknot/project.json";
constexpr std::string_view kSessionFile = ".brambleknot/session.json";

// Reads a fixture under BRAMBLEKNOT_FIXTURES/probes in binary mode, so bytes reach the workspace
// unchanged. Streaming rdbuf() copies the whole file in one step.
std::string fixture_text(std::string_view name) {
    std::ifstream in(std::string(BRAMBLEKNOT_FIXTURES) + "/probes/" + std::string(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Pastes the tenant in raw, so project_json("t-a") gives
// {"tenant":"t-a","project":"p-t-a","user":"u-t-a"}. The extra text goes just before the closing
// brace, so a caller must start it with a comma.
std::string project_json(std::string_view tenant, std::string_view extra = "") {
    const std::string t(tenant);
    return R"({"tenant":")" + t + R"(","project":"p-)" + t + R"(","user":"u-)" + t + "\"" + std::string(extra) + "}";
}

// The defaults t, p, u and secret-1 are the identities and secret that the live-session tests
// expect an accepted launch to store.
std::string session_json(std::string_view coordinator, std::string_view tenant = "t", std::string_view project = "p",
                         std::string_view user = "u", std::string_view secret = "secret-1") {
    Json session = Json::object();
    session["coordinator"] = coordinator;
    session["tenant"] = tenant;
    session["project"] = project;
    session["user"] = user;
    session["session_secret"] = secret;
    return to_compact(session);
}

// A state whose every run fact differs from what a configuration leaves.
AdapterState used_state() {
    AdapterState state;
    state.attach = true;
    state.restart_existing = true;
    state.status = "running through local services";
    state.failed = true;
    state.artifact_path = "/tmp/artifact";
    state.coordinator_task_events = 3;
    state.active_epoch = 4;
    state.debug_epoch = 9;
    state.fully_frozen = false;
    state.stopped_task = TaskInstanceId::from("compile-linux").value();
    state.hit_probe_symbol = "brambleknot.probe.compile_linux";
    state.verified_breakpoint_lines = {1, 2};
    state.session_secret = "old-secret";
    state.coordinator_endpoint = "http://127.0.0.1:1";
    return state;
}

TEST(ConfigureLaunch, LocalServicesWithoutWorkspaceFilesResetsTheRunFacts) {
    TempWorkspace workspace;
    // The empty workspace becomes the current directory, so the project "." has no project file
    // and the search for one ends here at once.
    const ScopedCurrentDirectory cwd(workspace.root());
    AdapterState state = used_state();
    // With no endpoint and no source override, every field below comes from the backend's
    // defaults.
    ASSERT_TRUE(state.configure_launch(".", "build", RuntimeBackend::LocalServices, std::nullopt, std::nullopt));

    EXPECT_EQ(state.virtual_process_id, process_id(".", "build"));
    EXPECT_EQ(state.entry, "build");
    EXPECT_EQ(state.project_root, ".");
    // With no source file in the workspace the expected path is src/main.rs; the demo test shows
    // that a file present under src is taken instead.
    EXPECT_EQ(state.source_path, "src/main.rs");
    EXPECT_EQ(state.runtime_backend, RuntimeBackend::LocalServices);
    EXPECT_EQ(state.coordinator_endpoint, "127.0.0.1:0");
    // These defaults hold because used_state never set any identities and no project file was
    // found.
    EXPECT_EQ(state.tenant.as_str(), "tenant");
    EXPECT_EQ(state.project.as_str(), "project");
    EXPECT_EQ(state.user.as_str(), "dap");
    EXPECT_EQ(state.session_secret, std::nullopt);
    EXPECT_FALSE(state.attach);
    // used_state also set restart_existing to true, so this check cannot tell whether the launch
    // keeps the flag or sets it.
    EXPECT_TRUE(state.restart_existing);
    EXPECT_EQ(state.status, "waiting for configurationDone");
    EXPECT_FALSE(state.failed);
    EXPECT_EQ(state.artifact_path, std::nullopt);
    EXPECT_EQ(state.coordinator_task_events, 0u);
    EXPECT_EQ(state.active_epoch, std::nullopt);
    EXPECT_EQ(state.debug_epoch, 0u);
    EXPECT_TRUE(state.fully_frozen);
    EXPECT_EQ(state.stopped_task, std::nullopt);
    EXPECT_EQ(state.hit_probe_symbol, std::nullopt);
    EXPECT_TRUE(state.debug_probes.empty());
    EXPECT_TRUE(state.verified_breakpoint_lines.empty());
    EXPECT_TRUE(state.threads.empty());
}

TEST(ConfigureLaunch, DemoBackendLoadsProbesAndTheDemoThreads) {
    TempWorkspace workspace;
    // The pipeline fixture supplies the four probes checked below. other.rs exists only for the
    // second launch, which names it explicitly.
    workspace.write("proj/src/build.rs", fixture_text("pipeline.rs"));
    workspace.write("proj/src/other.rs", "fn other() {}\n");
    const std::string project = workspace.path("proj").string();
    AdapterState state = used_state();

    ASSERT_TRUE(state.configure_launch(project, "deploy", RuntimeBackend::Simulated, " http://127.0.0.1:9000// ",
                                       std::nullopt));
    EXPECT_EQ(state.virtual_process_id, process_id(project, "deploy"));
    // Of the two files under src, the one holding the fixture is expected.
    EXPECT_EQ(state.source_path, "src/build.rs");
    EXPECT_EQ(state.coordinator_endpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(state.threads, demo_backend::launch_threads("deploy"));
    // Thread index 1 is expected to carry the entry name, here deploy.
    EXPECT_EQ(state.threads.at(1).label, "deploy virtual process");
    ASSERT_EQ(state.debug_probes.size(), 4u);
    EXPECT_EQ(state.debug_probes[0].function, "build_main");
    EXPECT_EQ(state.debug_probes[0].source_path, "src/build.rs");

    // Notes and lines that stops changed are reset by the next demo launch.
    state.threads.at(2).source_line = 7;
    // The thread is changed after the launch so the next launch can be seen rebuilding the list
    // from demo_backend rather than keeping it.
    state.threads.at(2).event_lines.push_back("debug epoch 1 all-stop");
    // The explicit source src/other.rs replaces the detected one, and the absent endpoint replaces
    // the earlier 9000 endpoint with the local default.
    ASSERT_TRUE(state.configure_launch(project, "deploy", RuntimeBackend::Simulated, std::nullopt, "src/other.rs"));
    EXPECT_EQ(state.source_path, "src/other.rs");
    EXPECT_EQ(state.threads, demo_backend::launch_threads("deploy"));
    // other.rs holds only fn other, and after this launch the probe list is expected empty instead
    // of keeping the four earlier probes.
    EXPECT_TRUE(state.debug_probes.empty());
    EXPECT_EQ(state.coordinator_endpoint, "127.0.0.1:0");
}

TEST(ConfigureLaunch, ProjectFileSearchGoesUpwardAndStopsAtTheCurrentDirectory) {
    struct Row {
        std::string name;
        std::map<std::string, std::string> files;  // under the temporary folder; "w" is the current directory
        std::string project;  // "@" stands for the temporary folder's absolute path
        std::optional<std::string> tenant;  // none: no scope, the identifiers stay
    };
    // The leading slash lets "w/a/b" + scope_in form a path. substr(1) drops that slash to place
    // the file at the temporary root, one level above the current directory w.
    const std::string scope_in = "/.brambleknot/project.json";
    // Rows show the rules. Files that cannot be read as JSON text are skipped, whether bad JSON, a
    // byte-order mark or invalid UTF-8, and the search moves up. JSON that parses but is not an
    // object, or has a non-string user, ends the search with no scope. A relative project stops at
    // the current directory, while an absolute one goes up to the filesystem root.
    const std::vector<Row> rows = {
        {"in the project folder", {{"w/a/b" + scope_in, project_json("t-ab")}}, "a/b", "t-ab"},
        {"in its parent", {{"w/a" + scope_in, project_json("t-a")}}, "a/b", "t-a"},
        {"in the current directory", {{"w" + scope_in, project_json("t-w")}}, "a/b", "t-w"},
        {"never above the current directory", {{scope_in.substr(1), project_json("t-top")}}, "a/b", std::nullopt},
        {"not JSON is passed over",
         {{"w/a/b" + scope_in, "{\"tenant\":"}, {"w/a" + scope_in, project_json("t-a")}}, "a/b", "t-a"},
        {"a byte-order mark is passed over",
         {{"w/a/b" + scope_in, "\xEF\xBB\xBF" + project_json("t-ab")}, {"w/a" + scope_in, project_json("t-a")}},
         "a/b", "t-a"},
        {"not UTF-8 is passed over",
         {{"w/a/b" + scope_in, "\"\xFF\""}, {"w/a" + scope_in, project_json("t-a")}}, "a/b", "t-a"},
        {"JSON without a user ends the search",
         {{"w/a/b" + scope_in, R"({"tenant":"x","project":"y","user":7})"}, {"w/a" + scope_in, project_json("t-a")}},
         "a/b", std::nullopt},
        {"JSON that is no object ends the search",
         {{"w/a/b" + scope_in, "[1]"}, {"w/a" + scope_in, project_json("t-a")}}, "a/b", std::nullopt},
        {"dot project", {{"w" + scope_in, project_json("t-w")}}, ".", "t-w"},
        {"empty project text is the current directory", {{"w" + scope_in, project_json("t-w")}}, "", "t-w"},
        {"dot components", {{"w/a" + scope_in, project_json("t-a")}}, "a/./b/.", "t-a"},
        {"parent components", {{"w" + scope_in, project_json("t-w")}}, "../w/a", "t-w"},
        {"an absolute project is searched up to the root",
         {{scope_in.substr(1), project_json("t-top")}}, "@/w/a/b", "t-top"},
        {"the scope's coordinator is not used here",
         {{"w" + scope_in, project_json("t-w", R"(,"coordinator":"http://127.0.0.1:5")")}}, ".", "t-w"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempWorkspace workspace;
        // w/a/b is created even when no file lands in it, so every project path in the table names
        // a real folder.
        workspace.make_directory("w/a/b");
        for (const auto& [path, content] : row.files) workspace.write(path, content);
        // Making w the current directory is what bounds the upward search for relative projects;
        // the file at the temporary root lies above it.
        const ScopedCurrentDirectory cwd(workspace.path("w"));
        std::string project = row.project;
        // For example "@/w/a/b" becomes the temporary root's absolute path followed by /w/a/b,
        // which turns the search into the unbounded absolute case.
        if (project.starts_with("@")) project = workspace.root().string() + project.substr(1);

        AdapterState state;
        ASSERT_TRUE(state.configure_launch(project, "build", RuntimeBackend::LocalServices, std::nullopt, std::nullopt));
        // Expected values follow from project_json. Tenant t-a gives project p-t-a and user u-t-a,
        // and no tenant keeps the defaults tenant, project and dap.
        EXPECT_EQ(state.tenant.as_str(), row.tenant.value_or("tenant"));
        EXPECT_EQ(state.project.as_str(), row.tenant ? "p-" + *row.tenant : "project");
        EXPECT_EQ(state.user.as_str(), row.tenant ? "u-" + *row.tenant : "dap");
        // A coordinator written in the project file is ignored by a LocalServices launch; the
        // endpoint stays the local default.
        EXPECT_EQ(state.coordinator_endpoint, "127.0.0.1:0");
    }
}

TEST(ConfigureLaunch, WorkspaceFilesThatAreNoRegularFileArePassedOver) {
    struct Row {
        std::string name;
        std::function<void(const TempWorkspace&, const std::filesystem::path&)> make;
    };
    const std::vector<Row> rows = {
        {"a FIFO", [](const TempWorkspace&, const std::filesystem::path& file) {
             // Opening a FIFO for reading blocks until a writer opens it, so a search that opened
             // this file would never return.
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
        {"a device", [](const TempWorkspace&, const std::filesystem::path& file) {
             // Reading /dev/zero never reaches end of file, so the file must be rejected before
             // its contents are read.
             std::filesystem::create_symlink("/dev/zero", file);
         }},
        {"the adapter's standard input", [](const TempWorkspace&, const std::filesystem::path& file) {
             // On Linux this path is the process's own standard input; reading it would consume
             // the adapter's input stream.
             std::filesystem::create_symlink("/proc/self/fd/0", file);
         }},
        {"a document past the size bound", [](const TempWorkspace& workspace, const std::filesystem::path& file) {
             // The file holds valid JSON followed by kMaxWorkspaceFileBytes spaces, so it is over
             // the bound by the length of the JSON. It must be refused for its size, not its
             // syntax.
             workspace.write(std::filesystem::relative(file, workspace.root()).string(),
                             project_json("t-big") + std::string(kMaxWorkspaceFileBytes, ' '));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempWorkspace workspace;
        // The valid file in the parent gives the expected tenant t-a. Seeing it proves the odd
        // file in w/a/b was passed over and the search went on.
        workspace.write("w/a/.brambleknot/project.json", project_json("t-a"));
        // The folder is created first so each row's make function can place its special file
        // inside it.
        workspace.make_directory("w/a/b/.brambleknot");
        row.make(workspace, workspace.path("w/a/b/.brambleknot/project.json"));
        const std::string project = workspace.path("w/a/b").string();
        const auto tenant = testing::run_bounded([&] {
            AdapterState state;
            // A refusal is turned into a string that differs from t-a, so it fails the comparison
            // instead of escaping it.
            if (!state.configure_launch(project, "build", RuntimeBackend::LocalServices, std::nullopt, std::nullopt)) {
                return std::string("refused");
            }
            return state.tenant.as_str();
        });
        EXPECT_EQ(tenant, "t-a");
    }
}

TEST(ConfigureLaunch, BlankProjectIdentifiersAreRefusedAndLeaveTheEarlierState) {
    // Whitespace counts as blank, including a tab and U+3000. In the last row both tenant and user
    // are blank, and only the tenant error is reported, so the tenant is checked first.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"tenant":" ","project":"p","user":"u"})", "TenantId cannot be empty"},
        {R"({"tenant":"t","project":"","user":"u"})", "ProjectId cannot be empty"},
        {R"({"tenant":"t","project":"p","user":"\t\u3000"})", "UserId cannot be empty"},
        {R"({"tenant":"","project":"p","user":" "})", "TenantId cannot be empty"},
    };
    for (const RuntimeBackend backend : {RuntimeBackend::LocalServices, RuntimeBackend::Simulated}) {
        for (const auto& [document, message] : rows) {
            SCOPED_TRACE(document);
            TempWorkspace workspace;
            workspace.write("proj/.brambleknot/project.json", document);
            workspace.write("proj/src/lib.rs", fixture_text("pipeline.rs"));
            const std::string project = workspace.path("proj").string();
            AdapterState state = used_state();
            // LiveServices differs from both backends tried, so the check that the backend was
            // replaced can pass only if the launch wrote it.
            state.runtime_backend = RuntimeBackend::LiveServices;
            // A full copy taken before the launch lets each field be compared one by one after the
            // refusal.
            const AdapterState before = state;

            const Status result = state.configure_launch(project, "ship", backend, "127.0.0.1:7", std::nullopt);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), Error(message));
            // The launch settings are already replaced; nothing else is.
            EXPECT_EQ(state.virtual_process_id, process_id(project, "ship"));
            EXPECT_EQ(state.entry, "ship");
            EXPECT_EQ(state.source_path, "src/lib.rs");
            EXPECT_EQ(state.project_root, project);
            EXPECT_EQ(state.runtime_backend, backend);
            EXPECT_EQ(state.coordinator_endpoint, before.coordinator_endpoint);
            EXPECT_EQ(state.tenant, before.tenant);
            EXPECT_EQ(state.session_secret, before.session_secret);
            EXPECT_EQ(state.status, before.status);
            EXPECT_EQ(state.debug_epoch, before.debug_epoch);
            EXPECT_EQ(state.verified_breakpoint_lines, before.verified_breakpoint_lines);
            EXPECT_TRUE(state.debug_probes.empty());
            // Even for the Simulated backend the demo threads are not loaded, so the earlier
            // thread list stays.
            EXPECT_EQ(state.threads, before.threads);
        }
    }
}

TEST(ConfigureLaunch, LiveServicesNeedsAMatchingSession) {
    const std::string coordinator = "https://127.0.0.1:7443";
    // The message ends with the project text as given, here proj.
    const std::string no_session =
        "no authenticated CLI session was found for this workspace; run `brambleknot login --browser` from proj";
    // Names are listed in the order coordinator, tenant, project, user and joined by ", ". For
    // example a tenant and user mismatch reads "(tenant, user)".
    auto mismatch = [](std::string_view names) {
        return "the stored CLI session does not match this workspace (" + std::string(names) +
               "); run `brambleknot login --browser` from proj";
    };
    const std::string endpoint_mismatch = "the debug coordinator does not match the authenticated CLI session coordinator";
    // The trailing slash on this coordinator checks that coordinators are compared after
    // normalising.
    const std::string full_project =
        R"({"coordinator":"https://127.0.0.1:7443/","tenant":"t","project":"p","user":"u"})";
    struct Row {
        std::string name;
        std::map<std::string, std::string> files;  // under the current directory
        std::optional<std::string> endpoint;
        std::string error;  // empty: accepted
    };
    const std::string session_in = "proj/.brambleknot/session.json";
    const std::string project_in = "proj/.brambleknot/project.json";
    // The search looks in proj first, then in its parent. A file that does not parse is skipped,
    // but a parsed file without a usable session ends the search. Identity comparison is exact,
    // ignoring neither letter case nor spaces. Coordinators match after trimming spaces and
    // trailing slashes, and a workspace mismatch is reported before an endpoint mismatch. A
    // project file lacking project and user sets no scope to compare.
    const std::vector<Row> rows = {
        {"no session file", {}, std::nullopt, no_session},
        {"blank secret", {{session_in, session_json(coordinator, "t", "p", "u", " \t ")}}, std::nullopt, no_session},
        {"secret of another type",
         {{session_in, R"({"coordinator":"c","tenant":"t","project":"p","user":"u","session_secret":5})"}},
         std::nullopt, no_session},
        {"missing user", {{session_in, R"({"coordinator":"c","tenant":"t","project":"p","session_secret":"s"})"}},
         std::nullopt, no_session},
        {"not an object", {{session_in, "[]"}}, std::nullopt, no_session},
        {"first session found is no session",
         {{session_in, "{}"}, {".brambleknot/session.json", session_json(coordinator)}}, std::nullopt, no_session},
        {"unparsable session passed over",
         {{session_in, "{"}, {".brambleknot/session.json", session_json(coordinator)}}, std::nullopt, ""},
        {"session in the parent folder", {{".brambleknot/session.json", session_json(coordinator)}}, std::nullopt, ""},
        {"coordinators that normalise alike",
         {{project_in, full_project}, {session_in, session_json(" " + coordinator)}}, std::nullopt, ""},
        {"tenant differs in letter case",
         {{project_in, full_project}, {session_in, session_json(coordinator, "T")}}, std::nullopt, mismatch("tenant")},
        {"tenant and user differ",
         {{project_in, full_project}, {session_in, session_json(coordinator, "t2", "p", "u2")}}, std::nullopt,
         mismatch("tenant, user")},
        {"all four differ",
         {{project_in, full_project}, {session_in, session_json("https://other", "t2", "p2", "u2")}}, std::nullopt,
         mismatch("coordinator, tenant, project, user")},
        {"tenants are compared untrimmed",
         {{project_in, R"({"tenant":"t ","project":"p","user":"u"})"}, {session_in, session_json(coordinator)}},
         std::nullopt, mismatch("tenant")},
        {"project file without coordinator",
         {{project_in, R"({"tenant":"t","project":"p","user":"u"})"}, {session_in, session_json(coordinator + "/")}},
         std::nullopt, ""},
        {"project file without scope",
         {{project_in, R"({"tenant":"other"})"}, {session_in, session_json(coordinator)}}, std::nullopt, ""},
        {"endpoint equal apart from slashes", {{session_in, session_json(coordinator)}}, coordinator + "///", ""},
        {"endpoint differs", {{session_in, session_json(coordinator)}}, "https://127.0.0.1:7444", endpoint_mismatch},
        {"workspace mismatch comes before the endpoint",
         {{project_in, full_project}, {session_in, session_json(coordinator, "x")}}, "https://elsewhere",
         mismatch("tenant")},
        {"blank tenant", {{session_in, session_json(coordinator, " ")}}, std::nullopt, "TenantId cannot be empty"},
        {"blank project", {{session_in, session_json(coordinator, "t", "")}}, std::nullopt, "ProjectId cannot be empty"},
        {"blank user", {{session_in, session_json(coordinator, "t", "p", "\n")}}, std::nullopt,
         "UserId cannot be empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempWorkspace workspace;
        workspace.make_directory("proj");
        for (const auto& [path, content] : row.files) workspace.write(path, content);
        // The current directory is the temporary root, so "proj" is relative and the parent
        // session file sits at the root.
        const ScopedCurrentDirectory cwd(workspace.root());
        AdapterState state;
        const Status result =
            state.configure_launch("proj", "build", RuntimeBackend::LiveServices, row.endpoint, std::nullopt);
        if (!row.error.empty()) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), Error(row.error));
            // A fresh state that is refused is expected to hold no secret and the public
            // coordinator endpoint.
            EXPECT_EQ(state.session_secret, std::nullopt);
            EXPECT_EQ(state.coordinator_endpoint, std::string(kPublicCoordinatorEndpoint));
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().one_line();
        // The stored endpoint has no trailing slash even when the session or endpoint text had
        // some, and no leading space.
        EXPECT_EQ(state.coordinator_endpoint, coordinator);
        EXPECT_EQ(state.session_secret, "secret-1");
        EXPECT_EQ(state.tenant.as_str(), "t");
        EXPECT_EQ(state.project.as_str(), "p");
        EXPECT_EQ(state.user.as_str(), "u");
        // A live launch loads no demo threads.
        EXPECT_TRUE(state.threads.empty());
        EXPECT_EQ(state.status, "waiting for configurationDone");
    }
}

// A session file above the project folder is taken only when it and its folder belong to this
// user (or root) and no one else may write them; one passed over is noted with its path and why,
// and the search goes on upward. The project folder's own file is taken as it is.
TEST(ConfigureLaunch, ASessionFileAboveTheProjectMustBeTrusted) {
    const std::string coordinator = "https://127.0.0.1:7443";
    // The project text is appended to this message when it is compared, so the row's project
    // decides its end.
    const std::string no_session =
        "no authenticated CLI session was found for this workspace; run `brambleknot login --browser` from ";
    // The path is shown as the search reached it; relative projects give paths relative to the
    // current directory, such as a/.brambleknot/session.json.
    const auto passed_over = [](std::string_view path, std::string_view why) {
        return "passed over the CLI session file " + std::string(path) + ": " + std::string(why) +
               "; a session file above the project folder is used only when it and its folder belong to this "
               "user or root and no one else may write them";
    };
    struct File {
        std::string folder;  // holds .brambleknot/session.json
        std::string content;
        ::mode_t mode;
        ::mode_t folder_mode = 0755;
    };
    struct Row {
        std::string name;
        std::string project;
        std::vector<File> files;
        std::optional<std::string> secret;  // none: no session found
        std::vector<std::string> notices;
    };
    const std::string parent = ".brambleknot/session.json";
    // The mode in a notice is printed in four octal digits, for example 0664 or 1777.
    // Group-writable and others-writable files and folders are each named. In the a/proj row the
    // planted file in a is passed over, and the root file with mode 0640 is taken. When the
    // project is ".", the root is the project folder, so its unparsable file gets no notice.
    const std::vector<Row> rows = {
        {"a parent's file of this user", "proj", {{"", session_json(coordinator), 0600}}, "secret-1", {}},
        {"a parent's file that its group may write", "proj", {{"", session_json(coordinator), 0664}}, std::nullopt,
         {passed_over(parent, "the file may be written by its group (mode 0664)")}},
        {"a parent's file that others may write", "proj", {{"", session_json(coordinator), 0646}}, std::nullopt,
         {passed_over(parent, "the file may be written by others (mode 0646)")}},
        {"a parent's file in a folder that anyone may write", "proj", {{"", session_json(coordinator), 0644, 01777}},
         std::nullopt, {passed_over(parent, "its folder may be written by its group and others (mode 1777)")}},
        {"the search goes on past a file passed over", "a/proj",
         {{"a", session_json(coordinator, "t", "p", "u", "planted"), 0666}, {"", session_json(coordinator), 0640}},
         "secret-1", {passed_over("a/" + parent, "the file may be written by its group and others (mode 0666)")}},
        {"the project folder's own file is taken as it is", "proj",
         {{"proj", session_json(coordinator), 0666, 0777}}, "secret-1", {}},
        {"the current directory is the project folder \".\" too", ".", {{"", "{", 0666}}, std::nullopt, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempWorkspace workspace;
        workspace.make_directory("a/proj");
        for (const File& file : row.files) {
            const std::filesystem::path written =
                workspace.write(file.folder.empty() ? parent : file.folder + "/" + parent, file.content);
            // Modes are set after writing, so the file and its .brambleknot folder end up with
            // exactly the row's bits.
            ASSERT_EQ(::chmod(written.c_str(), file.mode), 0);
            ASSERT_EQ(::chmod(written.parent_path().c_str(), file.folder_mode), 0);
        }
        const ScopedCurrentDirectory cwd(workspace.root());
        AdapterState state;
        std::vector<std::string> notices;
        const Status result = state.configure_launch(row.project, "build", RuntimeBackend::LiveServices,
                                                     std::nullopt, std::nullopt, &notices);
        EXPECT_EQ(notices, row.notices);
        if (row.secret) {
            ASSERT_TRUE(result.has_value()) << result.error().one_line();
            EXPECT_EQ(state.session_secret, row.secret);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), Error(no_session + row.project));
        }
    }
}

// The same for a file or folder of another user: a test that can give them away (as root can)
// plants them in a parent folder; elsewhere it is skipped.
TEST(ConfigureLaunch, ASessionFileAboveTheProjectOfAnotherUserIsPassedOver) {
    // This is the user id the expected notice names.
    constexpr ::uid_t kOtherUser = 65534;
    // false gives the session file away; true gives only its .brambleknot folder away, which the
    // notice words as "its folder".
    for (const bool folder_only : {false, true}) {
        SCOPED_TRACE(folder_only ? "its folder" : "the file");
        TempWorkspace workspace;
        workspace.make_directory("proj");
        const std::filesystem::path file = workspace.write(".brambleknot/session.json", session_json("127.0.0.1:7"));
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        ASSERT_EQ(::chmod(file.parent_path().c_str(), 0755), 0);
        const std::filesystem::path given = folder_only ? file.parent_path() : file;
        // A group id of -1 leaves the group unchanged. Without permission to change owner the
        // whole test is skipped.
        if (::chown(given.c_str(), kOtherUser, static_cast<::gid_t>(-1)) != 0) {
            GTEST_SKIP() << "cannot give a file to user " << kOtherUser << " here";
        }
        const ScopedCurrentDirectory cwd(workspace.root());
        AdapterState state;
        std::vector<std::string> notices;
        // The absolute project path makes the search reach the parent and makes the notice show
        // the file's absolute path.
        const Status result = state.configure_launch(workspace.path("proj").string(), "build",
                                                     RuntimeBackend::LiveServices, std::nullopt, std::nullopt,
                                                     &notices);
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(state.session_secret, std::nullopt);
        EXPECT_EQ(notices, (std::vector<std::string>{
                               "passed over the CLI session file " + file.string() + ": " +
                               (folder_only ? "its folder" : "the file") + " belongs to user 65534; a session file "
                               "above the project folder is used only when it and its folder belong to this user or "
                               "root and no one else may write them"}));
    }
}

TEST(ConfigureLaunch, RelaunchesKeepOrClearWhatTheBackendSays) {
    TempWorkspace workspace;
    // The trailing slash on this coordinator is dropped when stored. The identities lt, lp and lu
    // let the later local launch show that they survive.
    workspace.write("proj/.brambleknot/session.json", session_json("https://127.0.0.1:7443/", "lt", "lp", "lu"));
    const ScopedCurrentDirectory cwd(workspace.root());

    // A failed live launch after a demo launch: the backend changed, the threads and status did not.
    AdapterState state;
    // The folder elsewhere does not exist, yet a Simulated launch on it is accepted and loads the
    // demo threads for build.
    ASSERT_TRUE(state.configure_launch("elsewhere", "build", RuntimeBackend::Simulated, std::nullopt, std::nullopt));
    state.status = "running under simulated debug adapter state";
    // elsewhere has no session file, so this live launch is refused after the backend and entry
    // have already been replaced.
    const Status refused = state.configure_launch("elsewhere", "ship", RuntimeBackend::LiveServices, std::nullopt,
                                                  std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(state.runtime_backend, RuntimeBackend::LiveServices);
    EXPECT_EQ(state.entry, "ship");
    EXPECT_EQ(state.threads, demo_backend::launch_threads("build"));
    EXPECT_EQ(state.status, "running under simulated debug adapter state");

    // Live identities survive a later local launch without a project file; the secret does not.
    ASSERT_TRUE(state.configure_launch("proj", "build", RuntimeBackend::LiveServices, std::nullopt, std::nullopt));
    EXPECT_EQ(state.coordinator_endpoint, "https://127.0.0.1:7443");
    EXPECT_EQ(state.session_secret, "secret-1");
    // Without a project file, a local launch clears the secret and endpoint but leaves the
    // identities from the live session in place.
    ASSERT_TRUE(state.configure_launch("proj", "build", RuntimeBackend::LocalServices, std::nullopt, std::nullopt));
    EXPECT_EQ(state.session_secret, std::nullopt);
    EXPECT_EQ(state.coordinator_endpoint, "127.0.0.1:0");
    EXPECT_EQ(state.tenant.as_str(), "lt");
    EXPECT_EQ(state.project.as_str(), "lp");
    EXPECT_EQ(state.user.as_str(), "lu");
}

}  // namespace
}  // namespace brambleknot::model
