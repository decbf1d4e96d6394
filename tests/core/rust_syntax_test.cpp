/*
 * Checks parse_rust_source against a table of Rust snippets, each marked with whether the
 * compiler's parser accepts it, and adds tests for text that is not UTF-8 and for very deep
 * nesting. The function yields a non-null tree only for source it accepts, so every check compares
 * that pointer with null. Known disagreements are recorded on the row itself, and the row's
 * expectation is flipped instead of the row being dropped. Each row's name and full source are
 * printed when its check fails, so a mismatch points straight at the snippet.
 */
#include "core/rust_syntax.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace brambleknot::core {
namespace {

// The compiler's verdict on a row's source, kept apart from the verdict that probe discovery is
// expected to reach.
enum class Compiler { Accepts, Refuses };

// Where the verdict of probe discovery knowingly differs from the compiler's.
enum class Difference {
    // The default: probe discovery is expected to give the same verdict as the compiler.
    None,
    GrammarRefuses,  // valid syntax that the pinned grammar does not know
    GrammarAccepts,  // invalid syntax that the grammar and the checks after it let through
    ReservedFrom2024,  // `gen` is a name before the 2024 edition, and read as one
};

// One case of the table; the expected result of parse_rust_source is derived from compiler and
// difference together.
struct Row {
    // Printed with the source when the row's check fails.
    std::string_view name;
    // Owned rather than a view, since many rows are built at run time by in_task and a view would
    // point at a destroyed temporary.
    std::string source;
    Compiler compiler;
    // Defaults to None, so most rows give only three fields, and only rows that name a difference
    // have their expectation inverted.
    Difference difference = Difference::None;
};

// Wraps statements in a function body so statement-level rules can be probed; for example,
// in_task("let x = 1;") yields "fn task() {\n    let x = 1;\n}\n".
std::string in_task(std::string_view body) { return "fn task() {\n    " + std::string(body) + "\n}\n"; }

// Each row holds the verdict of the Rust compiler's parser (rustc 1.95,
// `RUSTC_BOOTSTRAP=1 rustc -Z parse-crate-root-only --edition 2024 file.rs`): the source parses
// exactly when the compiler accepts it, but for the differences marked.
TEST(ParseRustSource, AgreesWithTheCompilersParser) {
    // Rows come in groups, named by the comments inside the table: item lists, keywords, literal
    // tokens, attributes and doc comments, expression rules, self parameters and modern syntax.
    // Many refused rows sit next to an accepted near-twin, such as a cast followed by < beside the
    // parenthesized cast, so loosening or tightening one rule shows up on both sides. To add a
    // case, give its name, source and compiler verdict, and add a Difference only when the two
    // verdicts are known to disagree.
    const std::vector<Row> rows = {
        // Item lists hold items only.
        {"a let at file level", "let limit = 1;\nfn main() {}\n", Compiler::Refuses},
        {"a const at file level", "const LIMIT: u32 = 1;\nfn main() {}\n", Compiler::Accepts},
        {"an expression at file level", "1 + 2;\nfn main() {}\n", Compiler::Refuses},
        {"a stray semicolon after an item", "fn main() {};\n", Compiler::Refuses},
        {"a stray semicolon in an impl", "struct S;\nimpl S { fn f() {}; }\n", Compiler::Refuses},
        {"a stray semicolon in a trait", "trait T { fn f(); ; }\n", Compiler::Refuses},
        {"a let in a module", "mod m { let x = 1; }\n", Compiler::Refuses},
        {"an item macro with parentheses and a semicolon",
         "thread_local!(static N: u8 = 1);\n"
         "fn main() {}\n",
         Compiler::Accepts},
        {"an item macro with parentheses and no semicolon",
         "thread_local!(static N: u8 = 1)\n"
         "fn main() {}\n",
         Compiler::Refuses},
        {"an item macro with braces", "thread_local! { static N: u8 = 1 }\nfn main() {}\n", Compiler::Accepts},
        {"an item macro with braces and a semicolon",
         "thread_local! { static N: u8 = 1 };\n"
         "fn main() {}\n",
         Compiler::Refuses},
        {"an item macro with a comment before its semicolon",
         "thread_local!(static N: u8 = 1) /* one */ ;\n"
         "fn main() {}\n",
         Compiler::Accepts},
        {"an impl macro with a semicolon", "struct S;\nimpl S { m!(); }\n", Compiler::Accepts},
        {"an impl macro without its semicolon", "struct S;\nimpl S { m!() }\n", Compiler::Refuses},
        // Keywords are no names.
        {"a keyword as a let name", in_task("let fn = 1;"), Compiler::Refuses},
        {"a 2018 keyword as a let name", in_task("let async = 1;"), Compiler::Refuses},
        {"a reserved word as a let name", in_task("let yield = 1;"), Compiler::Refuses},
        {"a keyword as a field", "struct S { type: u8 }\n", Compiler::Refuses},
        {"a keyword as a field access", in_task("let n = s.match;"), Compiler::Refuses},
        {"a keyword as a function name", "fn loop() {}\n", Compiler::Refuses},
        {"a raw keyword as a name", in_task("let r#fn = 1; let r#type = r#fn;"), Compiler::Accepts},
        {"self as a raw identifier", in_task("let r#self = 1;"), Compiler::Refuses},
        {"an underscore as a raw identifier", in_task("let x = r#_;"), Compiler::Refuses},
        {"contextual keywords as names",
         in_task("let union = 1; let default = 2; let auto = 3; let raw = 4; let safe = 5; let macro_rules = 6;"),
         Compiler::Accepts},
        {"gen as a name, reserved from the 2024 edition on",
         in_task("let gen = 1;"),
         Compiler::Refuses, Difference::ReservedFrom2024},
        {"a keyword as a lifetime", "fn f<'async>() {}\n", Compiler::Refuses},
        {"static as a lifetime", "fn f() -> &'static str { \"\" }\n", Compiler::Accepts},
        {"a keyword as a label", in_task("'loop: loop { break 'loop; }"), Compiler::Refuses},
        {"an underscore as a path segment", "use std::{io, fmt::_};\n", Compiler::Refuses},
        {"extern crate self", "extern crate self as this_crate;\nfn main() {}\n", Compiler::Accepts},
        {"the unsafe attribute", "#[unsafe(no_mangle)]\npub extern \"C\" fn entry() {}\n", Compiler::Accepts},
        // Literal tokens, inside macro calls and attributes too.
        {"an unknown string escape", in_task("let s = \"\\q\";"), Compiler::Refuses},
        {"an unknown character escape", in_task("let c = '\\q';"), Compiler::Refuses},
        {"a hexadecimal escape above 7F", in_task("let s = \"\\x80\";"), Compiler::Refuses},
        {"a hexadecimal escape above 7F in a byte string", in_task("let s = b\"\\x80\";"), Compiler::Accepts},
        {"a surrogate Unicode escape", in_task("let s = \"\\u{D800}\";"), Compiler::Refuses},
        {"a Unicode escape past 10FFFF", in_task("let s = \"\\u{110000}\";"), Compiler::Refuses},
        {"an empty Unicode escape", in_task("let s = \"\\u{}\";"), Compiler::Refuses},
        {"a Unicode escape of seven digits", in_task("let s = \"\\u{0000041}\";"), Compiler::Refuses},
        {"a Unicode escape with underscores",
         in_task("let s = \"\\u{1_F600}\"; let c = '\\u{1_F600}';"),
         Compiler::Accepts},
        {"a Unicode escape starting with an underscore",
         in_task("let s = \"\\u{_1F600}\";"),
         Compiler::Refuses},
        {"a Unicode escape in a byte string", in_task("let s = b\"\\u{41}\";"), Compiler::Refuses},
        {"a non-ASCII byte string", in_task("let s = b\"é\";"), Compiler::Refuses},
        {"a non-ASCII raw byte string", in_task("let s = br\"é\";"), Compiler::Refuses},
        {"a NUL in a C string", in_task("let s = c\"a\\0\";"), Compiler::Refuses},
        {"C strings and raw strings",
         in_task("let s = c\"hello\\xff\"; let r = r#\"say \"hi\" \\q\"#; let b = br\"\\x80\";"),
         Compiler::Accepts},
        {"an empty character literal", in_task("let c = '';"), Compiler::Refuses},
        {"an unescaped tab in a character literal", in_task("let c = '\t';"), Compiler::Refuses},
        {"a line continuation in a string",
         "fn task() {\n"
         "    let s = \"one \\\n"
         "        two\";\n"
         "}\n",
         Compiler::Accepts},
        {"a hexadecimal literal without digits", in_task("let n = 0x_;"), Compiler::Refuses},
        {"a string literal with a lone underscore suffix", in_task("let s = \"a\"_;"), Compiler::Refuses},
        {"a name right before a string literal", "extern\"C\" fn f() {}\n", Compiler::Refuses},
        {"an invalid escape inside a macro call", in_task("println!(\"\\q\");"), Compiler::Refuses},
        {"an invalid escape inside an attribute", "#[doc(alias = \"\\q\")]\nfn f() {}\n", Compiler::Refuses},
        {"a hexadecimal float", in_task("let x = 0x1.0;"), Compiler::Refuses},
        {"a binary float inside a macro call", in_task("m!(0b1.0);"), Compiler::Refuses},
        {"an octal float without digits after the point", in_task("let x = 0o7.;"), Compiler::Refuses},
        {"methods, fields and ranges on based integers",
         in_task("let a = 0x1.max(2); let b = 0x1 .0; let c = 0xffu8.count_ones(); let r = 0x1..0x2;"),
         Compiler::Accepts},
        // Outer attributes and doc comments apply to what follows; inner ones come first.
        {"an attribute at the end of the file", "fn main() {}\n#[inline]\n", Compiler::Refuses},
        {"a doc comment at the end of the file", "fn main() {}\n/// Runs.\n", Compiler::Refuses},
        {"a block doc comment at the end of the file", "fn main() {}\n/** Runs. */\n", Compiler::Refuses},
        {"an attribute at the end of an impl", "struct S;\nimpl S { #[inline] }\n", Compiler::Refuses},
        {"an attribute at the end of a block", in_task("#[allow(unused)]"), Compiler::Refuses},
        {"an attribute before an empty statement", in_task("#[allow(unused)] ;"), Compiler::Refuses},
        {"an attribute before a statement", in_task("#[allow(unused)] let x = 1;"), Compiler::Accepts},
        {"a doc comment at the end of a block",
         "fn task() {\n"
         "    let x = 1;\n"
         "    /// Nothing here.\n"
         "}\n",
         Compiler::Refuses},
        {"a doc comment at the end of a struct",
         "struct S {\n"
         "    a: u8,\n"
         "    /// Nothing here.\n"
         "}\n",
         Compiler::Refuses},
        {"a doc comment at the end of call arguments",
         "fn task() {\n"
         "    f(1,\n"
         "    /// Nothing here.\n"
         "    );\n"
         "}\n",
         Compiler::Refuses},
        {"a doc comment at the end of generic parameters",
         "fn f<T,\n"
         "/// Nothing here.\n"
         ">() {}\n",
         Compiler::Refuses},
        {"a doc comment inside a use declaration", "pub use /// The path.\n    std::io;\n", Compiler::Refuses},
        {"a doc comment before an expression",
         "fn task() {\n"
         "    let x = /// The value.\n"
         "        5;\n"
         "}\n",
         Compiler::Accepts},
        {"plain comments at the end of a block",
         "fn task() {\n"
         "    let x = 1; // one\n"
         "    //// four slashes\n"
         "    /**/\n"
         "}\n",
         Compiler::Accepts},
        {"an inner attribute after an item", "fn f() {}\n#![allow(unused)]\n", Compiler::Refuses},
        {"an inner doc comment after an item", "fn f() {}\n//! Late.\n", Compiler::Refuses},
        {"an inner attribute after an outer one",
         "#[inline]\n"
         "#![allow(unused)]\n"
         "fn f() {}\n",
         Compiler::Refuses},
        {"inner attributes and doc comments at the start",
         "#!/usr/bin/env run-task\n"
         "//! The tasks.\n"
         "#![allow(unused)]\n"
         "mod m {\n"
         "    //! A module.\n"
         "    #![allow(dead_code)]\n"
         "}\n"
         "fn f() {\n"
         "    #![allow(unused)]\n"
         "}\n",
         Compiler::Accepts},
        {"an inner attribute after a statement", in_task("let x = 1; #![allow(unused)]"), Compiler::Refuses},
        {"an inner doc comment inside an expression",
         "fn task() {\n"
         "    let x = //! Wrong.\n"
         "        1;\n"
         "}\n",
         Compiler::Refuses},
        // Expression rules of the parser.
        {"a cast followed by <", in_task("let b = x as u8 < y;"), Compiler::Refuses},
        {"a cast followed by <<", in_task("let b = x as usize << 2;"), Compiler::Refuses},
        {"a cast in a sum followed by <", in_task("let b = a + x as u8 < y;"), Compiler::Refuses},
        {"a cast to a reference followed by <", in_task("let b = &x as &u8 < y;"), Compiler::Refuses},
        {"a parenthesized cast followed by <", in_task("let b = (x as u8) < y;"), Compiler::Accepts},
        {"a cast followed by other operators",
         in_task("let b = x as u8 <= y; let c = x as u8 >> 2 < y; let d = x as u8 == y;"),
         Compiler::Accepts},
        {"a cast to a generic type followed by <", in_task("let b = x as Vec<u8> < y;"), Compiler::Accepts},
        {"a cast followed by a method call", in_task("let n = x as u8.count_ones();"), Compiler::Refuses},
        {"a cast followed by indexing", in_task("let n = x as u8[0];"), Compiler::Refuses},
        {"a cast followed by ?", in_task("let n = x as u8?;"), Compiler::Refuses},
        {"a parenthesized cast followed by a method call",
         in_task("let n = (x as u8).count_ones();"),
         Compiler::Accepts},
        {"a chained comparison", in_task("let b = a < b < c;"), Compiler::Refuses},
        {"a chained equality", in_task("let b = a == b == c;"), Compiler::Refuses},
        {"mixed chained comparisons", in_task("let b = a <= b != c;"), Compiler::Refuses},
        {"comparisons joined by &&", in_task("let b = a < b && b < c && (a == b) == c;"), Compiler::Accepts},
        {"a chained range", in_task("let r = a..b..c;"), Compiler::Refuses},
        {"a range ending another range", in_task("let r = ..a..b;"), Compiler::Refuses},
        {"an inclusive range before another", in_task("let r = ..=a..b;"), Compiler::Refuses},
        {"a range of a half-open range", in_task("let r = a.. ..b; let s = (a..b)..c;"), Compiler::Accepts},
        {"a block followed by +", in_task("{ 1 } + 1;"), Compiler::Refuses},
        {"a match followed by ==", in_task("match x { _ => 1 } == 1;"), Compiler::Refuses},
        {"a loop followed by as", in_task("loop {} as u8;"), Compiler::Refuses},
        {"a block followed by =", in_task("{ x } = 1;"), Compiler::Refuses},
        {"a block-like statement followed by a prefix operator",
         in_task("if a {} else {} - 1; while a {} && b; { 1 }.max(2);"),
         Compiler::Accepts},
        {"a block as the start of a let value", in_task("let x = { 1 } + 1;"), Compiler::Accepts},
        {"|| in a let chain", in_task("if let Some(x) = a && b || c {}"), Compiler::Refuses},
        {"|| in the scrutinee of a let", in_task("while let Some(x) = a || b {}"), Compiler::Refuses},
        {"|| inside parentheses in let conditions",
         in_task("if let Some(x) = a && (b || c) {} if let Some(y) = (a || b) {} if a || b {}"),
         Compiler::Accepts},
        {"a let-else value ending in a brace", in_task("let Some(x) = match a { _ => a } else { return; };"),
         Compiler::Refuses},
        {"a let-else value that is a struct literal", in_task("let S { x } = S { x: 1 } else { return; };"),
         Compiler::Refuses},
        {"let-else values that end otherwise",
         in_task("let Some(x) = (match a { _ => a }) else { return; }; let Some(y) = a.map(|v| { v }) else { return; };"),
         Compiler::Accepts},
        {"a rest pattern before a field", in_task("let S { .., a } = s;"), Compiler::Refuses},
        {"a rest pattern with a comma after it", in_task("let S { a, .., } = s;"), Compiler::Refuses},
        {"rest patterns at the end", in_task("let S { a, .. } = s; let T { .. } = t;"), Compiler::Accepts},
        {"a suffix on a tuple index", in_task("let a = t.0usize;"), Compiler::Refuses},
        {"nested tuple indexes", in_task("let a = t.0.1; let b = t.1 .0;"), Compiler::Accepts},
        {"a const block as a pattern",
         in_task("match x { const { 1 } => {} _ => {} }"),
         Compiler::Refuses, Difference::GrammarAccepts},
        {"a statement macro with parentheses followed by a statement",
         in_task("m!() let x = 1;"),
         Compiler::Refuses},
        // `self` is the first parameter or none.
        {"self after the first parameter", "fn f(a: u8, self) {}\n", Compiler::Refuses},
        {"a typed self after the first parameter",
         "struct S;\n"
         "impl S { fn f(a: u8, self: Box<Self>) {} }\n",
         Compiler::Refuses},
        {"a borrowed self after the first parameter",
         "struct S;\n"
         "impl S { fn f(a: u8, &self) {} }\n",
         Compiler::Refuses},
        {"self as the first parameter",
         "struct S;\n"
         "impl S {\n"
         "    fn a(self) {}\n"
         "    fn b(&'_ mut self, x: u8) {}\n"
         "    fn c(mut self: Box<Self>) {}\n"
         "    fn d(#[allow(unused)] self) {}\n"
         "}\n",
         Compiler::Accepts},
        // Valid modern syntax.
        {"async closures",
         "fn task() {\n"
         "    let run = async || 1;\n"
         "    let add = async move |x: u32| x + 1;\n"
         "}\n",
         Compiler::Accepts},
        {"let chains", in_task("if let Some(x) = a && let Some(y) = b && x > y {}"), Compiler::Accepts},
        {"let else", in_task("let Some(x) = a else { return; };"), Compiler::Accepts},
        {"precise capturing", "fn f<'a>(x: &'a u8) -> impl Sized + use<'a> { x }\n", Compiler::Accepts},
        {"an unsafe extern block", "unsafe extern \"C\" {\n    fn abs(x: i32) -> i32;\n}\n", Compiler::Accepts},
        {"safe items in an unsafe extern block",
         "unsafe extern \"C\" {\n"
         "    pub safe fn abs(x: i32) -> i32;\n"
         "}\n",
         Compiler::Accepts, Difference::GrammarRefuses},
        {"raw references", in_task("let p = &raw const x; let q = &raw mut y;"), Compiler::Accepts},
        {"inline const blocks", in_task("let v = const { 1 + 2 };"), Compiler::Accepts},
        {"labeled block breaks", in_task("let v = 'found: { if c { break 'found 1; } 2 };"), Compiler::Accepts},
        {"async functions in traits",
         "trait Fetch {\n"
         "    async fn fetch(&self) -> u8;\n"
         "    fn stream(&self) -> impl Iterator<Item = u8>;\n"
         "}\n",
         Compiler::Accepts},
        {"generic associated types", "trait Lend {\n    type Item<'a> where Self: 'a;\n}\n", Compiler::Accepts},
        {"exclusive range patterns", in_task("match n { 0..5 => {}, 5.. => {}, _ => {} }"), Compiler::Accepts},
        {"destructuring assignment",
         in_task("let (a, b); (a, b) = (1, 2); [a, b] = [b, a];"),
         Compiler::Accepts},
        {"destructuring assignment of a struct",
         in_task("S { x, .. } = s;"),
         Compiler::Accepts, Difference::GrammarRefuses},
        {"closures with a lifetime binder",
         in_task("let f = for<'a> |x: &'a u8| x;"),
         Compiler::Accepts, Difference::GrammarRefuses},
        {"a cast to an inferred type followed by <",
         in_task("let b = x as _ < y;"),
         Compiler::Accepts, Difference::GrammarRefuses},
        {"a where clause with no bounds", "fn f<T>() where T: {}\n", Compiler::Accepts, Difference::GrammarRefuses},
        {"empty generic arguments", in_task("let v = Vec::<>::new();"), Compiler::Accepts, Difference::GrammarRefuses},
        {"diagnostic attributes",
         "#[diagnostic::on_unimplemented(message = \"not a task input\")]\n"
         "trait Input {}\n",
         Compiler::Accepts},
        {"a byte order mark", "\xEF\xBB\xBF" "fn main() {}\n", Compiler::Accepts},
    };
    // Every row is checked even after a failure, because EXPECT_EQ records the mismatch and goes
    // on.
    for (const Row& row : rows) {
        // The expectation is the compiler's verdict, flipped whenever a difference is recorded.
        // Accepts with None gives true. Accepts with GrammarRefuses gives true != true, which is
        // false. The gen row, Refuses with ReservedFrom2024, gives false != true, which is true,
        // since the name is read as a plain identifier.
        const bool expected = (row.compiler == Compiler::Accepts) != (row.difference != Difference::None);
        // A non-null tree counts as acceptance; the row name and the full source are streamed into
        // the failure message.
        EXPECT_EQ(parse_rust_source(row.source) != nullptr, expected) << row.name << ":\n" << row.source;
    }
}

// The two sources differ only in how the last character of a comment is encoded, which shows that
// comments are not exempt from the encoding check.
TEST(ParseRustSource, RefusesTextThatIsNotUtf8) {
    // Well-formed UTF-8 inside a line comment still parses.
    EXPECT_NE(parse_rust_source("fn task() {}\n// caf\xc3\xa9\n"), nullptr);
    // A byte sequence that is not valid UTF-8 makes the whole source refused, even though it sits
    // in a comment that carries no syntax.
    EXPECT_EQ(parse_rust_source("fn task() {}\n// caf\xe9\n"), nullptr);
}

// The walk over the tree keeps its own stack: nesting as deep as the grammar accepts is checked.
TEST(ParseRustSource, ChecksDeeplyNestedTrees) {
    // A chain of else-if branches: each else holds the next if inside the previous one, so the
    // chain builds a tree that deep.
    std::string chain = "fn task() {\n    if a {}";
    // Each appended copy adds one level, which gives 12001 if expressions in the body.
    for (int i = 0; i < 12000; ++i) chain += " else if a {}";
    chain += "\n}\n";
    // Accepted: depth alone must not make the checks refuse the source or overflow.
    EXPECT_NE(parse_rust_source(chain), nullptr);

    // Nested blocks: 20000 opening braces followed by as many closing ones form a single function
    // body of empty blocks, nested 20000 deep.
    std::string blocks = "fn task() ";
    // std::string(n, c) repeats one character n times; the newline ends the file.
    blocks += std::string(20000, '{') + std::string(20000, '}') + "\n";
    EXPECT_NE(parse_rust_source(blocks), nullptr);

    // The same deep chain, with a statement that uses a keyword as a name added inside the
    // function body.
    std::string refused = chain;
    // rfind('}') finds the function's closing brace, so the bad let lands after the whole chain;
    // refusing it shows the walk still reaches nodes that come after a very deep subtree instead
    // of stopping early.
    refused.insert(refused.rfind('}'), "    let fn = 1;\n");
    // The unmodified chain above is accepted, so this refusal comes from the added let alone.
    EXPECT_EQ(parse_rust_source(refused), nullptr);
}

}  // namespace
}  // namespace brambleknot::core
