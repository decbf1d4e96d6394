// Test support: a temporary file standing in for standard output.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace brambleknot::testing {

class CapturedOutput {
public:
    CapturedOutput() : file_(std::tmpfile()) {}
    ~CapturedOutput() { std::fclose(file_); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    int fd() const { return ::fileno(file_); }
    // Everything written so far.
    std::string text() const {
        std::string all;
        char buffer[4096];
        ssize_t n;
        off_t offset = 0;
        while ((n = ::pread(fd(), buffer, sizeof buffer, offset)) > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return all;
    }

private:
    std::FILE* file_;
};

}  // namespace brambleknot::testing
