#include "core/rust_syntax.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <tree_sitter/api.h>

#include "core/attribute_value.hpp"
#include "core/rust_literal.hpp"
#include "core/text.hpp"

// The grammar is generated for the language version of tree-sitter 0.25; an older library's
// header here would mean the build took the system's library instead of the pinned one.
static_assert(TREE_SITTER_LANGUAGE_VERSION >= 15);

extern "C" const TSLanguage* tree_sitter_rust();

namespace brambleknot::core {
namespace {

// ---------------------------------------------------------------------------------------------
// What the walk needs to know of each grammar symbol

enum class Kind : std::uint8_t {
    Other,
    SourceFile,
    DeclarationList,  // the body of a module, impl, trait or extern block
    Block,
    MatchBlock,
    Parameters,
    TypeParameters,
    Parameter,
    SelfParameter,
    SelfKeyword,
    AttributeItem,
    InnerAttributeItem,
    Attribute,
    Comment,
    ExpressionStatement,
    LetDeclaration,
    LetCondition,  // `let PATTERN = VALUE` in an `if` or `while` condition
    LetChain,  // conditions joined by `&&`, at least one of them a `let`
    StructPattern,
    RestPattern,  // the `..` of a struct pattern
    EmptyStatement,
    MacroInvocation,
    ExternCrate,
    TokenTree,  // the tokens of a macro call, macro rule or attribute argument list
    TextLiteral,  // string, raw string and character literals of every prefix
    IntegerLiteral,
    Name,  // identifiers of values, types, fields and field shorthands
    Lifetime,
    Label,
    Shebang,
    ScopedPath,  // a path with a "::" or a list of paths in a use declaration
    Binary,
    Cast,
    Assignment,
    CompoundAssignment,
    Range,
    Postfix,  // field access, indexing, "?" and ".await": none may follow a cast
    BlockLike,  // expressions that end a statement with their closing brace
    Closer,  // "}", ")" or "]"
};

struct SymbolInfo {
    Kind kind = Kind::Other;
    bool comparison = false;  // == != < > <= >=
    bool opens_generics = false;  // < and <<, read as generic arguments after a cast's type
    bool starts_expression = false;  // a binary operator that can also begin an expression
    bool path_type = false;  // a type that ends in a path segment open to generic arguments
    bool pointer_type = false;  // & and * types, whose inner type ends them
    bool angle_close = false;  // ">", which closes a list of generic parameters
    bool lazy_or = false;  // "||"
    bool refuses_doc_comments = false;  // a node between whose tokens no attribute can stand
};

struct Grammar {
    std::vector<SymbolInfo> symbols;
    TSFieldId left = 0;
    TSFieldId right = 0;
    TSFieldId operator_field = 0;
    TSFieldId value = 0;
    TSFieldId type = 0;
    TSFieldId field = 0;
    TSFieldId alternative = 0;

