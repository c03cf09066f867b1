// tests/child.h - runs a function in a forked child process with its standard
// output and error captured, for tests of exit statuses, exact output and crashes;
// runs a program under many address-space limits side by side; and writes the
// /proc files that set up a child's own namespaces and limits, and enters a
// user and mount namespace of its own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// One run of a program under an address-space limit.
struct LimitedRun {
    unsigned long limit_kib;
    ChildResult result;
};

// Runs `program` once per limit in `limits_kib`, `parallel` at a time, with its
// output captured; run i starts in the directory `run_dir(i)` when given.
inline std::vector<LimitedRun> RunUnderLimits(const char* program, const std::vector<unsigned long>& limits_kib,
                                              unsigned long parallel,
                                              const std::function<std::string(unsigned long)>& run_dir = {}) {
    std::vector<LimitedRun> runs;
    for (unsigned long start = 0; start < limits_kib.size(); start += parallel) {
        struct Pending {
            unsigned long limit_kib;
            pid_t pid;
            std::FILE* out;
            std::FILE* err;
        };
        std::vector<Pending> pending;
        for (unsigned long i = start; i < std::min<unsigned long>(start + parallel, limits_kib.size()); ++i) {
            Pending p = {limits_kib[i], -1, std::tmpfile(), std::tmpfile()};
            const std::string dir = run_dir ? run_dir(i) : std::string();
            std::fflush(nullptr);
            p.pid = fork();
            if (p.pid == 0) {
                const rlimit limit = {p.limit_kib << 10, p.limit_kib << 10};
                if ((!dir.empty() && chdir(dir.c_str()) != 0) || setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
                dup2(fileno(p.out), 1);
                dup2(fileno(p.err), 2);
                execl(program, program, static_cast<char*>(nullptr));
                _exit(126);
            }
            pending.push_back(p);
        }
        for (Pending& p : pending) {
            int wait_status = 0;
            waitpid(p.pid, &wait_status, 0);
            runs.push_back({p.limit_kib,
                            {WIFEXITED(wait_status), WEXITSTATUS(wait_status),
                             WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0, ReadWhole(p.out),
                             ReadWhole(p.err)}});
        }
    }
    return runs;
}

// Writes `text` to the /proc file `path` (a namespace's id map, a limit);
// false when the kernel refuses it.
inline bool WriteProcFile(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return file.good();
}

// Makes the calling child root in user and mount namespaces of its own, with
// its mounts private to it; false when the system allows no such namespaces.
inline bool EnterOwnMountNamespace() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Files can be made only with the group mapped too.
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
           WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           WriteProcFile("/proc/self/setgroups", "deny") &&
           WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
