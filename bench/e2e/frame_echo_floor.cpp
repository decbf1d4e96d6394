// The floor of the end-to-end benchmark: frames in, frames out, nothing else. It reads
// "Content-Length: N" header blocks and N-byte bodies from standard input and writes each
// body straight back in a frame of its own, until the input ends.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// Shared by read_line and read_exact: the unread bytes are always buffer[begin, end), so bytes
// read past a header stay available for the body.
char buffer[8192];
std::size_t begin = 0;
std::size_t end = 0;

// Called only once the buffer is empty, so overwriting it loses nothing. It retries on EINTR and
// returns false at end of input or on error.
bool fill() {
    while (true) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        begin = 0;
        end = static_cast<std::size_t>(n);
        return true;
    }
}

bool read_line(std::string& line) {
    line.clear();
    while (true) {
        if (begin == end && !fill()) return false;
        const char* start = buffer + begin;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end - begin));
        // Takes up to and including the newline if there is one; otherwise it takes everything
        // left and loops, so a line longer than the buffer is built up across several fills.
        const std::size_t take = newline ? static_cast<std::size_t>(newline - start) + 1 : end - begin;
        line.append(start, take);
        begin += take;
        if (newline) return true;
    }
}

// Returns false if the input ends before count bytes have arrived.
bool read_exact(std::string& body, std::size_t count) {
    body.clear();
    while (body.size() < count) {
        if (begin == end && !fill()) return false;
        const std::size_t take = std::min(count - body.size(), end - begin);
        body.append(buffer + begin, take);
        begin += take;
    }
    return true;
}

// Loops over partial writes and retries on EINTR.
bool write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main() {
    std::string line;
    std::string body;
    std::string frame;
    while (true) {
        std::size_t length = 0;
        while (true) {
            // End of input while reading headers is the normal way to finish.
            if (!read_line(line)) return 0;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line.empty()) break;
            // "Content-Length:" is 15 characters long, so the number is parsed after the colon.
            // Without this header, length stays 0 and an empty body is echoed.
            if (line.rfind("Content-Length:", 0) == 0) length = std::strtoull(line.c_str() + 15, nullptr, 10);
        }
        // Input that ends inside a body exits with 1.
        if (!read_exact(body, length)) return 1;
        frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!write_all(frame)) return 1;
    }
}