    const SymbolInfo& info(TSNode node) const {
        const TSSymbol symbol = ts_node_symbol(node);
        static const SymbolInfo kNone;
        return symbol < symbols.size() ? symbols[symbol] : kNone;
    }
};

struct NamedKind {
    const char* name;
    Kind kind;
};

constexpr NamedKind kNamedKinds[] = {
    {"source_file", Kind::SourceFile},
    {"declaration_list", Kind::DeclarationList},
    {"block", Kind::Block},
    {"match_block", Kind::MatchBlock},
    {"parameters", Kind::Parameters},
    {"type_parameters", Kind::TypeParameters},
    {"parameter", Kind::Parameter},
    {"self_parameter", Kind::SelfParameter},
    {"self", Kind::SelfKeyword},
    {"attribute_item", Kind::AttributeItem},
    {"inner_attribute_item", Kind::InnerAttributeItem},
    {"attribute", Kind::Attribute},
    {"line_comment", Kind::Comment},
    {"block_comment", Kind::Comment},
    {"expression_statement", Kind::ExpressionStatement},
    {"let_declaration", Kind::LetDeclaration},
    {"let_condition", Kind::LetCondition},
    {"let_chain", Kind::LetChain},
    {"struct_pattern", Kind::StructPattern},
    {"remaining_field_pattern", Kind::RestPattern},
    {"empty_statement", Kind::EmptyStatement},
    {"macro_invocation", Kind::MacroInvocation},
    {"extern_crate_declaration", Kind::ExternCrate},
    {"token_tree", Kind::TokenTree},
    {"token_tree_pattern", Kind::TokenTree},
    {"string_literal", Kind::TextLiteral},
    {"raw_string_literal", Kind::TextLiteral},
    {"char_literal", Kind::TextLiteral},
    {"integer_literal", Kind::IntegerLiteral},
    {"identifier", Kind::Name},
    {"type_identifier", Kind::Name},
    {"field_identifier", Kind::Name},
    {"shorthand_field_identifier", Kind::Name},
    {"lifetime", Kind::Lifetime},
    {"scoped_identifier", Kind::ScopedPath},
    {"scoped_type_identifier", Kind::ScopedPath},
    {"use_list", Kind::ScopedPath},
    {"label", Kind::Label},
    {"shebang", Kind::Shebang},
    {"binary_expression", Kind::Binary},
    {"type_cast_expression", Kind::Cast},
    {"assignment_expression", Kind::Assignment},
    {"compound_assignment_expr", Kind::CompoundAssignment},
    {"range_expression", Kind::Range},
    {"field_expression", Kind::Postfix},
    {"index_expression", Kind::Postfix},
    {"try_expression", Kind::Postfix},
    {"await_expression", Kind::Postfix},
    {"if_expression", Kind::BlockLike},
    {"match_expression", Kind::BlockLike},
    {"loop_expression", Kind::BlockLike},
    {"while_expression", Kind::BlockLike},
    {"for_expression", Kind::BlockLike},
    {"unsafe_block", Kind::BlockLike},
    {"const_block", Kind::BlockLike},
};

bool in_list(const char* name, std::initializer_list<const char*> list) {
    for (const char* entry : list) {
        if (std::strcmp(name, entry) == 0) return true;
    }
    return false;
}

Grammar build_grammar() {
    const TSLanguage* language = tree_sitter_rust();
    Grammar grammar;
    const std::uint32_t count = ts_language_symbol_count(language);
    grammar.symbols.resize(count);
    for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
        const auto id = static_cast<TSSymbol>(symbol);
        const char* name = ts_language_symbol_name(language, id);
        if (!name) continue;
        SymbolInfo& info = grammar.symbols[symbol];
        if (ts_language_symbol_type(language, id) == TSSymbolTypeRegular) {
            for (const NamedKind& entry : kNamedKinds) {
                if (std::strcmp(name, entry.name) == 0) info.kind = entry.kind;
            }
            info.path_type = in_list(name, {"primitive_type", "type_identifier", "scoped_type_identifier"});
            info.pointer_type = in_list(name, {"reference_type", "pointer_type"});
            info.refuses_doc_comments = in_list(
                name, {"use_declaration", "scoped_identifier", "scoped_type_identifier", "scoped_use_list",
                       "use_list", "use_as_clause", "field_expression", "function_item", "function_signature_item",
                       "trait_item", "impl_item", "struct_item", "enum_item", "union_item", "mod_item", "type_item",
                       "visibility_modifier", "extern_crate_declaration", "foreign_mod_item", "generic_type",
                       "type_arguments", "reference_type", "pointer_type", "function_modifiers",
                       "macro_invocation", "attribute_item", "attribute"});
        } else if (ts_language_symbol_type(language, id) == TSSymbolTypeAnonymous) {
            if (in_list(name, {"}", ")", "]"})) info.kind = Kind::Closer;
            info.angle_close = std::strcmp(name, ">") == 0;
            info.lazy_or = std::strcmp(name, "||") == 0;
            info.comparison = in_list(name, {"==", "!=", "<", ">", "<=", ">="});
            info.opens_generics = in_list(name, {"<", "<<"});
            info.starts_expression = in_list(name, {"-", "*", "&", "&&", "|", "||", "<", "<<", ".."});
        }
    }
    auto field = [language](const char* name) {
        return ts_language_field_id_for_name(language, name, static_cast<std::uint32_t>(std::strlen(name)));
    };
    grammar.left = field("left");
    grammar.right = field("right");
    grammar.operator_field = field("operator");
    grammar.value = field("value");
    grammar.type = field("type");
    grammar.field = field("field");
    grammar.alternative = field("alternative");
    return grammar;
}

// Never destroyed: a worker may still be reading a task source while the process ends.
const Grammar& grammar() {
    static const Grammar* const instance = new Grammar(build_grammar());
    return *instance;
}

// ---------------------------------------------------------------------------------------------
// Names and comments

// Keywords of every edition since 2018, and the reserved words. `gen`, reserved only from the
// 2024 edition on, stays a name, and so does `Self`, which the compiler takes as a path.
bool is_keyword(std::string_view word) {
    static constexpr std::string_view kKeywords[] = {
        "abstract", "as",     "async",  "await",   "become",  "box",   "break",  "const",  "continue",
        "crate",    "do",     "dyn",    "else",    "enum",    "extern", "false", "final",  "fn",
        "for",      "if",     "impl",   "in",      "let",     "loop",  "macro",  "match",  "mod",
        "move",     "mut",    "override", "priv",  "pub",     "ref",   "return", "self",   "static",
        "struct",   "super",  "trait",  "true",    "try",     "type",  "typeof", "unsafe", "unsized",
        "use",      "virtual", "where", "while",   "yield"};
    for (std::string_view keyword : kKeywords) {
        if (word == keyword) return true;
    }
    return false;
}

// The words that cannot be written as raw identifiers.
bool is_invalid_raw_identifier(std::string_view name) {
    if (!name.starts_with("r#")) return false;
    name.remove_prefix(2);
    return name == "self" || name == "Self" || name == "super" || name == "crate" || name == "_";
}

enum class DocComment { None, Outer, Inner };

DocComment doc_comment_kind(std::string_view text) {
    if (text.starts_with("//!") || text.starts_with("/*!")) return DocComment::Inner;
    if (text.starts_with("///")) return text.starts_with("////") ? DocComment::None : DocComment::Outer;
    if (text.starts_with("/**")) {
        return text.starts_with("/***") || text.starts_with("/**/") ? DocComment::None : DocComment::Outer;
    }
    return DocComment::None;
}

std::string_view text_of(TSNode node, std::string_view source) {
    const std::uint32_t start = ts_node_start_byte(node);
    const std::uint32_t end = ts_node_end_byte(node);
    if (start > end || end > source.size()) return {};
    return source.substr(start, end - start);
}

// ---------------------------------------------------------------------------------------------
// The walk

class RuleWalk {
public:
    explicit RuleWalk(std::string_view source) : source_(source), grammar_(grammar()) {}

