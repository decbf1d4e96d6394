/*
 * Decides whether an attribute's argument token tree reads as a comma-separated list of Rust meta
 * items, and extracts the value of its first `name = "..."` item. group_tokens flattens the
 * tree-sitter node's direct children into classified tokens, leaving out the two delimiters and
 * extras. MetaListReader then walks these tokens with one position cursor and a recursive-descent
 * reader for paths, expressions and types, which all share a depth counter. Nested delimited
 * groups are taken as single tokens and never looked into. A name item is recorded only when its
 * value is exactly one ordinary string literal, resolved through rust_string_literal_value.
 */
#include "core/attribute_value.hpp"

#include <utility>
#include <vector>

#include "core/rust_literal.hpp"

namespace brambleknot::core {
namespace {

// ---------------------------------------------------------------------------------------------
// String literals

enum class LiteralValue { NotAString, Invalid, Text };

// The value of a string literal token; byte and C strings are literals of other types.
LiteralValue string_literal_value(TSNode node, std::string_view source, std::string& out) {
    if (!node_is(node, "string_literal") && !node_is(node, "raw_string_literal")) return LiteralValue::NotAString;
    const std::string_view text = node_text(node, source);
    // A leading b or c marks byte or C strings, such as b"x", br"x" or c"x"; raw strings start
    // with r and pass through.
    if (text.empty() || text.front() == 'b' || text.front() == 'c') return LiteralValue::NotAString;
    std::optional<std::string> value = rust_string_literal_value(text);
    // Invalid when rust_string_literal_value cannot produce a value for the token text.
    if (!value) return LiteralValue::Invalid;
    out = std::move(*value);
    return LiteralValue::Text;
}

// ---------------------------------------------------------------------------------------------
// Attribute arguments as a list of meta items

enum class TokenKind { Word, Punct, Literal, Group, Other };

// node is kept so a literal token can be resolved later from the source.
struct Token {
    TokenKind kind;
    std::string_view text;  // the word, the punctuation, or the literal's source text
    TSNode node;
    char open = 0;  // the opening delimiter of a group
};

bool is_literal_type(const char* type) {
    static constexpr const char* kLiterals[] = {"string_literal",  "raw_string_literal", "char_literal",
                                                "boolean_literal", "integer_literal",    "float_literal"};
    for (const char* literal : kLiterals) {
        if (std::strcmp(type, literal) == 0) return true;
    }
    return false;
}

bool is_word(std::string_view text) {
    // Only an ASCII letter may start a word, so "_" stays punctuation; read_type relies on this
    // with take_punct("_").
    if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
        return false;
    }
    for (char c : text) {
        if (!is_name_char(c)) return false;
    }
    return true;
}

// The tokens between the delimiters of a token tree; comments are not tokens.
std::vector<Token> group_tokens(TSNode tree, std::string_view source) {
    std::vector<Token> tokens;
    const std::uint32_t count = ts_node_child_count(tree);
    TSTreeCursor cursor = ts_tree_cursor_new(tree);
    std::uint32_t index = 0;
    if (ts_tree_cursor_goto_first_child(&cursor)) {
        do {
            TSNode child = ts_tree_cursor_current_node(&cursor);
            // index counts every child, extras included, so the first and last positions are the
            // group's own delimiters, such as the ( and ) of `(a = 1)`.
            const bool delimiter = index == 0 || index + 1 == count;
            ++index;
            // Extras are comments, which are not tokens.
            if (delimiter || ts_node_is_extra(child)) continue;
            const char* type = ts_node_type(child);
            const std::string_view text = node_text(child, source);
            Token token{TokenKind::Other, text, child};
            if (std::strcmp(type, "token_tree") == 0) {
                token.kind = TokenKind::Group;
                // The first byte of the group text, such as '(' for `(x)`, lets the reader tell
                // (), [] and {} groups apart.
                token.open = text.empty() ? 0 : text.front();
            } else if (is_literal_type(type)) {
                token.kind = TokenKind::Literal;
            } else if (std::strcmp(type, "identifier") == 0 || std::strcmp(type, "self") == 0 ||
                       std::strcmp(type, "super") == 0 || std::strcmp(type, "crate") == 0 ||
                       std::strcmp(type, "primitive_type") == 0 ||
                       std::strcmp(type, "mutable_specifier") == 0 ||
                       (!ts_node_is_named(child) && is_word(text))) {
                token.kind = TokenKind::Word;
            } else if (!ts_node_is_named(child)) {
                // Named nodes that match nothing above stay Other, which starts_operand and
                // read_primary reject.
                token.kind = TokenKind::Punct;
            }
            tokens.push_back(token);
        } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
    return tokens;
}

// Words that cannot name a value or a path segment in an expression.
bool is_reserved_word(std::string_view word) {
    // Used by is_path_segment; self, super and crate are absent, so paths such as crate::x still
    // read.
    static constexpr std::string_view kReserved[] = {
        "as",  "async", "await", "break", "const", "continue", "dyn",    "else",   "enum",
        "extern", "false", "fn", "for",   "if",    "impl",     "in",     "let",    "loop",
        "match", "mod", "move",  "mut",   "pub",   "ref",      "return", "static", "struct",
        "trait", "true", "type", "unsafe", "use",  "where",    "while"};
    for (std::string_view reserved : kReserved) {
        if (word == reserved) return true;
    }
    return false;
}

bool is_binary_operator(std::string_view punct) {
    // "=" and the compound assignments count as binary operators, so an assignment value reads
    // like any other binary expression.
    static constexpr std::string_view kOperators[] = {
        "+",  "-",  "*",  "/",  "%",  "^",  "&",  "|",  "&&", "||",  "<<",  ">>", "==", "!=", "<",
        ">",  "<=", ">=", "=",  "+=", "-=", "*=", "/=", "%=", "^=",  "&=",  "|=", "<<=", ">>="};
    for (std::string_view op : kOperators) {
        if (punct == op) return true;
    }
    return false;
}

// Reads a token run as a comma-separated list of meta items and keeps the first `name = "..."`.
class MetaListReader {
public:
    MetaListReader(std::vector<Token> tokens, std::string_view source)
        : tokens_(std::move(tokens)), source_(source) {}

    // Nothing when the tokens do not form a list; otherwise the first name value, if there is one.
    std::optional<std::optional<std::string>> read() {
        // Items are separated by single commas, and a trailing comma is accepted: in `name = "a",`
        // the loop ends at the end check after the comma.
        while (!at_end()) {
            if (!read_item()) return std::nullopt;
            if (at_end()) break;
            if (!take_punct(",")) return std::nullopt;
        }
        // An empty token list also arrives here, giving a list with no name value.
        return name_;
    }

private:
    bool at_end() const { return pos_ >= tokens_.size(); }
    const Token* peek(std::size_t ahead = 0) const {
        return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
    }
    bool peek_punct(std::string_view punct, std::size_t ahead = 0) const {
        const Token* token = peek(ahead);
        return token && token->kind == TokenKind::Punct && token->text == punct;
    }
    bool peek_word(std::string_view word) const {
        const Token* token = peek();
        return token && token->kind == TokenKind::Word && token->text == word;
    }
    bool peek_group(char open) const {
        const Token* token = peek();
        return token && token->kind == TokenKind::Group && token->open == open;
    }
    bool take_punct(std::string_view punct) {
        if (!peek_punct(punct)) return false;
        ++pos_;
        return true;
    }
    bool take_group(char open) {
        if (!peek_group(open)) return false;
        ++pos_;
        return true;
    }

    bool read_item() {
        const std::size_t path_start = pos_;
        if (!read_meta_path()) return false;
        // Only a path of exactly the one token "name" qualifies; `::name` and `a::name` span more
        // tokens.
        const bool single_name = pos_ == path_start + 1 && tokens_[path_start].text == "name";
        // A delimited group after the path, as in `path(...)`, is one token and ends the item
        // unchecked.
        if (peek_group('(') || peek_group('[') || peek_group('{')) {
            ++pos_;
            return true;
        }
        // A bare path is a complete item.
        if (!take_punct("=")) return true;
        const std::size_t value_start = pos_;
        if (!read_expression(true)) return false;
        // Only the first recorded name counts, and the value must be a single literal token. `name
        // = "x" + y` reads as valid but records nothing, and `name = 3` leaves name_ unset, so a
        // later name item can still set it.
        if (single_name && !name_ && pos_ == value_start + 1 &&
            tokens_[value_start].kind == TokenKind::Literal) {
            std::string value;
            if (string_literal_value(tokens_[value_start].node, source_, value) == LiteralValue::Text) {
                name_ = std::move(value);
            }
        }
        return true;
    }

    // An optional leading "::", then words joined by "::"; any word counts, keywords included.
    bool read_meta_path() {
        take_punct("::");
        const Token* first = peek();
        if (!first || first->kind != TokenKind::Word) return false;
        ++pos_;
        while (peek_punct("::") && peek(1) && peek(1)->kind == TokenKind::Word) pos_ += 2;
        return true;
    }

    // Bounds the recursion on hostile input, such as thousands of nested prefixes.
    class DepthGuard {
    public:
        // Each guard raises the shared counter and its destructor lowers it again, so every return
        // path restores the depth.
        explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
        ~DepthGuard() { --depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        // Nesting counts across read_expression, read_operand and read_type together, so the 201st
        // nested level fails the read.
        bool too_deep() const { return depth_ > kMaxDepth; }

    private:
        static constexpr int kMaxDepth = 200;
        int& depth_;
    };

    // allow_struct is false inside if, while and match heads, so in `if x {...}` the brace group
    // is left as the body instead of being taken as a struct literal for x.
    bool read_expression(bool allow_struct) {
        const DepthGuard guard(depth_);
        if (guard.too_deep()) return false;
        if (peek_word("move") || peek_punct("|") || peek_punct("||")) return read_closure();
        if (!read_operand(allow_struct)) return false;
        // Operators are chained by iteration, not recursion, so `a + b + c` adds no depth;
        // precedence is not checked.
        while (const Token* token = peek()) {
            if (token->kind == TokenKind::Word && token->text == "as") {
                ++pos_;
                if (!read_type()) return false;
            } else if (token->kind == TokenKind::Punct && (token->text == ".." || token->text == "..=")) {
                ++pos_;
                // The range end is optional, as in `a..`.
                if (starts_operand() && !read_operand(allow_struct)) return false;
            } else if (token->kind == TokenKind::Punct && is_binary_operator(token->text)) {
                ++pos_;
                if (!read_operand(allow_struct)) return false;
            } else {
                break;
            }
        }
        return true;
    }

    // Tells whether the next token can begin an operand: never an Other token, only prefix-like
    // punctuation, and any word except "as". It decides optional operands after ranges, return and
    // break.
    bool starts_operand() const {
        const Token* token = peek();
        if (!token || token->kind == TokenKind::Other) return false;
        if (token->kind == TokenKind::Punct) {
            return token->text == "-" || token->text == "!" || token->text == "*" || token->text == "&" ||
                   token->text == "&&" || token->text == "::" || token->text == "|" || token->text == "||";
        }
        return token->kind != TokenKind::Word || token->text != "as";
    }

    bool read_closure() {
        if (peek_word("move")) ++pos_;
        if (!take_punct("||")) {
            if (!take_punct("|")) return false;
            // Closure parameters are skipped unchecked up to the closing "|"; reaching the end
            // first fails.
            while (!take_punct("|")) {
                if (at_end()) return false;
                ++pos_;
            }
        }
        // With an explicit return type the body must be a brace group.
        if (take_punct("->")) return read_type() && take_group('{');
        return read_expression(true);
    }

    // Prefix operators, a primary, then calls, indexing, fields, method calls and "?".
    bool read_operand(bool allow_struct) {
        const DepthGuard guard(depth_);
        if (guard.too_deep()) return false;
        while (true) {
            // Prefix operators loop without adding depth, so `--!x` reads as one operand.
            if (take_punct("-") || take_punct("!") || take_punct("*")) continue;
            if (take_punct("&") || take_punct("&&")) {
                if (peek_word("mut")) ++pos_;
                continue;
            }
            if (take_punct("..") || take_punct("..=")) {
                // A prefix range such as `..x`, or a bare `..`.
                return !starts_operand() || read_operand(allow_struct);
            }
            break;
        }
        if (!read_primary(allow_struct)) return false;
        while (true) {
            // Call arguments and index expressions are single group tokens.
            if (take_group('(') || take_group('[') || take_punct("?")) continue;
            if (take_punct(".")) {
                const Token* member = peek();
                // After a dot comes a field or method word, or a literal such as the 0 of a tuple
                // index `.0`.
                if (!member || (member->kind != TokenKind::Word && member->kind != TokenKind::Literal)) {
                    return false;
                }
                ++pos_;
                if (member->kind == TokenKind::Word && peek_punct("::") && peek_punct("<", 1)) {
                    // Skips the "::" of a method turbofish such as `.f::<T>`, so
                    // skip_generic_arguments starts at the "<".
                    ++pos_;
                    if (!skip_generic_arguments()) return false;
                }
                continue;
            }
            return true;
        }
    }

    bool read_primary(bool allow_struct) {
        const Token* token = peek();
        if (!token) return false;
        switch (token->kind) {
            case TokenKind::Literal: {
                ++pos_;
                std::string ignored;
                // A literal operand fails only when it is a string literal that cannot be
                // resolved; other literals and byte strings pass.
                return string_literal_value(token->node, source_, ignored) != LiteralValue::Invalid;
            }
            // One group covers parenthesised expressions, arrays and blocks.
            case TokenKind::Group: ++pos_; return true;
            case TokenKind::Other: return false;
            case TokenKind::Punct:
                if (token->text != "::") return false;
                return read_path_expression(allow_struct);
            case TokenKind::Word: break;
        }
        const std::string_view word = token->text;
        // These block expressions need their brace group right after the keyword.
        if (word == "unsafe" || word == "loop" || word == "const") {
            ++pos_;
            return take_group('{');
        }
        if (word == "async") {
            ++pos_;
            if (peek_word("move")) ++pos_;
            return take_group('{');
        }
        if (word == "if" || word == "while") {
            ++pos_;
            if (!read_expression(false) || !take_group('{')) return false;
            // An else-if chain is read link by link: its length must not become the reader's depth.
            while (word == "if" && peek_word("else")) {
                ++pos_;
                if (!peek_word("if")) return take_group('{');
                ++pos_;
                if (!read_expression(false) || !take_group('{')) return false;
            }
            return true;
        }
        if (word == "match") {
            ++pos_;
            return read_expression(false) && take_group('{');
        }
        if (word == "return" || word == "break") {
            ++pos_;
            // return and break take an optional value.
            return !starts_operand() || read_expression(allow_struct);
        }
        if (word == "continue") {
            ++pos_;
            return true;
        }
        // Remaining words read as paths; is_path_segment rejects reserved words here.
        return read_path_expression(allow_struct);
    }

    bool is_path_segment(const Token* token) const {
        return token && token->kind == TokenKind::Word && !is_reserved_word(token->text);
    }

    // A path with optional turbofish arguments, then a macro call or, where allowed, a struct body.
    bool read_path_expression(bool allow_struct) {
        take_punct("::");
        if (!is_path_segment(peek())) return false;
        ++pos_;
        while (take_punct("::")) {
            if (peek_punct("<")) {
                if (!skip_generic_arguments()) return false;
            } else if (is_path_segment(peek())) {
                ++pos_;
            } else {
                return false;
            }
        }
        // A macro call such as `m!(...)` must be followed by one delimited group.
        if (peek_punct("!")) {
            ++pos_;
            return take_group('(') || take_group('[') || take_group('{');
        }
        // The struct body is optional even where it is allowed.
        if (allow_struct) take_group('{');
        return true;
    }

    // From an opening "<" to its matching ">", tokens in between unchecked.
    bool skip_generic_arguments() {
        // Expects to start on a "<". A "<<" or ">>" token counts twice: `::<Vec<u8>>` with a
        // merged closing ">>" goes through depths 1, 2 and 0, and ends there.
        int depth = 0;
        while (const Token* token = peek()) {
            ++pos_;
            if (token->kind != TokenKind::Punct) continue;
            if (token->text == "<") depth += 1;
            else if (token->text == "<<") depth += 2;
            else if (token->text == ">") depth -= 1;
            else if (token->text == ">>") depth -= 2;
            if (depth == 0) return true;
            if (depth < 0) return false;
        }
        // The tokens ran out before the angle brackets balanced.
        return false;
    }

    bool read_type() {
        const DepthGuard guard(depth_);
        if (guard.too_deep()) return false;
        if (take_punct("&") || take_punct("&&")) {
            // A lifetime arrives as a "'" punctuation token followed by a word, as in `&'a T`.
            if (peek_punct("'") && peek(1) && peek(1)->kind == TokenKind::Word) pos_ += 2;
            if (peek_word("mut")) ++pos_;
            return read_type();
        }
        if (take_punct("*")) {
            // A raw pointer type must say const or mut, as in `*const T`.
            if (!peek_word("const") && !peek_word("mut")) return false;
            ++pos_;
            return read_type();
        }
        // Tuple, array and slice types are single groups; `_` and `!` are complete types.
        if (take_group('(') || take_group('[') || take_punct("_") || take_punct("!")) return true;
        take_punct("::");
        if (!is_path_segment(peek())) return false;
        ++pos_;
        while (true) {
            // Generic arguments may follow a segment directly, as in `Vec<u8>`, or after "::".
            if (peek_punct("<") && !skip_generic_arguments()) return false;
            if (!take_punct("::")) return true;
            if (peek_punct("<")) continue;
            if (!is_path_segment(peek())) return false;
            ++pos_;
        }
    }

    // source_ must outlive the reader, because literal tokens are resolved from it.
    std::vector<Token> tokens_;
    std::string_view source_;
    std::size_t pos_ = 0;
    std::optional<std::string> name_;
    // Shared by every DepthGuard across the mutually recursive readers.
    int depth_ = 0;
};

}  // namespace

// The outer optional is empty when the tokens are not a meta list. The inner one is empty when the
// list has no recorded string name.
std::optional<std::optional<std::string>> attribute_name_argument(TSNode arguments, std::string_view source) {
    MetaListReader reader(group_tokens(arguments, source), source);
    return reader.read();
}

}  // namespace brambleknot::core
