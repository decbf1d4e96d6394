/*
 * Tests the Rust source scan that turns marked top-level functions into debug probes. Each probe
 * carries a source path, function name, task definition id and line range, plus a digest id built
 * by debug_probe. discover_source_debug_probes parses the whole file and names each task from its
 * first counting attribute. It takes line ranges from a separate line-by-line scan driven by
 * parse_rust_function_name. A file that fails to parse yields no probes at all, while an unusable
 * attribute argument only falls back to the default task name.
 */
#include "core/bundle.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/digest.hpp"

namespace brambleknot::core {
namespace {

// Reads a fixture from the probes folder under the build-time fixture root in binary mode, so
// carriage returns and non-ASCII bytes reach the scanner unchanged.
std::string read_fixture(const std::string& name) {
    std::ifstream file(std::string(BRAMBLEKNOT_FIXTURES) + "/probes/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Unwraps with value(), so only texts the tests know to be valid task names belong here.
TaskDefinitionId task_id(std::string_view text) { return TaskDefinitionId::from(text).value(); }

// A probe without its digest and path, enough to compare scans row by row. The defaulted ==
// compares all four fields.
struct Range {
    std::string function;
    std::string task;
    std::uint32_t start;
    std::uint32_t end;
    bool operator==(const Range&) const = default;
};

// Lets gtest print a Range as function/task start-end when an expectation fails.
std::ostream& operator<<(std::ostream& out, const Range& range) {
    return out << range.function << "/" << range.task << " " << range.start << "-" << range.end;
}

// Scans under the fixed path src/build.rs and keeps the probes in the order the scan returns them.
std::vector<Range> ranges(std::string_view source) {
    std::vector<Range> result;
    for (const auto& probe : discover_source_debug_probes("src/build.rs", source)) {
        result.push_back({probe.function, probe.task_definition_id.as_str(), probe.start_line, probe.end_line});
    }
    return result;
}

TEST(FunctionLineRule, FindsTheNameRightAfterTheFirstFnAndBlank) {
    struct Row {
        std::string line;
        std::optional<std::string> name;
    };
    // The rows pin down this rule. Only the first "fn" followed by exactly one space counts,
    // wherever it sits and whatever comes before it. The name is the run of ASCII letters, digits
    // and underscores after that space. So "fn(u8)" is skipped and the later "fn main" found,
    // "spawn_fn worker" gives worker, and "fn größe" stops at gr. "fn  build", "fn\tspaced" and
    // "fn <T> fn later" give nothing.
    const std::vector<Row> rows = {
        {"pub async fn build_main() {", "build_main"},
        {"fn  build()", std::nullopt},
        {"fn <T>() {}", std::nullopt},
        {"// see fn parse_args", "parse_args"},
        {"let f: fn(u8) = g; fn main() {}", "main"},
        {"spawn_fn worker", "worker"},
        {"fn x", "x"},
        {"fn", std::nullopt},
        {"fn ", std::nullopt},
        {"fn r#match()", "r"},
        {"fn größe()", "gr"},
        {"fn a1_B2(x)", "a1_B2"},
        {"fn _(", "_"},
        {"fn 9lives", "9lives"},
        {"fn\tspaced()", std::nullopt},
        {"fn <T> fn later()", std::nullopt},
        {"no function here", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parse_rust_function_name(row.line), row.name) << row.line;
    }
}

// debug_probe takes path, start line, end line, function and task id, in that order. The expected
// digest is fixed, so any change to what goes into the id shows here.
TEST(DebugProbe, DigestsPathFunctionTaskAndLines) {
    const BundleDebugProbe probe = debug_probe("src/build.rs", 3, 8, "main", task_id("main"));
    EXPECT_EQ(probe.probe_id, "sha256:e7861087829135a6e37ea918b50472a33dd82f0e6741b8fa91a11aecea43d0a4");
    EXPECT_EQ(probe.source_path, "src/build.rs");
    EXPECT_EQ(probe.function, "main");
    EXPECT_EQ(probe.task_definition_id, task_id("main"));
    EXPECT_EQ(probe.start_line, 3u);
    EXPECT_EQ(probe.end_line, 8u);

    // The path is hashed as given, not normalized, so a leading ./ alone changes the id. So do a
    // different end line and a different task id.
    EXPECT_NE(debug_probe("./src/build.rs", 3, 8, "main", task_id("main")).probe_id, probe.probe_id);
    EXPECT_NE(debug_probe("src/build.rs", 3, 9, "main", task_id("main")).probe_id, probe.probe_id);
    EXPECT_NE(debug_probe("src/build.rs", 3, 8, "main", task_id("entry")).probe_id, probe.probe_id);
}

TEST(DiscoverProbes, FindsMainAndTaskWithTheirLineRanges) {
    const auto probes = discover_source_debug_probes("src/build.rs", read_fixture("two_tasks.rs"));
    const std::vector<BundleDebugProbe> expected = {
        {"sha256:e7861087829135a6e37ea918b50472a33dd82f0e6741b8fa91a11aecea43d0a4", "src/build.rs", "main",
         task_id("main"), 3, 8},
        {"sha256:d80f4f78edcc5c647922387a3f9f706e1de3ea36c1e8d6e63e6d963fbda30b27", "src/build.rs", "compile",
         task_id("compile"), 9, 14},
    };
    // Comparing whole probes checks digests, paths, names and ranges together.
    EXPECT_EQ(probes, expected);
}

// Each row is the attribute lines written above `fn <function>() {}`. A marked control function
// follows, so a row without a probe still proves that the file parsed.
TEST(DiscoverProbes, NamesTheTaskDefinitionFromTheFirstCountingAttribute) {
    // task is the expected id of the row's function, or nullopt when the function must yield no
    // probe. A name argument replaces the default only when it is a plain string literal in a
    // well-formed argument list. The first such name wins and non-string name values are skipped.
    // A name made only of white space, or empty, drops the probe, while blanks around a real name
    // are kept. Escapes and line continuations are decoded, and raw strings are taken verbatim.
    struct Row {
        std::string attributes;
        std::string function;
        std::optional<std::string> task;
    };
    // With main, one trailing _main is cut off: build_main gives build, build_main_main gives
    // build_main and a bare main stays main. _main leaves an empty name and so yields no probe.
    // task uses the function name untouched. Only the two-segment path brambleknot::task or
    // brambleknot::main counts, with or without a leading ::, on a function. The first counting
    // attribute wins over any later one.
    const std::vector<Row> rows = {
        // Which attributes count.
        {"#[brambleknot::task]", "compile", "compile"},
        {"#[brambleknot::main]", "build_main", "build"},
        {"#[brambleknot::main]", "main", "main"},
        {"#[brambleknot::main]", "x_main", "x"},
        {"#[brambleknot::main]", "build_main_main", "build_main"},
        {"#[brambleknot::main]", "_main", std::nullopt},
        {"#[brambleknot::task]", "build_main", "build_main"},
        {"#[::brambleknot::task]", "compile", "compile"},
        {"#[r#brambleknot::task]", "compile", std::nullopt},
        {"#[brambleknot::r#task]", "compile", std::nullopt},
        {"#[brambleknot::task::inner]", "compile", std::nullopt},
        {"#[crate::brambleknot::task]", "compile", std::nullopt},
        {"#[task]", "compile", std::nullopt},
        {"#[brambleknot]", "compile", std::nullopt},
        {"#[brambleknot::other]", "compile", std::nullopt},
        {"#[cfg_attr(test, brambleknot::task)]", "compile", std::nullopt},
        {"#[brambleknot::other(name = \"x\")]\n#[brambleknot::task]", "compile", "compile"},
        {"#[brambleknot::task(name = \"first\")]\n#[brambleknot::main(name = \"second\")]", "compile",
         "first"},
        {"#[inline]\n/// Builds it.\n// note\n#[brambleknot::task]", "compile", "compile"},
        {"#[brambleknot::task] struct Marker;", "compile", std::nullopt},
        {"#[brambleknot::task = \"named\"]", "compile", "compile"},
        {"#[brambleknot::main = \"named\"]", "build_main", "build"},
        // The name argument.
        {"#[brambleknot::task(name = \"compile-linux\")]", "compile", "compile-linux"},
        {"#[brambleknot::main(name = \"entry\", retries = 3)]", "build_main", "entry"},
        {"#[brambleknot::main(name = \"entry\")]", "_main", "entry"},
        {"#[brambleknot::task(name = 5)]", "compile", "compile"},
        {"#[brambleknot::task()]", "compile", "compile"},
        {"#[brambleknot::task(name = \"x\",)]", "compile", "x"},
        {"#[brambleknot::task[name = \"x\"]]", "compile", "x"},
        {"#[brambleknot::task{name = \"x\"}]", "compile", "x"},
        {"#[brambleknot::task(retries = 3, name = \"x\")]", "compile", "x"},
        {"#[brambleknot::task(name = 5, name = \"x\", name = \"y\")]", "compile", "x"},
        {"#[brambleknot::task(flag, opts(a b), extra[1], name = \"x\")]", "compile", "x"},
        {"#[brambleknot::task(label = \"y\", name = \"x\")]", "compile", "x"},
        {"#[brambleknot::task(name(\"x\"))]", "compile", "compile"},
        {"#[brambleknot::task(::name = \"x\")]", "compile", "compile"},
        {"#[brambleknot::task(r#name = \"x\")]", "compile", "compile"},
        {"#[brambleknot::task(self::name = \"x\")]", "compile", "compile"},
        {"#[brambleknot::task(type = 1, name = \"x\")]", "compile", "x"},
        {"#[brambleknot::task(name = \"x\".to_string())]", "compile", "compile"},
        {"#[brambleknot::task(name = \"x\" + \"y\")]", "compile", "compile"},
        {"#[brambleknot::task(name = (\"x\"))]", "compile", "compile"},
        {"#[brambleknot::task(name = b\"x\")]", "compile", "compile"},
        {"#[brambleknot::task(name = c\"x\")]", "compile", "compile"},
        {"#[brambleknot::task(name = br\"x\")]", "compile", "compile"},
        {"#[brambleknot::task(name = 'x')]", "compile", "compile"},
        {"#[brambleknot::task(name = \" \")]", "compile", std::nullopt},
        {"#[brambleknot::task(name = \"\")]", "compile", std::nullopt},
        {"#[brambleknot::task(name = \"\\t\\n\")]", "compile", std::nullopt},
        {"#[brambleknot::task(name = \" padded \")]", "compile", " padded "},
        // Escapes and raw strings.
        {R"rs(#[brambleknot::task(name = "a\"b\\c\'d")])rs", "compile", "a\"b\\c'd"},
        {R"rs(#[brambleknot::task(name = "\x41\x7f\u{e9}\u{1F600}")])rs", "compile",
         "A\x7f\xc3\xa9\xf0\x9f\x98\x80"},
        {R"rs(#[brambleknot::task(name = "t\tr\rn\nz\0")])rs", "compile", std::string("t\tr\rn\nz\0", 8)},
        {"#[brambleknot::task(name = \"line \\\n     continued\")]", "compile", "line continued"},
        {"#[brambleknot::task(name = \"line \\\r\n\t continued\")]", "compile", "line continued"},
        {"#[brambleknot::task(name = \"two\r\nlines\")]", "compile", "two\nlines"},
        {R"rs(#[brambleknot::task(name = r"a\n")])rs", "compile", "a\\n"},
        {R"rs(#[brambleknot::task(name = r#"say "hi""#)])rs", "compile", "say \"hi\""},
        {R"rs(#[brambleknot::task(name = r##"a"#b"##)])rs", "compile", "a\"#b"},
        {R"rs(#[brambleknot::task(name = "\u{1_F600}\u{00_e9}")])rs", "compile", "\xf0\x9f\x98\x80\xc3\xa9"},
        // Arguments that do not form a list of meta items fall back to the default name.
        {"#[brambleknot::task(name \"x\")]", "compile", "compile"},
        {"#[brambleknot::task(name = )]", "compile", "compile"},
        {"#[brambleknot::task(name = \"x\" \"y\")]", "compile", "compile"},
        {"#[brambleknot::task(name == \"x\")]", "compile", "compile"},
        {"#[brambleknot::task(\"x\")]", "compile", "compile"},
        {"#[brambleknot::task(5, name = \"x\")]", "compile", "compile"},
        {"#[brambleknot::task(name = \"x\",, retries = 1)]", "compile", "compile"},
        {"#[brambleknot::task(, name = \"x\")]", "compile", "compile"},
        {"#[brambleknot::task(name = \"x\"; retries = 1)]", "compile", "compile"},
        {"#[brambleknot::task(a:: = 1, name = \"x\")]", "compile", "compile"},
        {"#[brambleknot::task(a = <T>::f(), name = \"x\")]", "compile", "compile"},
        {"#[brambleknot::task(a = $x, name = \"x\")]", "compile", "compile"},
        {"#[brambleknot::task(a = 'label, name = \"x\")]", "compile", "compile"},
        {"#[brambleknot::task(a = 1 +, name = \"x\")]", "compile", "compile"},
        // Values of other shapes are still expressions.
        {"#[brambleknot::task(a = -1, b = !x, c = &mut y, d = *z, name = \"x\")]", "compile", "x"},
        {"#[brambleknot::task(a = Duration::from_secs(5) * 2 + 1, name = \"x\")]", "compile", "x"},
        {"#[brambleknot::task(a = ::std::u8::MAX as u32, b = x as &'static str, name = \"x\")]", "compile",
         "x"},
        {"#[brambleknot::task(a = Vec::<Vec<u8>>::new(), b = v[0].len()?, c = t.0.1, name = \"x\")]",
         "compile", "x"},
        {"#[brambleknot::task(a = env!(\"HOME\"), b = [1, 2], c = (1, 2), d = { 3 }, name = \"x\")]",
         "compile", "x"},
        {"#[brambleknot::task(a = 1..2, b = ..=3, c = 4.., d = .., name = \"x\")]", "compile", "x"},
        {"#[brambleknot::task(a = x == y && y != z || w <= 1, b = x <<= 2, name = \"x\")]", "compile",
         "x"},
        {"#[brambleknot::task(a = Point { x: 1 }, name = \"x\")]", "compile", "x"},
        {"#[brambleknot::task(a = |v| v + 1, b = move || 2, c = |x: u8| -> u8 { x }, name = \"x\")]",
         "compile", "x"},
        {"#[brambleknot::task(a = if c { 1 } else if d { 2 } else { 3 }, name = \"x\")]", "compile", "x"},
        {"#[brambleknot::task(a = match v { _ => 1 }, b = unsafe { f() }, c = async move { 1 }, name = "
         "\"x\")]",
         "compile", "x"},
        {"#[brambleknot::task(a = f.await, b = x.clone::<u8>(), name = \"x\")]", "compile", "x"},
        {"#[brambleknot::task(a = true, b = 1.5e3, c = 0xff_u8, d = b'x', name = \"x\")]", "compile", "x"},
    };
    // Each row's attributes land right above its function and a marked control function follows. A
    // parsed file therefore gives two probes when the row yields one, and one otherwise.
    for (const auto& row : rows) {
        const std::string source = row.attributes + "\nfn " + row.function +
                                   "() {}\n#[brambleknot::task]\nfn control() {}\n";
        const auto probes = discover_source_debug_probes("src/build.rs", source);
        // An empty result can only mean the whole file failed to parse, since the control function
        // alone gives a probe. Malformed argument lists must not cause this.
        ASSERT_FALSE(probes.empty()) << "does not parse:\n" << source;
        EXPECT_EQ(probes.back().function, "control") << source;
        std::optional<std::string> task;
        // With two probes the first belongs to the row's function. Any other count leaves task
        // empty, which matches rows that expect no probe.
        if (probes.size() == 2) task = probes.front().task_definition_id.as_str();
        EXPECT_EQ(task, row.task) << source;
    }
}

TEST(DiscoverProbes, TakesLineRangesFromTheFnLineScan) {
    struct Row {
        std::string name;
        std::string source;
        std::vector<Range> expected;
    };
    const std::vector<Row> rows = {
        {"a nested fn ends the range above it",
         "#[brambleknot::task]\n"
         "fn compile() {\n"
         "    let a = 1;\n"
         "    let b = 2;\n"
         "    fn step() {}\n"
         "    step();\n"
         "}\n",
         {{"compile", "compile", 2, 4}}},
        {"a method of the same name above gives its line",
         "struct S;\n"
         "impl S {\n"
         "    fn compile(&self) {}\n"
         "}\n"
         "#[brambleknot::task]\n"
         "fn compile() {\n"
         "}\n",
         {{"compile", "compile", 3, 5}}},
        {"a fn and name in a comment or string cuts the range",
         "#[brambleknot::task]\n"
         "fn compile() {\n"
         "    // calls fn helper\n"
         "    let s = \"fn inner\";\n"
         "}\n",
         {{"compile", "compile", 2, 2}}},
        {"a fn followed by no name does not cut the range",
         "#[brambleknot::task]\n"
         "fn compile() {\n"
         "    let f: fn(u8) = g;\n"
         "    // fn  spaced, fn later\n"
         "}\n",
         {{"compile", "compile", 2, 5}}},
        {"a function on the last line",
         "#[brambleknot::task]\n"
         "fn first() {}\n"
         "#[brambleknot::task] fn last() {}",
         {{"first", "first", 2, 2}, {"last", "last", 3, 3}}},
        {"two marked functions of one name share the first range",
         "#[brambleknot::task]\n"
         "fn twice() {\n"
         "}\n"
         "#[brambleknot::task(name = \"again\")]\n"
         "fn twice() {\n"
         "}\n",
         {{"twice", "twice", 2, 4}, {"twice", "again", 2, 4}}},
        {"a name the line scan cannot find gives no probe",
         "#[brambleknot::task]\n"
         "fn\n"
         "hidden() {}\n"
         "#[brambleknot::task]\n"
         "fn  spaced() {}\n"
         "#[brambleknot::task]\n"
         "fn r#match() {}\n"
         "#[brambleknot::task]\n"
         "fn found() {}\n",
         {{"found", "found", 9, 9}}},
        {"functions inside mod, impl and fn bodies are not probes",
         "mod inner {\n"
         "    #[brambleknot::task]\n"
         "    fn nested() {}\n"
         "}\n"
         "struct S;\n"
         "impl S {\n"
         "    #[brambleknot::task]\n"
         "    fn method() {}\n"
         "}\n"
         "fn outer() {\n"
         "    #[brambleknot::task]\n"
         "    fn local() {}\n"
         "}\n",
         {}},
        {"blank task names give no probe and leave the others",
         "#[brambleknot::main]\n"
         "fn _main() {}\n"
         "#[brambleknot::task(name = \" \")]\n"
         "fn blank() {}\n"
         "#[brambleknot::task]\n"
         "fn kept() {\n"
         "}\n",
         {{"kept", "kept", 6, 7}}},
        {"carriage returns belong to the line ending",
         "#[brambleknot::task]\r\nfn compile() {\r\n}\r\n",
         {{"compile", "compile", 2, 3}}},
        {"a final line feed starts no further line",
         "#[brambleknot::task]\nfn compile() {\n}\n",
         {{"compile", "compile", 2, 3}}},
        {"a last line without a line feed counts",
         "#[brambleknot::task]\nfn compile() {\n}",
         {{"compile", "compile", 2, 3}}},
        {"unmarked functions give no probe", "fn x", {}},
        {"an empty text has no probes", "", {}},
        {"a parse error anywhere drops every probe",
         "#[brambleknot::task]\n"
         "fn good() {}\n"
         "fn broken( {\n",
         {}},
        {"a missing token drops every probe",
         "#[brambleknot::task]\n"
         "fn good() { let x = 1 }\n",
         {}},
    };
    // Each row's name labels its failure.
    for (const auto& row : rows) {
        EXPECT_EQ(ranges(row.source), row.expected) << row.name;
    }
}

TEST(DiscoverProbes, SurvivesDeeplyNestedAttributes) {
    // A path of 20,000 ::task segments is not the two-segment marker. Function a therefore yields
    // no probe, yet the file must still parse.
    std::string long_path = "brambleknot";
    for (int i = 0; i < 20000; ++i) long_path += "::task";
    // None of these deep values lets the name argument be taken. As the expected ranges show, b, c
    // and d keep their function names as task names.
    const std::string deep_type = "#[brambleknot::task(a = x as " + std::string(20000, '&') +
                                  "u8, name = \"x\")]";
    const std::string deep_closure = "#[brambleknot::task(a = " + std::string(20000, '|') + ", name = \"x\")]";
    std::string deep_conditions = "#[brambleknot::task(a = ";
    for (int i = 0; i < 5000; ++i) deep_conditions += "if ";
    deep_conditions += "c";
    for (int i = 0; i < 5000; ++i) deep_conditions += " {}";
    deep_conditions += ", name = \"x\")]";
    const std::string source = "#[" + long_path + "]\nfn a() {}\n" + deep_type + "\nfn b() {}\n" +
                               deep_closure + "\nfn c() {}\n" + deep_conditions + "\nfn d() {}\n";
    EXPECT_EQ(ranges(source), (std::vector<Range>{{"b", "b", 4, 5}, {"c", "c", 6, 7}, {"d", "d", 8, 8}}));
}

// A long else-if chain in an attribute value is read link by link; a recursion per link
// overflowed the stack of the sanitizer build at about 12,000 links.
TEST(DiscoverProbes, ReadsALongElseIfChainInAnAttribute) {
    // 12,000 else-if links follow the first if. The name argument comes after the chain, so
    // "chained" appears only if every link is read as part of one value.
    std::string chain = "#[brambleknot::task(a = if a {}";
    for (int i = 0; i < 12000; ++i) chain += " else if a {}";
    chain += ", name = \"chained\")]\nfn compile() {}\n";
    EXPECT_EQ(ranges(chain), (std::vector<Range>{{"compile", "chained", 2, 2}}));
}

TEST(DiscoverProbes, FindsTheTasksOfRealWorldFiles) {
    struct Row {
        std::string fixture;
        std::vector<Range> expected;
    };
    // In each fixture the expected ranges abut, each ending on the line before the next function.
    // Task names come from the main suffix cut or from name arguments. Non-ASCII bytes in a name
    // are kept as written.
    const std::vector<Row> rows = {
        {"pipeline.rs",
         {{"build_main", "build", 5, 11},
          {"compile_linux", "compile_linux", 12, 16},
          {"compile_windows", "compile-windows", 17, 21},
          {"package_release", "package_release", 22, 24}}},
        {"release_train.rs",
         {{"release_main", "release-train", 47, 66},
          {"compile", "compile", 67, 84},
          {"sign", "sign-\xf0\x9f\x94\x90", 85, 98}}},
        {"ffi_tasks.rs", {{"checksum_chunk", "checksum_chunk", 26, 35}, {"verify_main", "verify", 36, 45}}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ranges(read_fixture(row.fixture)), row.expected) << row.fixture;
    }
}

// One mistake that only the compiler's rules catch, anywhere in a file, drops all its probes.
TEST(DiscoverProbes, FindsNoTasksInAFileTheCompilerRefuses) {
    struct Row {
        std::string fixture;
        std::string valid;
        std::string refused;
    };
    // Each row swaps the first occurrence of valid for refused in one fixture.
    const std::vector<Row> rows = {
        {"release_train.rs", "if (attempt as usize) < flags.len()", "if attempt as usize < flags.len()"},
        {"release_train.rs", "fn stages_display() {", "fn stages_display(x: u8, self) {"},
        {"release_train.rs", "let tag = c\"train\";", "let tag = c\"tr\\0ain\";"},
        {"release_train.rs", "const KEY: &[u8] = b\"\\x00", "const KEY: &[u8] = \"\\x80"},
        {"ffi_tasks.rs", "use core::ffi::{c_char, c_int};", "let scratch_size = 64;"},
        {"ffi_tasks.rs", "pub fn verify_main", "/// Verifies.\n#[inline]\n;\npub fn verify_main"},
        {"pipeline.rs", "println!(\"package\");", "println!(\"package\");\n    /// Done."},
    };
    for (const auto& row : rows) {
        std::string source = read_fixture(row.fixture);
        const std::size_t at = source.find(row.valid);
        // A snippet missing from the fixture fails here, rather than letting the test pass on an
        // unchanged file.
        ASSERT_NE(at, std::string::npos) << row.valid;
        // The unchanged fixture is shown to have probes, so an empty result after the swap comes
        // from the swap alone.
        ASSERT_FALSE(ranges(source).empty()) << row.fixture;
        source.replace(at, row.valid.size(), row.refused);
        // One refused construct anywhere drops every probe in the file, including those far from
        // the change.
        EXPECT_EQ(ranges(source), std::vector<Range>{}) << row.refused;
    }
}

TEST(DiscoverProbes, KeepsTheSourcePathAsGiven) {
    const std::string source = "#[brambleknot::task]\nfn compile() {}\n";
    const auto plain = discover_source_debug_probes("src/build.rs", source);
    const auto dotted = discover_source_debug_probes("./src/build.rs", source);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(dotted.size(), 1u);
    // Paths are kept and hashed as given, so the two scans differ only in source_path and
    // probe_id.
    EXPECT_EQ(dotted[0].source_path, "./src/build.rs");
    EXPECT_NE(dotted[0].probe_id, plain[0].probe_id);
    // A one-line function ranges from its line to itself, 2 to 2. The scanned probe equals one
    // built directly by debug_probe from the same fields.
    EXPECT_EQ(plain[0], debug_probe("src/build.rs", 2, 2, "compile", task_id("compile")));
}

}  // namespace
}  // namespace brambleknot::core
