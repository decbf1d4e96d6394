// The adapter program: one DAP client over standard input and output, from start to end.
#include <cstdio>
#include <string>

#include "dap/adapter.hpp"

int main() {
    auto result = brambleknot::dap::run_adapter();
    if (result) return 0;
    const std::string text = "Error: " + result.error().render() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}
