// Rust source files parsed by the tree-sitter grammar and held to the parse rules of the Rust
// compiler that the grammar does not enforce.
#pragma once

#include <memory>
#include <string_view>

struct TSTree;

namespace brambleknot::core {

struct RustTreeDeleter {
    void operator()(TSTree* tree) const;
};
using RustTree = std::unique_ptr<TSTree, RustTreeDeleter>;

// The tree of a whole file, or nothing when the compiler would refuse to parse it: text that is
// not UTF-8, a parse error, or, in a tree the grammar accepts, what the compiler's lexer and
// parser still refuse: a non-item in an item list, a keyword as a name, an invalid literal, an
// outer attribute or doc comment with nothing after it, an inner one after the start of its file,
// module or block, a chained comparison or range, a cast followed by "<", "<<" or a postfix
// operator, an operator after a block-like statement, `self` past the first parameter, `||` in a
// `let` condition, a `let ... else` value ending in "}", a struct pattern's `..` before its end,
// a suffix on a tuple index. The tree is walked once, without recursion.
RustTree parse_rust_source(std::string_view source);

}  // namespace brambleknot::core
