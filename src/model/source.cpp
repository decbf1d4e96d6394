/*
 * Resolves, reads and compares task source paths. Relative paths are joined lexically to the
 * project root; normalized_source_path then anchors them at the current directory and
 * canonicalises them when the file system can, and source_paths_match compares the resulting
 * component lists. TaskSource reads the configured file once per object, splits it into lines and
 * lazily builds a per-line table of the nearest "fn " line, so function lookups after the first
 * are constant time. source_response and infer_source_path serve the DAP source request and the
 * default path.
 */
#include "model/source.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/bundle.hpp"
#include "core/file.hpp"

namespace brambleknot::model {
namespace fs = std::filesystem;

namespace {

// The test is purely textual: only a leading '/' makes a path absolute.
bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The components that decide whether two normalised paths are equal: empty components
// (repeated or trailing separators) and "." do not count.
std::vector<std::string> significant_components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
        const std::string& text = part.native();
        // For "/a//b/./" this keeps "/", "a" and "b", so "/a/b" and "/a//b/" compare equal.
        if (text.empty() || text == ".") continue;
        parts.push_back(text);
    }
    return parts;
}

}  // namespace

std::string join_project_path(std::string_view project_root, std::string_view path) {
    std::string joined(project_root);
    if (joined.empty()) return std::string(path);
    if (joined.back() != '/') joined += '/';
    joined += path;
    return joined;
}

std::string source_file_path(std::string_view project_root, std::string_view source_path) {
    if (is_absolute_path(source_path)) return std::string(source_path);
    return join_project_path(project_root, source_path);
}

std::vector<std::string_view> split_source_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Empty text gives no lines and "a\n" gives only "a"; a final line without a line feed keeps
    // any trailing '\r'.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t line_end = end;
        // The bound stops an empty line from shrinking; only a '\r' right before '\n' is dropped.
        if (line_end > start && text[line_end - 1] == '\r') --line_end;
        lines.push_back(text.substr(start, line_end - start));
        start = end + 1;
    }
    return lines;
}

TaskSource::TaskSource(const AdapterState& state)
    : file_(source_file_path(state.project_root, state.source_path)) {}

void TaskSource::load() {
    if (loaded_) return;
    // Marked loaded before reading, so a failed read is not retried and the object stays
    // unreadable with empty text and lines.
    loaded_ = true;
    Result<std::string> text = read_utf8_file(file_);
    if (!text) return;
    readable_ = true;
    text_ = std::move(*text);
    // lines_ holds views into text_, so text_ must not change after this; a copied object would
    // hold views into the original's buffer.
    lines_ = split_source_lines(text_);
}

bool TaskSource::readable() {
    load();
    return readable_;
}

std::string_view TaskSource::text() {
    load();
    return text_;
}

std::span<const std::string_view> TaskSource::lines() {
    load();
    return lines_;
}

std::optional<std::size_t> TaskSource::function_line_at_or_above(std::size_t index) {
    load();
    // A file with no lines never builds the table, and every lookup on it returns none.
    if (function_lines_.empty() && !lines_.empty()) {
        // The size bound of source files keeps every line index within 32 bits.
        function_lines_.resize(lines_.size());
        std::uint32_t nearest = kNoFunction;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            // With "fn a" at index 2 and no earlier function line, indices 0 and 1 get kNoFunction
            // and index 2 onward get 2 until the next function line.
            if (core::parse_rust_function_name(lines_[i])) nearest = static_cast<std::uint32_t>(i);
            function_lines_[i] = nearest;
        }
    }
    if (index >= function_lines_.size() || function_lines_[index] == kNoFunction) return std::nullopt;
    return function_lines_[index];
}

std::optional<std::string> TaskSource::function_name_at_line(std::int64_t line) {
    // lines() performs the load, so lines_ is valid below.
    if (line < 0 || lines().empty()) return std::nullopt;
    const auto last = static_cast<std::uint64_t>(lines_.size() - 1);
    const std::uint64_t start = std::min(line == 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(line - 1), last);
    const std::optional<std::size_t> found = function_line_at_or_above(static_cast<std::size_t>(start));
    if (!found) return std::nullopt;
    // The name is parsed again from the found line; the table stores only indices.
    return core::parse_rust_function_name(lines_[*found]);
}

fs::path normalized_source_path(std::string_view project_root, std::string_view path) {
    std::string joined = source_file_path(project_root, path);
    if (!is_absolute_path(joined)) {
        std::error_code error;
        const fs::path current = fs::current_path(error);
        // If the current directory cannot be read, "." is used and the path stays relative.
        joined = join_project_path(error ? std::string(".") : current.native(), joined);
    }
    // Such a path is returned as joined, without asking the file system.
    if (path_names_no_file(joined)) return fs::path(joined);
    std::error_code error;
    fs::path canonical = fs::canonical(joined, error);
    // A missing file cannot be canonicalised, so it stays as joined and two spellings of it match
    // only by their components.
    if (error) return fs::path(joined);
    return canonical;
}

bool source_paths_match(std::string_view project_root, std::string_view configured_path,
                        std::string_view other_path) {
    // Empty and "." components are ignored but ".." is kept, so for unresolved paths "a/../b" and
    // "b" differ.
    return significant_components(normalized_source_path(project_root, configured_path)) ==
           significant_components(normalized_source_path(project_root, other_path));
}

std::string stack_source_path(const AdapterState& state) {
    return lossy_utf8(normalized_source_path(state.project_root, state.source_path).native());
}

std::string source_name(std::string_view path) {
    std::string_view last;
    std::size_t start = 0;
    // The bound includes the end, so a trailing empty part is visited and skipped: "src/main.rs/"
    // gives "main.rs".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    // "/" and "../.." have no plain-name component and come back whole.
    if (last.empty() || last == "..") return std::string(path);
    return std::string(last);
}

Result<Json> source_response(const AdapterState& state, const Json& request) {
    std::optional<std::string> requested;
    if (const Json* arguments = member(request, "arguments")) {
        if (const Json* source = member(*arguments, "source")) requested = string_member(*source, "path");
    }
    // A requested relative path is joined to the project root just as the configured one is.
    const std::string& path = requested ? *requested : state.source_path;
    Result<std::string> text = read_utf8_file(source_file_path(state.project_root, path));
    if (!text) return std::unexpected(std::move(text.error()));
    Json body = Json::object();
    body["content"] = std::move(*text);
    // The MIME type is fixed whatever file is read.
    body["mimeType"] = "text/x-rustsrc";
    return body;
}

std::string infer_source_path(std::string_view project) {
    // Candidates are tried in order, so build.rs wins over main.rs and lib.rs; a file system error
    // counts as absent.
    if (path_names_no_file(project)) return "src/main.rs";
    for (const std::string_view candidate : {"src/build.rs", "src/main.rs", "src/lib.rs"}) {
        std::error_code error;
        if (fs::is_regular_file(join_project_path(project, candidate), error)) return std::string(candidate);
    }
    return "src/main.rs";
}

}  // namespace brambleknot::model
