// Probe discovery on generated task sources: seeded mutations of real task files and fragments.
// Discovery must never crash, hang or trip a sanitizer, and every probe it returns must be
// well-formed. The budget is a fixed number of inputs; BRAMBLEKNOT_FUZZ_ITERATIONS raises it.
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/bundle.hpp"

namespace brambleknot::core {
namespace {

// A fixed seed makes every run mutate the same inputs, so a failing input number can be replayed.
constexpr std::uint64_t kSeed = 0x62726b6e6f74ULL;
constexpr int kDefaultIterations = 600;
// Cap on a mutated text: mutate truncates to it, and a repetition stops growing past half of it.
constexpr std::size_t kMaxInput = 64 * 1024;

// Reads in binary so line endings and stray bytes stay as stored. The test asserts every fixture
// is non-empty, which catches a file that could not be read.
std::string read_fixture(const std::string& name) {
    std::ifstream file(std::string(BRAMBLEKNOT_FIXTURES) + "/probes/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// atoi gives 0 for text that is not a number, so zero, negative or unparsable settings fall back
// to the default.
int iterations() {
    const char* value = std::getenv("BRAMBLEKNOT_FUZZ_ITERATIONS");
    if (!value) return kDefaultIterations;
    const int parsed = std::atoi(value);
    return parsed > 0 ? parsed : kDefaultIterations;
}

// Pieces that reach every rule of the grammar check and of the attribute reader.
const std::vector<std::string_view>& fragments() {
    // Built once on first call; the string_views point at literals, so they stay valid for the
    // whole run.
    static const std::vector<std::string_view> pieces = {
        "#[brambleknot::task]\nfn step() {}\n",
        "#[brambleknot::main]\nfn build_main() {\n}\n",
        "#[brambleknot::task(name = \"x\", retries = 3)]\n",
        "#[brambleknot::task(a = if a {} else if b {} else {}, name = \"y\")]",
        "#[brambleknot::task(a = |x: &'a u8| -> u8 { x }, b = v[0].len()?, c = x as &mut T)]",
        "#[brambleknot::task(name = r#\"raw\"#)]",
        "#[brambleknot::task(name = \"\\u{1_F600}\")]",
        "fn ", "fn main", "fn helper() {", "}", "{", "(", ")", "[", "]", ";", ",", "::", "<", ">", "=",
        "let ", "let fn = 1;", "self", "&self, ", "mut ", "as u8 < y", "as usize << 2", "..", "..=",
        "a < b < c", "{ 1 } + 1", "x as u8.f()", "if ", "else ", "match x { _ => {} }", "loop {}",
        "\"", "'", "'a", "'\\u{D800}'", "\"\\q\"", "\"\\x80\"", "\"\\u{}\"", "b\"\\u{41}\"", "c\"\\0\"",
        "r#\"", "\"#", "r##\"x\"##", "/*", "*/", "//", "///", "/// doc\n", "//! inner\n", "/** d */",
        "#[inline]", "#![allow(x)]", "#!", "mod m {", "impl S {", "trait T {", "unsafe extern \"C\" {",
        "m!()", "m!{}", "m![];", "r#self", "r#fn", "async || 1", "\\u{", "_", "0x_", "1u8", "\r\n", "\n",
        "\t", "\xef\xbb\xbf", "\xff", "\xc3", std::string_view("\0", 1), "\xf0\x9f\x98\x80"};
    return pieces;
}

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    // Uniform over [0, bound). A bound of zero yields 0 instead of building the invalid range [0,
    // bound − 1].
    std::size_t below(std::size_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }

    // Each of the seven edits has the same chance. The position lies in [0, size], so inserting at
    // the end is possible and no edit goes out of range.
    void mutate(std::string& text, const std::vector<std::string>& corpus) {
        const std::size_t position = below(text.size() + 1);
        switch (below(7)) {
            case 0: text.insert(position, fragments()[below(fragments().size())]); break;
            // std::string::erase clamps the count at the end of the text, so erasing past it is
            // harmless.
            case 1: text.erase(position, below(64) + 1); break;
            case 2: {
                // substr at position == size gives an empty copy; the copy then lands at a freshly
                // drawn position.
                const std::string copy = text.substr(position, below(256) + 1);
                text.insert(below(text.size() + 1), copy);
                break;
            }
            case 3:
                if (!text.empty()) text[below(text.size())] = static_cast<char>(below(256));
                break;
            case 4: {
                const std::string& other = corpus[below(corpus.size())];
                const std::size_t from = below(other.size() + 1);
                text.insert(position, other.substr(from, below(512) + 1));
                break;
            }
            case 5: {
                // Deep nesting of one delimiter pair.
                static constexpr std::string_view kPairs[] = {"{}", "()", "[]", "<>"};
                const std::string_view pair = kPairs[below(4)];
                const std::size_t depth = below(3000) + 1;
                // The closers are inserted first, at an end not before position, so position still
                // points where the openers belong. For "ab" with position 1, depth 2 and end 2,
                // the text becomes "ab}}" and then "a{{b}}".
                const std::size_t end = position + below(text.size() - position + 1);
                text.insert(end, std::string(depth, pair[1]));
                text.insert(position, std::string(depth, pair[0]));
                break;
            }
            default: {
                // A long repetition of one fragment, like an else-if chain.
                const std::string_view piece = fragments()[below(fragments().size())];
                std::string run;
                // The check comes before each append, so the run can pass half of kMaxInput by at
                // most one piece.
                for (std::size_t i = below(2000) + 1; i > 0 && run.size() < kMaxInput / 2; --i) run += piece;
                text.insert(position, run);
                break;
            }
        }
        // Truncation can split a fragment or a multi-byte sequence, which only gives discovery
        // another input.
        if (text.size() > kMaxInput) text.resize(kMaxInput);
    }

private:
    std::mt19937_64 random_;
};

// A final line feed adds no empty line, and empty text has zero lines: "a\nb\n" and "a\nb" both
// count 2.
std::uint32_t line_count(std::string_view text) {
    std::uint32_t lines = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        ++lines;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// Takes a zero-based index and strips the line feed and any carriage return before it.
std::string_view line_at(std::string_view text, std::uint32_t index) {
    std::size_t start = 0;
    for (std::uint32_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    std::string_view line = text.substr(start, text.find('\n', start) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// What every probe must satisfy, whatever the file.
std::string malformed(const BundleDebugProbe& probe, std::string_view source) {
    const std::uint32_t lines = line_count(source);
    // Probe lines are one-based and inclusive, and must lie inside the text.
    if (probe.start_line < 1 || probe.start_line > probe.end_line || probe.end_line > lines) {
        return "lines " + std::to_string(probe.start_line) + "-" + std::to_string(probe.end_line) + " of " +
               std::to_string(lines);
    }
    // The first line of the range must parse to the probe's function name.
    if (parse_rust_function_name(line_at(source, probe.start_line - 1)) != probe.function) {
        return "first line does not name " + probe.function;
    }
    if (probe.source_path != "src/build.rs") return "source path " + probe.source_path;
    const std::string_view task = probe.task_definition_id.as_str();
    if (task.find_first_not_of(" \t\r\n") == std::string_view::npos) return "blank task";
    // Rebuilding the probe from its own fields must reproduce its id, so the id is derived only
    // from them.
    const BundleDebugProbe expected =
        debug_probe(probe.source_path, probe.start_line, probe.end_line, probe.function, probe.task_definition_id);
    if (probe.probe_id != expected.probe_id) return "probe id";
    return {};
}

TEST(ProbeDiscoveryFuzz, ReturnsWellFormedProbesForAnyText) {
    std::vector<std::string> corpus = {read_fixture("pipeline.rs"), read_fixture("spawn_forms.rs"),
                                       read_fixture("two_tasks.rs"), read_fixture("release_train.rs"),
                                       read_fixture("ffi_tasks.rs")};
    // A fixture that could not be read would leave empty seeds and a fuzz run that proves little.
    for (const std::string& seed : corpus) ASSERT_FALSE(seed.empty());

    Mutator mutator(kSeed);
    const int budget = iterations();
    int with_probes = 0;
    for (int i = 0; i < budget; ++i) {
        std::string text = corpus[mutator.below(corpus.size())];
        // Each input takes one to four stacked edits before discovery sees it.
        for (std::size_t m = mutator.below(4) + 1; m > 0; --m) mutator.mutate(text, corpus);
        const std::vector<BundleDebugProbe> probes = discover_source_debug_probes("src/build.rs", text);
        if (!probes.empty()) ++with_probes;
        for (const BundleDebugProbe& probe : probes) {
            const std::string problem = malformed(probe, text);
            // The input number and the first 2000 bytes identify the case, and the fixed seed
            // replays it.
            ASSERT_TRUE(problem.empty()) << "input " << i << ": " << problem << "\n" << text.substr(0, 2000);
        }
        // Inputs that parse feed later mutations, so the search goes beyond the first error.
        if (!probes.empty() && corpus.size() < 64) corpus.push_back(std::move(text));
    }
    // The mutations must not all break the files, or the probe checks would see nothing.
    EXPECT_GT(with_probes, budget / 20);
}

}  // namespace
}  // namespace brambleknot::core
