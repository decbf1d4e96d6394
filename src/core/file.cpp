/*
 * Reads whole regular files into memory under a size limit. The path form refuses NUL bytes, opens
 * with kReadFlags and hands the descriptor to the descriptor form, which checks the file type and
 * size and then reads until end of file. The UTF-8 forms run the same read and then validate the
 * bytes.
 */
#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/text.hpp"

namespace brambleknot {
namespace {

Result<std::string> utf8_only(Result<std::string> bytes) {
    // A read error passes through unchanged; only bytes that were read are checked.
    if (bytes && !is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

}  // namespace

bool path_names_no_file(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Result<std::string> read_regular_file(std::string_view path, std::uint64_t limit) {
    // Checked before open, since c_str would end the name at the NUL and open a different file.
    if (path_names_no_file(path)) return fail(std::string(kNulInPathText));
    const std::string name(path);
    const int fd = ::open(name.c_str(), kReadFlags);
    if (fd < 0) return fail(os_error_text(errno));
    // Closes fd on return, whether the read succeeded or not.
    const OpenDescriptor file(fd);
    return read_regular_descriptor(file.get(), limit);
}

Result<std::string> read_regular_descriptor(int fd, std::uint64_t limit) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegularFileText));
    if (static_cast<std::uint64_t>(info.st_size) > limit) return fail(os_error_text(EFBIG));

    // The size is a hint only (files under /proc report 0, and a file may grow while it is
    // read); the limit is checked on the bytes actually read.
    std::string bytes;
    // The extra byte lets end of file show without a resize for a file that kept its size: st_size
    // bytes fill all but one slot, and the next read returns 0.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), limit)) +
                 1);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            // Growth doubles up to limit + 1, and filling that buffer proves the file is too
            // large. With limit 10 and st_size 0 the buffer goes 1, 2, 4, 8, 11, and an eleventh
            // byte fails with EFBIG.
            if (used > limit) return fail(os_error_text(EFBIG));
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{used} * 2, limit + 1)));
        }
        const ssize_t count = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (count > 0) {
            used += static_cast<std::size_t>(count);
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            return fail(os_error_text(errno));
        }
    }
    if (used > limit) return fail(os_error_text(EFBIG));
    bytes.resize(used);
    return bytes;
}

Result<std::string> read_utf8_file(std::string_view path, std::uint64_t limit) {
    return utf8_only(read_regular_file(path, limit));
}

Result<std::string> read_utf8_descriptor(int fd, std::uint64_t limit) {
    return utf8_only(read_regular_descriptor(fd, limit));
}

}  // namespace brambleknot
