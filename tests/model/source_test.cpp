/*
 * Checks how project paths are joined, normalized, matched and named, how source text is split
 * into lines, which default task source is inferred, and how a source request picks, reads or
 * refuses a file. Most tests build a TempDir workspace with files, folders, symlinks or a FIFO.
 * Some also move the current directory into it with ScopedCurrentDirectory, because several
 * helpers resolve relative roots such as "." or "" against it. Each table row is compared against
 * an exact expected string, and SCOPED_TRACE labels the row so that a failure names the input that
 * caused it.
 */
#include "model/source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/bounded.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot::model {
namespace {

using testing::ScopedCurrentDirectory;
using TempWorkspace = testing::TempDir;

// The join is textual. "/w" and "/w/" both give "/w/src/main.rs", so a trailing slash on the root
// is not doubled. "." stays in front as "./src/build.rs". An empty root leaves the relative path
// relative instead of turning it into "/src/build.rs". For an absolute path, source_file_path
// returns the path unchanged whatever the root is, as the "proj" and "" rows with "/abs/task.rs"
// show.
TEST(SourcePaths, JoinIsLexicalAndKeepsRelativePathsUnderAnEmptyRoot) {
    struct Row {
        std::string root;
        std::string path;
        std::string joined;
        std::string file;
    };
    const std::vector<Row> rows = {
        {"", "src/build.rs", "src/build.rs", "src/build.rs"},
        {".", "src/build.rs", "./src/build.rs", "./src/build.rs"},
        {"/w", "src/main.rs", "/w/src/main.rs", "/w/src/main.rs"},
        {"/w/", "src/main.rs", "/w/src/main.rs", "/w/src/main.rs"},
        {"proj", "/abs/task.rs", "", "/abs/task.rs"},
        {"", "/abs/task.rs", "", "/abs/task.rs"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.root + " + " + row.path);
        // An empty expected join marks the two absolute-path rows, where only source_file_path is
        // checked.
        if (!row.joined.empty()) {
            EXPECT_EQ(join_project_path(row.root, row.path), row.joined);
        }
        EXPECT_EQ(source_file_path(row.root, row.path), row.file);
    }
}

// Only a line feed ends a line. A trailing one adds no empty last line, so "fn a\n" gives one
// line. A carriage return directly before the line feed is dropped, so "a\r\nb" gives "a" and "b".
// A lone carriage return stays in the text, as in "a\rb\n" and "end\r". Empty text gives no lines,
// while "\n" alone gives one empty line.
TEST(SourcePaths, SplitsLinesAtLineFeeds) {
    struct Row {
        std::string text;
        std::vector<std::string_view> lines;
    };
    const std::vector<Row> rows = {
        {"", {}},
        {"\n", {""}},
        {"fn a", {"fn a"}},
        {"fn a\n", {"fn a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\rb\n", {"a\rb"}},
        {"end\r", {"end\r"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(split_source_lines(row.text), row.lines);
    }
}

// The test enters the workspace through the directory symlink "link", yet expects the path through
// "real". This shows that stack_source_path resolves symlinks in the current directory. With
// default fields, the state resolves to real/src/build.rs here.
TEST(SourcePaths, StackPathIsCanonicalUnderTheCurrentDirectory) {
    TempWorkspace workspace;
    workspace.write("real/src/build.rs", "fn build() {}\n");
    std::filesystem::create_directory_symlink(workspace.path("real"), workspace.path("link"));
    const ScopedCurrentDirectory cwd(workspace.path("link"));

    AdapterState state;
    const std::string expected = workspace.path("real/src/build.rs").string();
    EXPECT_EQ(stack_source_path(state), expected);
    EXPECT_EQ(source_name(stack_source_path(state)), "build.rs");

    // An empty project root stands for the current directory, never for the root folder.
    state.project_root = "";
    EXPECT_EQ(stack_source_path(state), expected);
    // For a file that does not exist, the folder that does exist is resolved to "real" and the
    // missing remainder is appended as written.
    state.source_path = "src/absent.rs";
    EXPECT_EQ(stack_source_path(state), workspace.path("real").string() + "/src/absent.rs");
}

// The byte after "caf" is not valid UTF-8 on its own. The result carries the replacement sequence
// both before the file exists and after it is written, and source_name sees the replaced text too.
TEST(SourcePaths, StackPathReplacesInvalidUtf8) {
    TempWorkspace workspace;
    AdapterState state;
    state.project_root = workspace.root().string();
    state.source_path = "src/caf\xE9.rs";
    const std::string expected = workspace.root().string() + "/src/caf\xEF\xBF\xBD.rs";
    EXPECT_EQ(stack_source_path(state), expected);
    workspace.write(state.source_path, "fn main() {}\n");
    EXPECT_EQ(stack_source_path(state), expected);
    EXPECT_EQ(source_name(stack_source_path(state)), "caf\xEF\xBF\xBD.rs");
}

// Removing the folder after entering it leaves the process without a usable current directory. A
// "." root is then kept textually, giving "././src/build.rs" rather than an absolute path. An
// absolute root is not affected.
TEST(SourcePaths, WithoutACurrentDirectoryTheDotFolderIsUsed) {
    TempWorkspace workspace;
    const auto gone = workspace.make_directory("gone");
    const ScopedCurrentDirectory cwd(gone);
    std::filesystem::remove(gone);
    EXPECT_EQ(normalized_source_path(".", "src/build.rs").string(), "././src/build.rs");
    EXPECT_EQ(normalized_source_path("/abs", "src/build.rs").string(), "/abs/src/build.rs");
}

// The "alias" symlink points at "src", so "alias/build.rs" matches only by resolving the existing
// file. "SRC/build.rs", a different file and the deeper copy under proj all fail, so there is no
// case folding or suffix matching.
TEST(SourcePaths, MatchIgnoresSeparatorsAndDotsButNotCaseOrDotDot) {
    TempWorkspace workspace;
    workspace.write("src/build.rs", "fn build() {}\n");
    workspace.write("src/other.rs", "fn other() {}\n");
    workspace.write("proj/src/build.rs", "fn build() {}\n");
    std::filesystem::create_directory_symlink(workspace.path("src"), workspace.path("alias"));
    const ScopedCurrentDirectory cwd(workspace.root());
    const std::string root = workspace.root().string();

    // project is the project root, configured the stored source path, requested the path named by
    // the request, and match the expected answer.
    struct Row {
        std::string project;
        std::string configured;
        std::string requested;
        bool match;
    };
    const std::vector<Row> rows = {
        {".", "src/build.rs", "src/build.rs", true},
        {".", "src/build.rs", root + "/src/build.rs", true},
        {".", "src/build.rs", "./src/build.rs", true},
        {".", "src/build.rs", "src//build.rs", true},
        {".", "src/build.rs", "src/../src/build.rs", true},
        {".", "src/build.rs", "alias/build.rs", true},
        {".", "src/build.rs", "SRC/build.rs", false},
        {".", "src/build.rs", "src/other.rs", false},
        {".", "src/build.rs", "proj/src/build.rs", false},
        {"", "src/build.rs", "./src/build.rs", true},
        // A relative request is taken under the project folder, not the current directory.
        {"proj", "src/build.rs", "src/build.rs", true},
        {"proj", "src/build.rs", root + "/proj/src/build.rs", true},
        {"proj", "src/build.rs", root + "/src/build.rs", false},
        // A file that does not exist yet still matches lexically, except through "..".
        {".", "src/missing.rs", root + "/src/missing.rs", true},
        {".", "src/missing.rs", "src/./missing.rs", true},
        {".", "src/missing.rs", "src///missing.rs/", true},
        {".", "src/missing.rs", "src/../src/missing.rs", false},
        {".", "src/missing.rs", "src/Missing.rs", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.project + " | " + row.configured + " | " + row.requested);
        EXPECT_EQ(source_paths_match(row.project, row.configured, row.requested), row.match);
    }
}

// Trailing separators and a final "." are stripped before taking the last component, so "a/b.rs/"
// gives "b.rs" and "a/." gives "a". ".." is not a plain component, so "a/.." and ".." come back
// whole. "/", "" and "." also come back unchanged.
TEST(SourcePaths, NameIsTheLastPlainComponent) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/w/src/build.rs", "build.rs"},
        {"build.rs", "build.rs"},
        {"a/b.rs/", "b.rs"},
        {"a//b.rs", "b.rs"},
        {"a/.", "a"},
        {"/", "/"},
        {"", ""},
        {".", "."},
        {"a/..", "a/.."},
        {"..", ".."},
    };
    for (const auto& [path, name] : rows) {
        SCOPED_TRACE(path);
        EXPECT_EQ(source_name(path), name);
    }
}

// A request with no arguments, with empty arguments, or with a non-string path (7 alongside a
// sourceReference) falls back to the configured source, which resolves to proj/src/build.rs under
// this root. A string path is read relative to project_root. An absolute path outside the project
// is still read, and an empty file gives empty content. Each row expects the mimeType
// "text/x-rustsrc".
TEST(SourceResponse, ReadsTheRequestedOrConfiguredFile) {
    TempWorkspace workspace;
    workspace.write("proj/src/build.rs", "fn build() {}\n");
    workspace.write("proj/src/other.rs", "fn other() {}\n");
    workspace.write("proj/src/empty.rs", "");
    workspace.write("elsewhere.rs", "// outside\n");
    AdapterState state;
    state.project_root = workspace.path("proj").string();

    struct Row {
        std::string request;
        std::string body;
    };
    const std::string elsewhere = workspace.path("elsewhere.rs").string();
    const std::vector<Row> rows = {
        {R"({"command":"source"})", R"({"content":"fn build() {}\n","mimeType":"text/x-rustsrc"})"},
        {R"({"arguments":{}})", R"({"content":"fn build() {}\n","mimeType":"text/x-rustsrc"})"},
        {R"({"arguments":{"source":{"path":7,"sourceReference":3}}})",
         R"({"content":"fn build() {}\n","mimeType":"text/x-rustsrc"})"},
        {R"({"arguments":{"source":{"path":"src/other.rs"}}})",
         R"({"content":"fn other() {}\n","mimeType":"text/x-rustsrc"})"},
        {R"({"arguments":{"source":{"path":")" + elsewhere + R"("}}})",
         R"({"content":"// outside\n","mimeType":"text/x-rustsrc"})"},
        {R"({"arguments":{"source":{"path":"src/empty.rs"}}})", R"({"content":"","mimeType":"text/x-rustsrc"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        // The request texts are fixed valid JSON, so value() on the parse result is expected to
        // succeed.
        const Result<Json> body = source_response(state, parse_json(row.request).value());
        ASSERT_TRUE(body.has_value()) << body.error().one_line();
        EXPECT_EQ(to_compact(*body), row.body);
    }
}

// Each failure is compared by its whole one_line text. A missing configured file, non-UTF-8
// content and a directory each give a distinct message. The state is copied before the loop and
// source_path is compared afterwards, so a failed request must not change the configured source.
TEST(SourceResponse, FailsForMissingOrNonUtf8Files) {
    TempWorkspace workspace;
    workspace.write("src/latin1.rs", "// caf\xE9\n");
    AdapterState state;
    state.project_root = workspace.root().string();
    state.source_path = "src/missing.rs";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"command":"source"})", "No such file or directory (os error 2)"},
        {R"({"arguments":{"source":{"path":"src/latin1.rs"}}})", "stream did not contain valid UTF-8"},
        {R"({"arguments":{"source":{"path":"src"}}})", "Is a directory (os error 21)"},
    };
    const AdapterState before = state;
    for (const auto& [request, message] : rows) {
        SCOPED_TRACE(request);
        const Result<Json> body = source_response(state, parse_json(request).value());
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().one_line(), message);
    }
    EXPECT_EQ(state.source_path, before.source_path);
}