    bool run(TSNode root) {
        TSTreeCursor cursor = ts_tree_cursor_new(root);
        bool ok = enter(ts_tree_cursor_current_node(&cursor));
        while (ok) {
            if (descend_ && ts_tree_cursor_goto_first_child(&cursor)) {
                ok = enter(ts_tree_cursor_current_node(&cursor));
                continue;
            }
            bool done = false;
            while (ok) {
                ok = leave();
                if (!ok) break;
                if (ts_tree_cursor_goto_next_sibling(&cursor)) {
                    ok = enter(ts_tree_cursor_current_node(&cursor));
                    break;
                }
                if (!ts_tree_cursor_goto_parent(&cursor)) {
                    done = true;
                    break;
                }
            }
            if (done) break;
        }
        ts_tree_cursor_delete(&cursor);
        return ok;
    }

private:
    // One frame for each node on the path from the root; the state of a node's children so far.
    struct Frame {
        const SymbolInfo* info;
        Kind kind;
        bool tokens;  // inside a token tree, where only the lexer's rules apply
        bool started = false;  // an item, statement or outer doc comment came before
        bool pending_outer = false;  // an outer attribute or doc comment waits for what it applies to
        bool macro_needs_semicolon = false;  // an item macro called with ( or [ waits for its ";"
        bool macro_must_be_last = false;  // a statement macro called with ( or [ without ";"
        std::uint32_t parameters = 0;  // in a parameter list: how many came so far
        std::uint32_t index = 0;  // a parameter's position in its list
    };

