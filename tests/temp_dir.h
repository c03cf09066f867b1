// tests/temp_dir.h - a fresh temporary directory per test, removed with its
// contents at the end of the test, and a guard that restores the working directory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

struct TempDir {
    std::filesystem::path path;

    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quor-test-XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        path = made;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Puts the process back into the directory it was in when the guard was made.
struct KeepCwd {
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    KeepCwd() = default;
    ~KeepCwd() {
        if (fchdir(fd) != 0) std::abort();
        close(fd);
    }
    KeepCwd(const KeepCwd&) = delete;
    KeepCwd& operator=(const KeepCwd&) = delete;
};
