// Task source paths: how configured and requested paths are resolved, compared and shown,
// and the body of the `source` answer.
#pragma once

#include <filesystem>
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

// Reads a whole file as UTF-8 text; the error text is the system's or the reader's description.
Result<std::string> read_utf8_file(const std::string& path);

// Splits at line feeds ("\r\n" ends a line too); a final line ending makes no empty last line.
std::vector<std::string_view> split_source_lines(std::string_view text);

// An absolute path, canonical when the file system can resolve it. Never fails.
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
