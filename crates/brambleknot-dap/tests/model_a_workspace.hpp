// Test support: a fresh temporary folder per test, and a scoped change of the current directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brambleknot::dap::testing {

namespace fs = std::filesystem;

// Creates a uniquely named folder under the system temp directory and deletes it, with everything
// inside, when destroyed; copying is disabled so only one object removes the folder.
class TempWorkspace {
public:
    TempWorkspace() {
        std::string pattern = (fs::temp_directory_path() / "brambleknot-modela-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // string.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // canonical resolves any symbolic links in the temp path, so root holds the folder's
        // resolved form.
        root_ = fs::canonical(pattern);
    }
    ~TempWorkspace() {
        std::error_code ignored;
        // Removal errors are swallowed so the destructor never throws.
        fs::remove_all(root_, ignored);
    }
    TempWorkspace(const TempWorkspace&) = delete;
    TempWorkspace& operator=(const TempWorkspace&) = delete;

    const fs::path& root() const { return root_; }
    // Under the operator / of std::filesystem, an absolute argument replaces root instead of being
    // appended.
    fs::path path(std::string_view relative) const { return root_ / relative; }

    // Writes a file (creating its folders) and returns its path.
    fs::path write(std::string_view relative, std::string_view content) const {
        const fs::path file = path(relative);
        fs::create_directories(file.parent_path());
        // trunc drops any earlier content; binary keeps the bytes free of newline translation.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // The check covers both a failed open and a failed write.
        if (!out) throw std::runtime_error("cannot write " + file.string());
        return file;
    }

    fs::path make_directory(std::string_view relative) const {
        const fs::path folder = path(relative);
        fs::create_directories(folder);
        return folder;
    }

private:
    fs::path root_;
};

// Changes the current directory for one scope and restores it afterwards.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const fs::path& folder) : saved_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~ScopedCurrentDirectory() {
        std::error_code ignored;
        // If the saved folder is gone, the error is ignored and the directory stays changed.
        fs::current_path(saved_, ignored);
    }
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

private:
    fs::path saved_;
};

}  // namespace brambleknot::dap::testing