// A FIFO, device files and standard input reached through /dev/stdin or /proc/self/fd/0 must be
// refused as "not a regular file" instead of being read. Each call is wrapped in
// testing::run_bounded, since the refusal has to come without waiting on input.
TEST(SourceResponse, RefusesWhatIsNoRegularFileWithoutWaiting) {
    TempWorkspace workspace;
    workspace.write("src/build.rs", "fn build() {}\n");
    ASSERT_EQ(::mkfifo(workspace.path("src/fifo.rs").c_str(), 0600), 0);
    AdapterState state;
    state.project_root = workspace.root().string();
    const std::string build = workspace.path("src/build.rs").string();
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"src/fifo.rs", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {"/dev/stdin", "not a regular file"},
        {"/proc/self/fd/0", "not a regular file"},
        {"/etc/hostname" + std::string("\0.rs", 4), "file name contained an unexpected NUL byte"},
        {build + std::string("\0", 1), "file name contained an unexpected NUL byte"},
    };
    for (const auto& [path, message] : rows) {
        SCOPED_TRACE(path);
        Json request = Json::object();
        request["arguments"]["source"]["path"] = path;
        const auto answer = testing::run_bounded([&] {
            const Result<Json> body = source_response(state, request);
            // Success and failure are folded into one string, so a read that should have been
            // refused shows up as JSON text and fails the comparison.
            return body ? to_compact(*body) : body.error().one_line();
        });
        EXPECT_EQ(answer, message);
    }
}

