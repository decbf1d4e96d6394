// The loop where its own allocations really fail: this test program's operator new refuses, on
// the thread that asks for it, every allocation from a given size on.
#include "dap/adapter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {
thread_local std::size_t refused_from = SIZE_MAX;
}  // namespace

void* operator new(std::size_t size) {
    if (size >= refused_from) throw std::bad_alloc();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own allocation, which its operator delete expects.
    if (void* memory = ::operator new(size, std::nothrow)) return memory;
#else
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
#endif
    throw std::bad_alloc();
}

namespace brambleknot::dap {
namespace {

// While it lives, allocations of `from` bytes or more fail on this thread.
class RefusedAllocations {
public:
    explicit RefusedAllocations(std::size_t from) { refused_from = from; }
    ~RefusedAllocations() { refused_from = SIZE_MAX; }
    RefusedAllocations(const RefusedAllocations&) = delete;
    RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

constexpr std::size_t kRefusedFrom = std::size_t{1} << 20;

std::string frame(std::string_view json) {
    return "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + std::string(json);
}

std::string describe(const Result<LoopEnd>& end) {
    if (!end) return "error: " + end.error().render();
    return end->signal ? "signal " + std::to_string(*end->signal) : "success";
}

struct Case {
    std::string name;
    // Standard input, read from a file.
    std::string input;
    // Posted to the channel before the loop starts.
    std::optional<AdapterEvent> posted;
    std::string expected_end;
};

TEST(OutOfMemory, AnAllocationThatFailsAnywhereOnTheLoopEndsItWithTheError) {
    std::vector<Case> cases;
    cases.push_back({"reading a body larger than what may be allocated",
                     frame(R"({"command":")" + std::string(2 * kRefusedFrom, 'c') + R"(","seq":1})"), std::nullopt,
                     "error: DAP input failed: std::bad_alloc"});
    // The command fits; its answer, which repeats it twice, does not.
    cases.push_back({"building the answer to an unknown command",
                     frame(R"({"command":")" + std::string(kRefusedFrom * 3 / 10, 'c') + R"(","seq":1})"),
                     std::nullopt, "error: out of memory"});
    cases.push_back({"applying a worker's result", "",
                     RuntimeLaunched{std::unexpected(std::string(2 * kRefusedFrom, 'e')), 0},
                     "error: out of memory"});
    for (auto& c : cases) {
        std::FILE* output = std::tmpfile();
        std::FILE* input = std::tmpfile();
        ASSERT_EQ(std::fwrite(c.input.data(), 1, c.input.size(), input), c.input.size());
        ASSERT_EQ(std::fflush(input), 0);
        ASSERT_EQ(::lseek(::fileno(input), 0, SEEK_SET), 0);
        DapWriter writer(::fileno(output));
        LoopState loop;
        auto [sender, receiver] = make_event_channel();
        if (c.posted) {
            ASSERT_TRUE(sender.send(std::move(*c.posted)));
            c.posted.reset();
        }
        Result<LoopEnd> end;
        {
            const RefusedAllocations refused(kRefusedFrom);
            end = run_event_loop(loop, writer, sender, receiver, LoopSources{::fileno(input), -1});
        }
        EXPECT_EQ(describe(end), c.expected_end) << c.name;
        EXPECT_EQ(::lseek(::fileno(output), 0, SEEK_END), 0) << c.name << ": something was written";
        std::fclose(input);
        std::fclose(output);
    }
}

}  // namespace
}  // namespace brambleknot::dap