    bool enter(TSNode node) {
        const SymbolInfo& info = grammar_.info(node);
        const bool has_parent = !stack_.empty();
        const bool parent_tokens = has_parent && stack_.back().tokens;
        Frame frame{&info, info.kind, parent_tokens || info.kind == Kind::TokenTree};
        descend_ = info.kind != Kind::TextLiteral && info.kind != Kind::IntegerLiteral &&
                   info.kind != Kind::Comment && info.kind != Kind::Name;
        if (has_parent && !parent_tokens && !sibling_rules(stack_.back(), node, info, frame)) return false;
        stack_.push_back(frame);
        return frame.tokens ? lexer_rules(node, info) : node_rules(node, info);
    }

    bool leave() {
        const Frame frame = stack_.back();
        stack_.pop_back();
        // Only a file ends without a closing delimiter, which the sibling rules see otherwise.
        return frame.kind != Kind::SourceFile || (!frame.pending_outer && !frame.macro_needs_semicolon);
    }

    const Frame* ancestor(std::size_t up) const {
        return stack_.size() > up ? &stack_[stack_.size() - 1 - up] : nullptr;
    }

    bool lexer_rules(TSNode node, const SymbolInfo& info) const {
        switch (info.kind) {
            case Kind::TextLiteral: {
                // A name right before the quote is a prefix the language has not defined, and a
                // lone "_" right after it a suffix the lexer refuses.
                const std::uint32_t start = ts_node_start_byte(node);
                const std::uint32_t end = ts_node_end_byte(node);
                if (start > 0 && start <= source_.size() && is_name_char(source_[start - 1])) return false;
                if (end < source_.size() && source_[end] == '_' &&
                    (end + 1 >= source_.size() || !is_name_char(source_[end + 1]))) {
                    return false;
                }
                return rust_literal_is_valid(text_of(node, source_));
            }
            case Kind::IntegerLiteral:
                return rust_integer_literal_is_valid(text_of(node, source_)) && !starts_based_float(node);
            case Kind::Name: return !is_invalid_raw_identifier(text_of(node, source_));
            default: return true;
        }
    }