TEST(SourcePaths, APathWithANulNamesNoFile) {
    TempWorkspace workspace;
    workspace.write("proj/src/build.rs", "fn build() {}\n");
    const std::string folder = workspace.path("proj").string();
    AdapterState state;
    // The text before the NUL names a folder, and "src/build.rs" exists below it: neither may
    // be taken for the path.
    state.project_root = folder + std::string("\0x", 2);
    // The root with the embedded NUL is joined as text. It is not resolved against the folder
    // named before the NUL.
    EXPECT_EQ(stack_source_path(state), state.project_root + "/src/build.rs");
    EXPECT_EQ(infer_source_path(folder), "src/build.rs");
    // Under the NUL-suffixed root no candidate is found, so inference falls back to src/main.rs,
    // while the clean folder finds src/build.rs.
    EXPECT_EQ(infer_source_path(state.project_root), "src/main.rs");
    EXPECT_FALSE(source_paths_match(folder, "src/build.rs", "src/build.rs" + std::string("\0", 1)));
}

// Candidates are tried in the order src/build.rs, src/main.rs, src/lib.rs, and src/main.rs is
// returned when none exists. Folders with those names do not count. With build.rs and main.rs as
// folders, lib.rs wins. With only lib.rs as a folder, the fallback is used.
TEST(SourcePaths, InfersTheFirstExistingTaskSource) {
    struct Row {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {{}, {}, "src/main.rs"},
        {{"src/lib.rs"}, {}, "src/lib.rs"},
        {{"src/main.rs", "src/lib.rs"}, {}, "src/main.rs"},
        {{"src/build.rs", "src/main.rs", "src/lib.rs"}, {}, "src/build.rs"},
        {{"src/lib.rs"}, {"src/build.rs", "src/main.rs"}, "src/lib.rs"},
        {{"src/other.rs"}, {"src/lib.rs"}, "src/main.rs"},
    };
    for (const Row& row : rows) {
        // A fresh workspace for each row keeps files from earlier rows from changing the choice.
        TempWorkspace workspace;
        for (const std::string& file : row.files) workspace.write("proj/" + file, "fn x() {}\n");
        for (const std::string& folder : row.folders) workspace.make_directory("proj/" + folder);
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(infer_source_path(workspace.path("proj").string()), row.expected);
    }
}

// build.rs is a symlink to lib.rs and counts as existing, so it is chosen first. main.rs points at
// a missing file and is skipped, so once build.rs is removed, lib.rs wins over it. Both "." and ""
// are resolved against the current directory.
TEST(SourcePaths, InferenceFollowsSymbolicLinksAndTheCurrentDirectory) {
    TempWorkspace workspace;
    workspace.write("src/lib.rs", "fn x() {}\n");
    std::filesystem::create_symlink("lib.rs", workspace.path("src/build.rs"));
    std::filesystem::create_symlink("nowhere.rs", workspace.path("src/main.rs"));
    EXPECT_EQ(infer_source_path(workspace.root().string()), "src/build.rs");

    std::filesystem::remove(workspace.path("src/build.rs"));
    const ScopedCurrentDirectory cwd(workspace.root());
    EXPECT_EQ(infer_source_path("."), "src/lib.rs");
    EXPECT_EQ(infer_source_path(""), "src/lib.rs");
}

}  // namespace
}  // namespace brambleknot::model
