// Whole-file reads of the files the adapter takes as input (task sources, workspace files).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace brambleknot {

// The largest task source read: far above any hand-written program, while the parse of the whole
// text (about 45 bytes of memory for each byte of source) stays well under a gigabyte.
inline constexpr std::uint64_t kMaxSourceFileBytes = std::uint64_t{16} << 20;
// The largest workspace JSON document read; these files hold a few short texts.
inline constexpr std::uint64_t kMaxWorkspaceFileBytes = std::uint64_t{1} << 20;

// The refusals that have no operating-system error number of their own.
inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kNotRegularFileText = "not a regular file";

// A path holding a NUL byte names no file: the system would see only the text before it.
bool path_names_no_file(std::string_view path);

// Reads a whole regular file of at most `limit` bytes. The file is opened without blocking and
// judged on the opened descriptor, so a FIFO, a device, a socket or a descriptor of this
// process (/dev/stdin, /proc/self/fd/N) is refused before a byte is read, and nothing can make
// the read wait or grow past the limit. Errors read like the system's own: "No such file or
// directory (os error 2)", "Is a directory (os error 21)", "File too large (os error 27)", or
// one of the two refusal texts above.
Result<std::string> read_regular_file(std::string_view path, std::uint64_t limit);

// The same, for text that must be UTF-8 ("stream did not contain valid UTF-8" otherwise).
Result<std::string> read_utf8_file(std::string_view path, std::uint64_t limit = kMaxSourceFileBytes);

// A descriptor this process opened, closed when dropped (-1: none).
class OpenDescriptor {
public:
    explicit OpenDescriptor(int fd) : fd_(fd) {}
    ~OpenDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenDescriptor(const OpenDescriptor&) = delete;
    OpenDescriptor& operator=(const OpenDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// How the files read here are opened: O_NONBLOCK, so that opening a FIFO does not wait for a
// writer; O_NOCTTY, so that a terminal named here does not become the controlling terminal.
inline constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// read_regular_file and read_utf8_file for a file already opened with kReadFlags, judged and read
// on the descriptor, which stays open: for a caller that must look at the opened file first.
Result<std::string> read_regular_descriptor(int fd, std::uint64_t limit);
Result<std::string> read_utf8_descriptor(int fd, std::uint64_t limit);

}  // namespace brambleknot
