// The adapter program: one DAP client over standard input and output, from start to end.
#include <cstdio>
#include <new>
#include <string>

#include "dap/adapter.hpp"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's throwing operator new reports a failed allocation and ends the process,
// whatever `allocator_may_return_null` says, while its non-throwing one then returns null.
// Through the latter a failed allocation reaches the adapter as std::bad_alloc, as in the
// normal build, and ends the session the same way.
void* operator new(std::size_t size) {
    if (void* memory = ::operator new(size, std::nothrow)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* memory = ::operator new[](size, std::nothrow)) return memory;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* memory = ::operator new(size, alignment, std::nothrow)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* memory = ::operator new[](size, alignment, std::nothrow)) return memory;
    throw std::bad_alloc();
}
#endif

int main() {
    auto result = brambleknot::dap::run_adapter();
    if (result) return 0;
    const std::string text = "Error: " + result.error().render() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}