    // `0x1.0`, which the grammar reads as a field access: the lexer takes a number with a base
    // prefix and no suffix, followed by "." and neither another "." nor a name, as a float
    // literal, and only decimal floats exist.
    bool starts_based_float(TSNode node) const {
        const std::string_view text = text_of(node, source_);
        if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'o' && text[1] != 'b')) return false;
        for (const char c : text.substr(2)) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '_') return false;
        }
        if (text[1] != 'x' && text.find_first_of("abcdefABCDEF", 2) != std::string_view::npos) return false;
        const std::uint32_t end = ts_node_end_byte(node);
        if (end >= source_.size() || source_[end] != '.') return false;
        if (end + 1 >= source_.size()) return true;
        const auto next = static_cast<unsigned char>(source_[end + 1]);
        return next != '.' && next != '_' && !std::isalpha(next) && next < 0x80;
    }

    char macro_delimiter(TSNode macro) const {
        const std::uint32_t count = ts_node_child_count(macro);
        if (count == 0) return 0;
        const TSNode tree = ts_node_child(macro, count - 1);
        if (grammar_.info(tree).kind != Kind::TokenTree) return 0;
        const std::string_view text = text_of(tree, source_);
        return text.empty() ? 0 : text.front();
    }

    // `name!(...);` or `name![...];` at item level, which the grammar reads as a statement.
    bool is_item_macro_statement(TSNode statement) const {
        TSNode tokens[2];
        std::uint32_t found = 0;
        const std::uint32_t count = ts_node_child_count(statement);
        for (std::uint32_t i = 0; i < count; ++i) {
            const TSNode child = ts_node_child(statement, i);
            if (ts_node_is_extra(child)) continue;
            if (found == 2) return false;
            tokens[found++] = child;
        }
        if (found != 2 || grammar_.info(tokens[0]).kind != Kind::MacroInvocation) return false;
        return macro_delimiter(tokens[0]) != '{' && text_of(tokens[1], source_) == ";";
    }

    // The rules on what may follow what among the children of one node.
    bool sibling_rules(Frame& parent, TSNode node, const SymbolInfo& info, Frame& frame) {
        const bool item_list = parent.kind == Kind::SourceFile || parent.kind == Kind::DeclarationList;
        const bool block = parent.kind == Kind::Block;
        const bool may_hold_inner = item_list || block || parent.kind == Kind::MatchBlock;

        if (info.kind == Kind::Comment) {
            switch (doc_comment_kind(text_of(node, source_))) {
                case DocComment::Outer:
                    if (parent.info->refuses_doc_comments) return false;
                    parent.pending_outer = true;
                    parent.started = true;
                    return true;
                case DocComment::Inner: return may_hold_inner && !parent.started && !parent.pending_outer;
                case DocComment::None: return true;
            }
        }
        if (info.kind == Kind::Closer || (info.angle_close && parent.kind == Kind::TypeParameters)) {
            return !parent.pending_outer && !parent.macro_needs_semicolon;
        }
        if (!ts_node_is_named(node)) return true;

        if (info.kind == Kind::InnerAttributeItem) {
            return !(item_list || block) || (!parent.started && !parent.pending_outer);
        }
        if (parent.macro_needs_semicolon) {
            parent.macro_needs_semicolon = false;
            return info.kind == Kind::EmptyStatement;
        }
        if (parent.macro_must_be_last) return false;
        if (info.kind == Kind::Label || info.kind == Kind::Shebang) return true;

        const bool after_outer = parent.pending_outer;
        parent.pending_outer = info.kind == Kind::AttributeItem;
        parent.started = true;
        if (item_list) {
            switch (info.kind) {
                case Kind::LetDeclaration:
                case Kind::EmptyStatement: return false;
                case Kind::ExpressionStatement: return is_item_macro_statement(node);
                case Kind::MacroInvocation:
                    parent.macro_needs_semicolon = macro_delimiter(node) != '{';
                    return true;
                default: return true;
            }
        }
        if (block) {
            if (after_outer && info.kind == Kind::EmptyStatement) return false;
            if (info.kind == Kind::MacroInvocation) parent.macro_must_be_last = macro_delimiter(node) != '{';
            return true;
        }
        if (parent.kind == Kind::Parameters && info.kind != Kind::AttributeItem) {
            frame.index = parent.parameters++;
            return info.kind != Kind::SelfParameter || frame.index == 0;
        }
        return true;
    }

    bool is_block_like(TSNode node) const {
        const Kind kind = grammar_.info(node).kind;
        return kind == Kind::Block || kind == Kind::BlockLike ||
               (kind == Kind::MacroInvocation && macro_delimiter(node) == '{');
    }

    // An expression that begins a statement and begins with a block-like expression: the compiler
    // ends the statement at the closing brace, so what follows must begin an expression of its own.
    bool statement_start_ok(TSNode node) const {
        while (true) {
            const SymbolInfo& info = grammar_.info(node);
            TSNode left;
            bool next_may_start = false;
            switch (info.kind) {
                case Kind::Binary: {
                    left = ts_node_child_by_field_id(node, grammar_.left);
                    const TSNode op = ts_node_child_by_field_id(node, grammar_.operator_field);
                    next_may_start = !ts_node_is_null(op) && grammar_.info(op).starts_expression;
                    break;
                }
                case Kind::Cast: left = ts_node_child_by_field_id(node, grammar_.value); break;
                case Kind::Assignment:
                case Kind::CompoundAssignment: left = ts_node_child_by_field_id(node, grammar_.left); break;
                default: return true;
            }
            if (ts_node_is_null(left)) return true;
            if (is_block_like(left)) return next_may_start;
            node = left;
        }
    }

    bool is_comparison(TSNode node) const {
        if (grammar_.info(node).kind != Kind::Binary) return false;
        const TSNode op = ts_node_child_by_field_id(node, grammar_.operator_field);
        return !ts_node_is_null(op) && grammar_.info(op).comparison;
    }

    // A cast whose type ends in a path segment, which would take a following "<" as the start of
    // generic arguments.
    bool ends_in_open_cast(TSNode node) const {
        while (grammar_.info(node).kind == Kind::Binary) {
            node = ts_node_child_by_field_id(node, grammar_.right);
            if (ts_node_is_null(node)) return false;
        }
        if (grammar_.info(node).kind != Kind::Cast) return false;
        TSNode type = ts_node_child_by_field_id(node, grammar_.type);
        while (!ts_node_is_null(type) && grammar_.info(type).pointer_type) {
            type = ts_node_child_by_field_id(type, grammar_.type);
        }
        return !ts_node_is_null(type) && grammar_.info(type).path_type;
    }

    bool binary_rules(TSNode node) const {
        const TSNode op = ts_node_child_by_field_id(node, grammar_.operator_field);
        if (ts_node_is_null(op)) return true;
        const SymbolInfo& op_info = grammar_.info(op);
        if (!op_info.comparison && !op_info.opens_generics) return true;
        const TSNode left = ts_node_child_by_field_id(node, grammar_.left);
        const TSNode right = ts_node_child_by_field_id(node, grammar_.right);
        if (op_info.comparison && ((!ts_node_is_null(left) && is_comparison(left)) ||
                                   (!ts_node_is_null(right) && is_comparison(right)))) {
            return false;
        }
        return !op_info.opens_generics || ts_node_is_null(left) || !ends_in_open_cast(left);
    }

    // A range cannot be the start of another: `a..b..c`, `..a..b`. The grammar also reads the
    // valid `a.. ..b` as a range starting with `a..`, which has no end of its own.
    bool range_rules(TSNode node) const {
        if (ts_node_child_count(node) == 0) return true;
        const TSNode first = ts_node_child(node, 0);
        if (grammar_.info(first).kind != Kind::Range) return true;
        const std::uint32_t count = ts_node_child_count(first);
        return count == 0 || !ts_node_is_named(ts_node_child(first, count - 1));
    }

    // The grammar reads `..=a..b` as `..` assigned `a..b`.
    bool assignment_rules(TSNode node) const {
        const TSNode left = ts_node_child_by_field_id(node, grammar_.left);
        const TSNode right = ts_node_child_by_field_id(node, grammar_.right);
        if (ts_node_is_null(left) || ts_node_is_null(right)) return true;
        if (grammar_.info(left).kind != Kind::Range || ts_node_named_child_count(left) != 0) return true;
        const std::uint32_t end = ts_node_end_byte(left);
        const bool inclusive_range = end < source_.size() && source_[end] == '=';
        return !inclusive_range || grammar_.info(right).kind != Kind::Range;
    }

    bool is_lazy_or(TSNode node) const {
        if (grammar_.info(node).kind != Kind::Binary) return false;
        const TSNode op = ts_node_child_by_field_id(node, grammar_.operator_field);
        return !ts_node_is_null(op) && grammar_.info(op).lazy_or;
    }

    // A `let` condition stands alone or in a chain joined by `&&`: an unparenthesized `||` in
    // the chain or in the scrutinee of one of its `let`s is refused.
    bool let_chain_rules(TSNode chain) const {
        const std::uint32_t count = ts_node_named_child_count(chain);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (is_lazy_or(ts_node_named_child(chain, i))) return false;
        }
        return true;
    }

    bool let_condition_rules(TSNode condition) const {
        const TSNode value = ts_node_child_by_field_id(condition, grammar_.value);
        return ts_node_is_null(value) || !is_lazy_or(value);
    }

    // In `let PATTERN = VALUE else { ... }` the value must not end with "}", which would read as
    // the end of a block before the `else`.
    bool let_else_rules(TSNode declaration) const {
        if (ts_node_is_null(ts_node_child_by_field_id(declaration, grammar_.alternative))) return true;
        const TSNode value = ts_node_child_by_field_id(declaration, grammar_.value);
        if (ts_node_is_null(value)) return true;
        const std::string_view text = text_of(value, source_);
        return text.empty() || text.back() != '}';
    }

    // The `..` of a struct pattern comes last, with no comma after it.
    bool struct_pattern_rules(TSNode pattern) const {
        const std::uint32_t count = ts_node_child_count(pattern);
        bool rest = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            const TSNode child = ts_node_child(pattern, i);
            if (ts_node_is_extra(child)) continue;
            const SymbolInfo& info = grammar_.info(child);
            if (rest) return info.kind == Kind::Closer;
            rest = info.kind == Kind::RestPattern;
        }
        return true;
    }

    // A tuple index is digits alone: `t.0u8` is refused.
    bool tuple_index_rules(TSNode access) const {
        // Most accesses name a field or index with brackets: only a "." and a digit are looked at.
        const std::string_view text = text_of(access, source_);
        const std::size_t dot = text.rfind('.');
        if (dot == std::string_view::npos || dot + 1 >= text.size() ||
            !std::isdigit(static_cast<unsigned char>(text[dot + 1]))) {
            return true;
        }
        const TSNode field = ts_node_child_by_field_id(access, grammar_.field);
        if (ts_node_is_null(field) || grammar_.info(field).kind != Kind::IntegerLiteral) return true;
        for (const char c : text_of(field, source_)) {
            if (std::isalpha(static_cast<unsigned char>(c))) return false;
        }
        return true;
    }

    bool name_rules(TSNode node) const {
        const std::string_view name = text_of(node, source_);
        if (is_invalid_raw_identifier(name)) return false;
        const Frame* parent = ancestor(1);
        const Kind parent_kind = parent ? parent->kind : Kind::Other;
        if (parent_kind == Kind::Lifetime) return name == "static" || !is_keyword(name);
        if (parent_kind == Kind::Label) return !is_keyword(name);
        if (parent_kind == Kind::ScopedPath && name == "_") return false;
        // `extern crate self as name;` and `#[unsafe(no_mangle)]` name keywords on purpose.
        if (parent_kind == Kind::ExternCrate && name == "self") return true;
        if (parent_kind == Kind::Attribute && name == "unsafe") return true;
        return !is_keyword(name);
    }

    bool node_rules(TSNode node, const SymbolInfo& info) const {
        const Frame* parent = ancestor(1);
        const Kind parent_kind = parent ? parent->kind : Kind::Other;
        switch (info.kind) {
            case Kind::TextLiteral:
            case Kind::IntegerLiteral: return lexer_rules(node, info);
            case Kind::Name: return name_rules(node);
            case Kind::SelfKeyword: return parent_kind != Kind::Parameter || parent->index == 0;
            case Kind::Range: return range_rules(node);
            case Kind::Postfix: {
                if (!tuple_index_rules(node)) return false;
                if (ts_node_child_count(node) == 0) return true;
                return grammar_.info(ts_node_child(node, 0)).kind != Kind::Cast;
            }
            case Kind::LetChain: return let_chain_rules(node);
            case Kind::LetCondition: return let_condition_rules(node);
            case Kind::LetDeclaration: return let_else_rules(node);
            case Kind::StructPattern: return struct_pattern_rules(node);
            case Kind::Binary:
            case Kind::Cast:
            case Kind::Assignment:
            case Kind::CompoundAssignment: {
                const Frame* grandparent = ancestor(2);
                const bool starts_statement =
                    parent_kind == Kind::Block ||
                    (parent_kind == Kind::ExpressionStatement && grandparent && grandparent->kind == Kind::Block);
                if (starts_statement && !statement_start_ok(node)) return false;
                if (info.kind == Kind::Binary) return binary_rules(node);
                if (info.kind == Kind::Assignment) return assignment_rules(node);
                return true;
            }
            default: return true;
        }
    }

    std::string_view source_;
    const Grammar& grammar_;
    std::vector<Frame> stack_;
    bool descend_ = true;
};

