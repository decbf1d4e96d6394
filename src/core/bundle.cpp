#include "core/bundle.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include <tree_sitter/api.h>

#include "core/digest.hpp"

extern "C" const TSLanguage* tree_sitter_rust();

namespace brambleknot::core {
namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The "fn " line rule as a view into the line; empty when the line yields no name.
std::string_view function_name_in_line(std::string_view line) {
    const std::size_t at = line.find("fn ");
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < line.size() && is_name_char(line[end])) ++end;
    return line.substr(start, end - start);
}

struct FunctionLine {
    std::uint32_t index;  // 0-based line index
    std::string_view name;
};

// One pass over the lines: the function line table and the number of lines.
struct LineScan {
    std::vector<FunctionLine> table;
    std::uint32_t line_count = 0;
};

LineScan scan_lines(std::string_view source) {
    LineScan scan;
    std::size_t start = 0;
    while (start < source.size()) {
        const void* found = std::memchr(source.data() + start, '\n', source.size() - start);
        const std::size_t end =
            found ? static_cast<std::size_t>(static_cast<const char*>(found) - source.data()) : source.size();
        std::string_view line = source.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view name = function_name_in_line(line);
        if (!name.empty()) scan.table.push_back({scan.line_count, name});
        ++scan.line_count;
        start = end + 1;
    }
    return scan;
}

std::string_view node_text(TSNode node, std::string_view source) {
    const std::uint32_t start = ts_node_start_byte(node);
    const std::uint32_t end = ts_node_end_byte(node);
    return source.substr(start, end - start);
}

bool node_is(TSNode node, const char* type) { return std::strcmp(ts_node_type(node), type) == 0; }

// ---------------------------------------------------------------------------------------------
// String literals

enum class LiteralValue { NotAString, Invalid, Text };

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Source text stores line endings as CRLF or LF; a literal's value always holds LF, and a
// carriage return on its own is not allowed inside a literal.
bool append_verbatim(std::string& out, std::string_view body, std::size_t& i) {
    if (body[i] == '\r') {
        if (i + 1 >= body.size() || body[i + 1] != '\n') return false;
        ++i;
    }
    out.push_back(body[i]);
    ++i;
    return true;
}

// Resolves the escapes of a quoted string literal's body; false on an escape the language refuses.
bool resolve_escapes(std::string_view body, std::string& out) {
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '\\') {
            if (!append_verbatim(out, body, i)) return false;
            continue;
        }
        if (i + 1 >= body.size()) return false;
        const char kind = body[i + 1];
        i += 2;
        switch (kind) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '0': out.push_back('\0'); break;
            case '\\': out.push_back('\\'); break;
            case '\'': out.push_back('\''); break;
            case '"': out.push_back('"'); break;
            case '\r':
            case '\n': {
                if (kind == '\r' && (i >= body.size() || body[i] != '\n')) return false;
                // A backslash at the end of a line drops the line ending and the leading white space
                // of the next line.
                while (i < body.size() &&
                       (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) {
                    ++i;
                }
                break;
            }
            case 'x': {
                if (i + 2 > body.size()) return false;
                const int high = hex_value(body[i]);
                const int low = hex_value(body[i + 1]);
                if (high < 0 || low < 0 || high > 7) return false;
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                break;
            }
            case 'u': {
                if (i >= body.size() || body[i] != '{') return false;
                ++i;
                std::uint32_t value = 0;
                int digits = 0;
                while (i < body.size() && body[i] != '}') {
                    const int digit = hex_value(body[i]);
                    if (digit < 0 || ++digits > 6) return false;
                    value = value * 16 + static_cast<std::uint32_t>(digit);
                    ++i;
                }
                if (i >= body.size() || digits == 0) return false;
                ++i;
                if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
                append_utf8(out, value);
                break;
            }
            default: return false;
        }
    }
    return true;
}

