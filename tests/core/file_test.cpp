#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/bounded.hpp"
#include "support/temp_dir.hpp"

namespace brambleknot {
namespace {

using testing::run_bounded;
using testing::TempDir;

// What a read gives, as one text: "text:" and the bytes, or "error:" and the message.
std::string outcome(const Result<std::string>& read) {
    return read ? "text:" + *read : "error:" + read.error().one_line();
}

TEST(ReadFile, ReadsRegularFilesOnlyAndNeverWaits) {
    TempDir workspace;
    workspace.write("ok.rs", "fn main() {}\n// \xC3\xA9t\xC3\xA9\n");
    workspace.write("empty.rs", "");
    workspace.write("latin1.rs", "// caf\xE9\n");
    workspace.write("surrogate.rs", "\xED\xA0\x80");
    workspace.make_directory("folder");
    ASSERT_EQ(::mkfifo(workspace.path("fifo.rs").c_str(), 0600), 0);
    std::filesystem::create_symlink(workspace.path("ok.rs"), workspace.path("link.rs"));
    std::filesystem::create_symlink("/dev/zero", workspace.path("zero.rs"));

    // A pipe holding one byte, named through this process's own descriptor table: reading it
    // would take the byte (the adapter's standard input is such a pipe).
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
    const std::string own_pipe = "/proc/self/fd/" + std::to_string(pipe_fds[0]);

    const std::string ok = workspace.path("ok.rs").string();
    struct Row {
        std::string path;
        std::string outcome;
    };
    const std::vector<Row> rows = {
        {ok, "text:fn main() {}\n// \xC3\xA9t\xC3\xA9\n"},
        {workspace.path("link.rs").string(), "text:fn main() {}\n// \xC3\xA9t\xC3\xA9\n"},
        {workspace.path("empty.rs").string(), "text:"},
        {workspace.path("latin1.rs").string(), "error:stream did not contain valid UTF-8"},
        {workspace.path("surrogate.rs").string(), "error:stream did not contain valid UTF-8"},
        {workspace.path("missing.rs").string(), "error:No such file or directory (os error 2)"},
        {workspace.path("folder").string(), "error:Is a directory (os error 21)"},
        {"", "error:No such file or directory (os error 2)"},
        {ok + std::string("\0.rs", 4), "error:file name contained an unexpected NUL byte"},
        {workspace.path("fifo.rs").string(), "error:not a regular file"},
        {workspace.path("zero.rs").string(), "error:not a regular file"},
        {"/dev/zero", "error:not a regular file"},
        {"/dev/null", "error:not a regular file"},
        {own_pipe, "error:not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(run_bounded([&] { return outcome(read_utf8_file(row.path)); }), row.outcome);
    }
    char left = 0;
    EXPECT_EQ(::read(pipe_fds[0], &left, 1), 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(ReadFile, BoundsTheSizeAndReadsFilesThatReportNoSize) {
    TempDir workspace;
    const std::string four = workspace.write("four", "abcd").string();
    const std::string five = workspace.write("five", "abcde").string();
    EXPECT_EQ(outcome(read_regular_file(four, 4)), "text:abcd");
    EXPECT_EQ(outcome(read_regular_file(five, 4)), "error:File too large (os error 27)");
    EXPECT_EQ(outcome(read_regular_file(five, 0)), "error:File too large (os error 27)");

    // Task sources are read up to their bound by default (sparse files of zeros stand in for them).
    const std::string largest = workspace.write("largest.rs", "").string();
    std::filesystem::resize_file(largest, kMaxSourceFileBytes);
    const Result<std::string> read = read_utf8_file(largest);
    ASSERT_TRUE(read.has_value()) << read.error().one_line();
    EXPECT_EQ(read->size(), kMaxSourceFileBytes);
    std::filesystem::resize_file(largest, kMaxSourceFileBytes + 1);
    EXPECT_EQ(outcome(read_utf8_file(largest)), "error:File too large (os error 27)");

    // Files under /proc are regular files that report a size of 0; their bytes still count.
    const Result<std::string> status = read_regular_file("/proc/self/status", kMaxWorkspaceFileBytes);
    ASSERT_TRUE(status.has_value()) << status.error().one_line();
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
    EXPECT_EQ(outcome(read_regular_file("/proc/self/status", 4)), "error:File too large (os error 27)");
}

}  // namespace
}  // namespace brambleknot
