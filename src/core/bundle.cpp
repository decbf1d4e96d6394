/*
 * Finds the task and main functions at the top level of a Rust source and turns each into a probe
 * with a stable id. The tree-sitter parse decides which function items carry a brambleknot::task
 * or brambleknot::main attribute, and which task definition each one names. A separate pass over
 * the raw lines, the "fn " line rule, gives each probe its line range. The two meet only through
 * the function name, so a function the line rule cannot name yields no probe.
 */
#include "core/bundle.hpp"

#include <array>
#include <cstring>
#include <unordered_map>

#include <tree_sitter/api.h>

#include "core/attribute_value.hpp"
#include "core/digest.hpp"
#include "core/rust_syntax.hpp"

namespace brambleknot::core {
namespace {

// The "fn " line rule as a view into the line; empty when the line yields no name.
std::string_view function_name_in_line(std::string_view line) {
    // Nothing before the first "fn " is checked: "    pub async fn run(x)" yields "run", and "fn
    // (" yields an empty view.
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

// A final line feed starts no extra line: "a\nfn b\n" gives line_count 2 and the one entry {1,
// "b"}, and an empty source gives 0 lines.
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

// ---------------------------------------------------------------------------------------------
// Attributes and function items

enum class ProbeAttribute { Task, Main };

// The two segments of an attribute path; nullopt for any other length or a segment that is not a
// plain identifier.
std::optional<std::array<std::string_view, 2>> two_segment_path(TSNode path, std::string_view source) {
    // Walks right to left, filling slot 1 then slot 0: for brambleknot::task the first pass takes
    // "task" from the name field, and the second takes "brambleknot" from the plain identifier in
    // the path field. A third segment trips found == 2, and a lone identifier leaves found at 1.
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
    // Only a main attribute strips "_main": worker_main becomes worker under main but stays
    // worker_main under task. A main function named just _main gets an empty name, which
    // TaskDefinitionId::create then refuses.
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
    // Only the first attribute with a task or main path decides; if its name is not a valid id, no
    // probe results and later attributes are not tried.
    for (TSNode attribute_item : item.attributes) {
        TSNode attribute = ts_node_named_child(attribute_item, 0);
        if (ts_node_is_null(attribute)) continue;
        const auto kind = probe_attribute_kind(attribute, item.source);
        if (!kind) continue;

        std::string name = default_task_name(*kind, item.name);
        TSNode arguments = ts_node_child_by_field_name(attribute, "arguments", 9);
        if (!ts_node_is_null(arguments)) {
            // The argument name replaces the default only when both optional layers of the result
            // hold a value.
            if (auto list = attribute_name_argument(arguments, item.source); list && *list) {
                name = std::move(**list);
            }
        }
        auto id = TaskDefinitionId::create(std::move(name));
        if (!id) return std::nullopt;
        return std::move(*id);
    }
    return std::nullopt;
}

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
    // Each field is its own part, so with Digest's length prefixes any change to a field, line
    // numbers included, changes the hashed input.
    const Digest digest = Digest::from_parts({"bundle-debug-probe:v1", source_path, function,
                                              task_definition_id.as_str(), start_text, end_text});
    return BundleDebugProbe{digest.as_str(),           std::string(source_path), std::string(function),
                            std::move(task_definition_id), start_line,               end_line};
}

std::vector<BundleDebugProbe> discover_source_debug_probes(std::string_view source_path,
                                                           std::string_view source) {
    std::vector<BundleDebugProbe> probes;
    const RustTree tree = parse_rust_source(source);
    if (!tree) return probes;
    const TSNode root = ts_tree_root_node(tree.get());
    const LineScan lines = scan_lines(source);

    // Position in the table of the first line that yields each name.
    std::unordered_map<std::string_view, std::size_t> first_line_of;
    first_line_of.reserve(lines.table.size());
    // emplace keeps a name's first entry, so a name written twice maps to its first "fn " line,
    // which may belong to another function or to a comment.
    for (std::size_t i = 0; i < lines.table.size(); ++i) first_line_of.emplace(lines.table[i].name, i);

    // item collects the attribute items seen since the last other node; it is cleared after every
    // non-extra node that is not an attribute, so attributes attach only to the item right below
    // them.
    FunctionItem item{{}, {}, source};
    TSTreeCursor cursor = ts_tree_cursor_new(root);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
        do {
            TSNode node = ts_tree_cursor_current_node(&cursor);
            // Extra nodes are skipped without clearing the pending attributes. In this do-while,
            // continue goes to the sibling step, so the cursor still advances.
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
