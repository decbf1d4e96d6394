// Core library costs: digests, and probe discovery beside the bare parse it is built on.
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include "core/bundle.hpp"
#include "core/digest.hpp"

// Declared with C linkage because the grammar entry point is a C function, and BM_BareParse sets
// the parser to it.
extern "C" const TSLanguage* tree_sitter_rust();

namespace {

// Also the probe count BM_DiscoverProbes expects: each generated function carries exactly one
// brambleknot::task attribute.
constexpr int kTaskFunctions = 200;
constexpr int kLinesPerFunction = 100;

// 20,000 lines: 200 marked functions of 100 lines each, with calls, loops and comments.
const std::string& generated_source() {
    // Built once by the lambda on the first call and reused afterwards, so the cost of generating
    // the text stays out of every timed loop.
    static const std::string source = [] {
        std::string text;
        for (int f = 0; f < kTaskFunctions; ++f) {
            const std::string index = std::to_string(f);
            // Even indices get the bare attribute and odd ones the named form with retries, so
            // discovery meets both shapes, 100 of each.
            text += f % 2 == 0 ? "#[brambleknot::task]\n"
                               : "#[brambleknot::task(name = \"stage-" + index + "\", retries = 3)]\n";
            text += "pub async fn stage_" + index + "(input: Vec<u64>) -> u64 {\n";
            text += "    // Folds the input of stage " + index + ".\n";
            text += "    let mut total: u64 = 0;\n";
            // line takes 4, 6, …, 96: 47 passes of two lines each make 94 lines, and the six fixed
            // lines bring each function to exactly kLinesPerFunction.
            for (int line = 4; line < kLinesPerFunction - 2; line += 2) {
                text += "    for value in input.iter().skip(" + std::to_string(line) + ") {\n";
                text += "        total = total.wrapping_add(*value * " + std::to_string(line) + "); }\n";
            }
            text += "    total\n";
            text += "}\n";
        }
        return text;
    }();
    return source;
}

void BM_DigestFromSixParts(benchmark::State& state) {
    for (auto _ : state) {
        auto digest = brambleknot::core::Digest::from_parts(
            {"bundle-debug-probe:v1", "src/build.rs", "compile", "compile", "12", "40"});
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_DigestFromSixParts);

void BM_DiscoverProbes(benchmark::State& state) {
    const std::string& source = generated_source();
    for (auto _ : state) {
        auto probes = brambleknot::core::discover_source_debug_probes("src/build.rs", source);
        // Checked on every iteration, so a discovery that finds more or fewer than kTaskFunctions
        // probes is reported as an error rather than as a timing.
        if (probes.size() != kTaskFunctions) state.SkipWithError("wrong number of probes");
        benchmark::DoNotOptimize(probes);
    }
    // Counted the same way as in BM_BareParse, so the two throughputs compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_DiscoverProbes)->Unit(benchmark::kMillisecond);

// The floor for discovery: one parse of the same text and nothing else.
void BM_BareParse(benchmark::State& state) {
    const std::string& source = generated_source();
    for (auto _ : state) {
        // The parser is created and deleted inside the loop, so its setup counts toward the floor
        // as well.
        TSParser* parser = ts_parser_new();
        ts_parser_set_language(parser, tree_sitter_rust());
        TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                              static_cast<std::uint32_t>(source.size()));
        // Reading a result from the tree keeps the parse from being optimized away.
        benchmark::DoNotOptimize(ts_node_has_error(ts_tree_root_node(tree)));
        ts_tree_delete(tree);
        ts_parser_delete(parser);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

}  // namespace