// The value of a string literal token; byte and C strings are literals of other types.
LiteralValue string_literal_value(TSNode node, std::string_view source, std::string& out) {
    std::string_view text = node_text(node, source);
    if (node_is(node, "string_literal")) {
        if (text.size() < 2 || text.front() != '"' || text.back() != '"') return LiteralValue::NotAString;
        return resolve_escapes(text.substr(1, text.size() - 2), out) ? LiteralValue::Text
                                                                      : LiteralValue::Invalid;
    }
    if (node_is(node, "raw_string_literal")) {
        if (text.empty() || text.front() != 'r') return LiteralValue::NotAString;
        text.remove_prefix(1);
        std::size_t hashes = 0;
        while (hashes < text.size() && text[hashes] == '#') ++hashes;
        if (text.size() < 2 * hashes + 2) return LiteralValue::Invalid;
        const std::string_view body = text.substr(hashes + 1, text.size() - 2 * hashes - 2);
        for (std::size_t i = 0; i < body.size();) {
            if (!append_verbatim(out, body, i)) return LiteralValue::Invalid;
        }
        return LiteralValue::Text;
    }
    return LiteralValue::NotAString;
}

// ---------------------------------------------------------------------------------------------
// Attribute arguments as a list of meta items

enum class TokenKind { Word, Punct, Literal, Group, Other };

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
            const bool delimiter = index == 0 || index + 1 == count;
            ++index;
            if (delimiter || ts_node_is_extra(child)) continue;
            const char* type = ts_node_type(child);
            const std::string_view text = node_text(child, source);
            Token token{TokenKind::Other, text, child};
            if (std::strcmp(type, "token_tree") == 0) {
                token.kind = TokenKind::Group;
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
        while (!at_end()) {
            if (!read_item()) return std::nullopt;
            if (at_end()) break;
            if (!take_punct(",")) return std::nullopt;
        }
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
        const bool single_name = pos_ == path_start + 1 && tokens_[path_start].text == "name";
        if (peek_group('(') || peek_group('[') || peek_group('{')) {
            ++pos_;
            return true;
        }
        if (!take_punct("=")) return true;
        const std::size_t value_start = pos_;
        if (!read_expression(true)) return false;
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
        explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
        ~DepthGuard() { --depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        bool too_deep() const { return depth_ > kMaxDepth; }

    private:
        static constexpr int kMaxDepth = 200;
        int& depth_;
    };

    bool read_expression(bool allow_struct) {
        const DepthGuard guard(depth_);
        if (guard.too_deep()) return false;
        if (peek_word("move") || peek_punct("|") || peek_punct("||")) return read_closure();
        if (!read_operand(allow_struct)) return false;
        while (const Token* token = peek()) {
            if (token->kind == TokenKind::Word && token->text == "as") {
                ++pos_;
                if (!read_type()) return false;
            } else if (token->kind == TokenKind::Punct && (token->text == ".." || token->text == "..=")) {
                ++pos_;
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
            while (!take_punct("|")) {
                if (at_end()) return false;
                ++pos_;
            }
        }
        if (take_punct("->")) return read_type() && take_group('{');
        return read_expression(true);
    }

    // Prefix operators, a primary, then calls, indexing, fields, method calls and "?".
    bool read_operand(bool allow_struct) {
        const DepthGuard guard(depth_);
        if (guard.too_deep()) return false;
        while (true) {
            if (take_punct("-") || take_punct("!") || take_punct("*")) continue;
            if (take_punct("&") || take_punct("&&")) {
                if (peek_word("mut")) ++pos_;
                continue;
            }
            if (take_punct("..") || take_punct("..=")) {
                return !starts_operand() || read_operand(allow_struct);
            }
            break;
        }
        if (!read_primary(allow_struct)) return false;
        while (true) {
            if (take_group('(') || take_group('[') || take_punct("?")) continue;
            if (take_punct(".")) {
                const Token* member = peek();
                if (!member || (member->kind != TokenKind::Word && member->kind != TokenKind::Literal)) {
                    return false;
                }
                ++pos_;
                if (member->kind == TokenKind::Word && peek_punct("::") && peek_punct("<", 1)) {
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
                return string_literal_value(token->node, source_, ignored) != LiteralValue::Invalid;
            }
            case TokenKind::Group: ++pos_; return true;
            case TokenKind::Other: return false;
            case TokenKind::Punct:
                if (token->text != "::") return false;
                return read_path_expression(allow_struct);
            case TokenKind::Word: break;
        }
        const std::string_view word = token->text;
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
            if (word == "if" && peek_word("else")) {
                ++pos_;
                if (peek_word("if")) return read_primary(allow_struct);
                return take_group('{');
            }
            return true;
        }
        if (word == "match") {
            ++pos_;
            return read_expression(false) && take_group('{');
        }
        if (word == "return" || word == "break") {
            ++pos_;
            return !starts_operand() || read_expression(allow_struct);
        }
        if (word == "continue") {
            ++pos_;
            return true;
        }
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
        if (peek_punct("!")) {
            ++pos_;
            return take_group('(') || take_group('[') || take_group('{');
        }
        if (allow_struct) take_group('{');
        return true;
    }

    // From an opening "<" to its matching ">", tokens in between unchecked.
    bool skip_generic_arguments() {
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
        return false;
    }

    bool read_type() {
        const DepthGuard guard(depth_);
        if (guard.too_deep()) return false;
        if (take_punct("&") || take_punct("&&")) {
            if (peek_punct("'") && peek(1) && peek(1)->kind == TokenKind::Word) pos_ += 2;
            if (peek_word("mut")) ++pos_;
            return read_type();
        }
        if (take_punct("*")) {
            if (!peek_word("const") && !peek_word("mut")) return false;
            ++pos_;
            return read_type();
        }
        if (take_group('(') || take_group('[') || take_punct("_") || take_punct("!")) return true;
        take_punct("::");
        if (!is_path_segment(peek())) return false;
        ++pos_;
        while (true) {
            if (peek_punct("<") && !skip_generic_arguments()) return false;
            if (!take_punct("::")) return true;
            if (peek_punct("<")) continue;
            if (!is_path_segment(peek())) return false;
            ++pos_;
        }
    }

    std::vector<Token> tokens_;
    std::string_view source_;
    std::size_t pos_ = 0;
    std::optional<std::string> name_;
    int depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Attributes and function items

enum class ProbeAttribute { Task, Main };

// The two segments of an attribute path; nullopt for any other length or a segment that is not a
// plain identifier.
std::optional<std::array<std::string_view, 2>> two_segment_path(TSNode path, std::string_view source) {
    std::array<std::string_view, 2> segments;
    std::size_t found = 0;
    while (true) {
        const bool scoped = node_is(path, "scoped_identifier");
        const TSNode name = scoped ? ts_node_child_by_field_name(path, "name", 4) : path;
        if (ts_node_is_null(name) || !node_is(name, "identifier") || found == 2) return std::nullopt;
        segments[1 - found] = node_text(name, source);
        ++found;
        if (!scoped) break;
        path = ts_node_child_by_field_name(path, "path", 4);
        if (ts_node_is_null(path)) break;
    }
    if (found != 2) return std::nullopt;
    return segments;
}

std::optional<ProbeAttribute> probe_attribute_kind(TSNode attribute, std::string_view source) {
    TSNode path = ts_node_named_child(attribute, 0);
    if (ts_node_is_null(path)) return std::nullopt;
    const auto segments = two_segment_path(path, source);
    if (!segments || (*segments)[0] != "brambleknot") return std::nullopt;
    if ((*segments)[1] == "task") return ProbeAttribute::Task;
    if ((*segments)[1] == "main") return ProbeAttribute::Main;
    return std::nullopt;
}

std::string default_task_name(ProbeAttribute kind, std::string_view function) {
    constexpr std::string_view suffix = "_main";
    if (kind == ProbeAttribute::Main && function.size() >= suffix.size() && function.ends_with(suffix)) {
        function.remove_suffix(suffix.size());
    }
    return std::string(function);
}

// A top-level function item with the outer attributes written directly above it.
struct FunctionItem {
    std::string_view name;
    std::vector<TSNode> attributes;
    std::string_view source;
};

// The task definition named by the function's first task or main attribute.
std::optional<TaskDefinitionId> brambleknot_probe_task(const FunctionItem& item) {
    for (TSNode attribute_item : item.attributes) {
        TSNode attribute = ts_node_named_child(attribute_item, 0);
        if (ts_node_is_null(attribute)) continue;
        const auto kind = probe_attribute_kind(attribute, item.source);
        if (!kind) continue;

        std::string name = default_task_name(*kind, item.name);
        TSNode arguments = ts_node_child_by_field_name(attribute, "arguments", 9);
        if (!ts_node_is_null(arguments)) {
            MetaListReader reader(group_tokens(arguments, item.source), item.source);
            if (auto list = reader.read(); list && *list) name = std::move(**list);
        }
        auto id = TaskDefinitionId::create(std::move(name));
        if (!id) return std::nullopt;
        return std::move(*id);
    }
    return std::nullopt;
}

struct ParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

}  // namespace

std::optional<std::string> parse_rust_function_name(std::string_view line) {
    const std::string_view name = function_name_in_line(line);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

BundleDebugProbe debug_probe(std::string_view source_path, std::uint32_t start_line,
                             std::uint32_t end_line, std::string_view function,
                             TaskDefinitionId task_definition_id) {
    const std::string start_text = std::to_string(start_line);
    const std::string end_text = std::to_string(end_line);
    const Digest digest = Digest::from_parts({"bundle-debug-probe:v1", source_path, function,
                                              task_definition_id.as_str(), start_text, end_text});
    return BundleDebugProbe{digest.as_str(),           std::string(source_path), std::string(function),
                            std::move(task_definition_id), start_line,               end_line};
}

std::vector<BundleDebugProbe> discover_source_debug_probes(std::string_view source_path,
                                                           std::string_view source) {
    std::vector<BundleDebugProbe> probes;
    if (source.size() > std::numeric_limits<std::uint32_t>::max()) return probes;

    const LineScan lines = scan_lines(source);

    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), tree_sitter_rust())) return probes;
    std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_string(
        parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
    if (!tree) return probes;
    const TSNode root = ts_tree_root_node(tree.get());
    if (ts_node_has_error(root)) return probes;

    // Position in the table of the first line that yields each name.
    std::unordered_map<std::string_view, std::size_t> first_line_of;
    first_line_of.reserve(lines.table.size());
    for (std::size_t i = 0; i < lines.table.size(); ++i) first_line_of.emplace(lines.table[i].name, i);

    FunctionItem item{{}, {}, source};
    TSTreeCursor cursor = ts_tree_cursor_new(root);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
        do {
            TSNode node = ts_tree_cursor_current_node(&cursor);
            if (ts_node_is_extra(node)) continue;
            if (node_is(node, "attribute_item")) {
                item.attributes.push_back(node);
                continue;
            }
            if (node_is(node, "function_item")) {
                TSNode name = ts_node_child_by_field_name(node, "name", 4);
                item.name = ts_node_is_null(name) ? std::string_view{} : node_text(name, source);
                if (auto task = brambleknot_probe_task(item)) {
                    auto found = first_line_of.find(item.name);
                    if (found != first_line_of.end()) {
                        const std::size_t at = found->second;
                        const std::uint32_t start_line = lines.table[at].index + 1;
                        std::uint32_t end_line =
                            at + 1 < lines.table.size() ? lines.table[at + 1].index : lines.line_count;
                        if (end_line < start_line) end_line = start_line;
                        probes.push_back(
                            debug_probe(source_path, start_line, end_line, item.name, std::move(*task)));
                    }
                }
            }
            item.attributes.clear();
        } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
    return probes;
}

}  // namespace brambleknot::core