// Same-length spellings of valid Rust that the grammar refuses. Nodes keep their offsets, so their
// text is read from the source itself, where literals are judged.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_spaces(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
}

// The "_" of a Unicode escape ("\u{1_F600}"), which the grammar refuses, reads as "0".
void respell_unicode_escapes(std::string_view source, std::optional<std::string>& copy) {
    constexpr std::string_view kOpen = "\\u{";
    for (std::size_t at = source.find(kOpen); at != std::string_view::npos; at = source.find(kOpen, at + 1)) {
        std::size_t end = at + kOpen.size();
        bool underscore = false;
        while (end < source.size() && (std::isxdigit(static_cast<unsigned char>(source[end])) || source[end] == '_')) {
            underscore = underscore || source[end] == '_';
            ++end;
        }
        if (!underscore || end >= source.size() || source[end] != '}') continue;
        if (!copy) copy.emplace(source);
        for (std::size_t i = at + kOpen.size(); i < end; ++i) {
            if ((*copy)[i] == '_') (*copy)[i] = '0';
        }
    }
}

// `unsafe extern "C" {`, the extern block that the 2024 edition asks for and the grammar does not
// know, reads as a plain extern block.
void respell_unsafe_extern_blocks(std::string_view source, std::optional<std::string>& copy) {
    constexpr std::string_view kUnsafe = "unsafe";
    constexpr std::string_view kExtern = "extern";
    for (std::size_t at = source.find(kUnsafe); at != std::string_view::npos; at = source.find(kUnsafe, at + 1)) {
        if (at > 0 && (is_name_char(source[at - 1]) || source[at - 1] == '#')) continue;
        std::size_t next = at + kUnsafe.size();
        if (next >= source.size() || !is_space(source[next])) continue;
        next = skip_spaces(source, next);
        if (source.substr(next, kExtern.size()) != kExtern) continue;
        next += kExtern.size();
        if (next >= source.size() || (!is_space(source[next]) && source[next] != '"' && source[next] != '{')) continue;
        next = skip_spaces(source, next);
        if (next < source.size() && source[next] == '"') {
            const std::size_t close = source.find('"', next + 1);
            if (close == std::string_view::npos) continue;
            const std::string_view abi = source.substr(next + 1, close - next - 1);
            if (abi.find_first_of("\\\n") != std::string_view::npos) continue;
            next = skip_spaces(source, close + 1);
        }
        if (next >= source.size() || source[next] != '{') continue;
        if (!copy) copy.emplace(source);
        copy->replace(at, kUnsafe.size(), kUnsafe.size(), ' ');
    }
}

std::optional<std::string> text_for_grammar(std::string_view source) {
    std::optional<std::string> copy;
    respell_unicode_escapes(source, copy);
    respell_unsafe_extern_blocks(source, copy);
    return copy;
}

struct ParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};

}  // namespace

void RustTreeDeleter::operator()(TSTree* tree) const { ts_tree_delete(tree); }

RustTree parse_rust_source(std::string_view source) {
    if (source.size() > std::numeric_limits<std::uint32_t>::max() || !is_valid_utf8(source)) return nullptr;
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), tree_sitter_rust())) return nullptr;
    const std::optional<std::string> grammar_text = text_for_grammar(source);
    const std::string_view parsed = grammar_text ? std::string_view(*grammar_text) : source;
    RustTree tree(ts_parser_parse_string(parser.get(), nullptr, parsed.data(),
                                         static_cast<std::uint32_t>(parsed.size())));
    if (!tree) return nullptr;
    const TSNode root = ts_tree_root_node(tree.get());
    if (ts_node_has_error(root) || !RuleWalk(source).run(root)) return nullptr;
    return tree;
}

}  // namespace brambleknot::core
