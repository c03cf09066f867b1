// tests/child.h - runs a function in a forked child process with its standard
// output and error captured, for tests of exit statuses, exact output and crashes;
// and writes the /proc files that set up a child's own namespaces and limits.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

struct ChildResult {
    bool exited;     // ended through _exit with `status`
    int status;      // exit status, when `exited`
    int signal;      // terminating signal, when not `exited`
    std::string out;
    std::string err;
};

inline std::string ReadWhole(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    std::fclose(file);
    return text;
}

// Runs `body` in a child whose stdout goes to `stdout_path` (captured when null)
// and whose stderr is captured; the child exits with the status `body` returns.
inline ChildResult RunInChild(const std::function<int()>& body, const char* stdout_path = nullptr) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out_fd = stdout_path ? open(stdout_path, O_WRONLY) : fileno(out);
        dup2(out_fd, 1);
        dup2(fileno(err), 2);
        _exit(body());
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    ChildResult result{WIFEXITED(wait_status), WEXITSTATUS(wait_status),
                       WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0, ReadWhole(out),
                       ReadWhole(err)};
    return result;
}

// Writes `text` to the /proc file `path` (a namespace's id map, a limit);
// false when the kernel refuses it.
inline bool WriteProcFile(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return file.good();
}
