// Task source paths: how configured and requested paths are resolved, compared and shown,
// and the body of the `source` answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "model/virtual_model.hpp"

namespace brambleknot::model {

// Lexical join: a separator goes between unless the root ends with one; an empty root
// stands for the current directory and gives the path unchanged.
std::string join_project_path(std::string_view project_root, std::string_view path);

// The file a source path names: the path itself when absolute, else joined to the project root.
std::string source_file_path(std::string_view project_root, std::string_view source_path);

// Splits at line feeds ("\r\n" ends a line too); a final line ending makes no empty last line.
std::vector<std::string_view> split_source_lines(std::string_view text);

// The configured task source file as one request sees it: read on first use and at most once
// however many lines the request looks up, so no request reads the file twice.
class TaskSource {
public:
    explicit TaskSource(const AdapterState& state);
    TaskSource(const TaskSource&) = delete;
    TaskSource& operator=(const TaskSource&) = delete;

    // The path read: the source path, joined to the project root unless it is absolute.
    const std::string& file() const { return file_; }
    // Whether the file could be read as UTF-8 text.
    bool readable();
    // The file's text; empty when it cannot be read.
    std::string_view text();
    // The text's lines (split_source_lines); none when the file cannot be read.
    std::span<const std::string_view> lines();
    // The 0-based index of the nearest line at or above `index` from which the "fn " line rule
    // reads a name; none when no such line exists. `index` must name a line.
    std::optional<std::size_t> function_line_at_or_above(std::size_t index);
    // The name of the function around a 1-based line: line 0 looks from the first line, a line
    // past the end from the last; a negative line, or a file without lines, gives none.
    std::optional<std::string> function_name_at_line(std::int64_t line);

private:
    void load();

    std::string file_;
    bool loaded_ = false;
    bool readable_ = false;
    std::string text_;
    std::vector<std::string_view> lines_;
    // For each line, the index of the nearest function line at or above it, or kNoFunction;
    // built by one scan on the first lookup, so every lookup after it takes constant time.
    static constexpr std::uint32_t kNoFunction = UINT32_MAX;
    std::vector<std::uint32_t> function_lines_;
};

// An absolute path, canonical when the file system can resolve it (a path with a NUL byte names
// no file and stays as joined). Never fails.
std::filesystem::path normalized_source_path(std::string_view project_root, std::string_view path);

// Whether a requested path names the configured source file, both taken against the project root.
bool source_paths_match(std::string_view project_root, std::string_view configured_path,
                        std::string_view other_path);

// The normalised configured source path as text (invalid UTF-8 replaced by U+FFFD).
std::string stack_source_path(const AdapterState& state);

// The last plain-name component of a path, else the whole text.
std::string source_name(std::string_view path);

// The body of a DAP `source` answer: the requested (or configured) file's text.
Result<Json> source_response(const AdapterState& state, const Json& request);

// The default task source path, relative to the project folder.
std::string infer_source_path(std::string_view project);

}  // namespace brambleknot::model
