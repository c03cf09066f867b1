// quor-watch [-r] DIR: prints each change in DIR as it happens, one line per event:
//
//   HH:MM:SS.mmm KIND SUBJECT NAME [-> NEW_NAME]
//
// KIND is created, modified, deleted, metadata, renamed (a move inside DIR,
// both names), moved-out or moved-in (the other side is outside DIR), or
// overflow (the kernel dropped changes: rescan DIR). SUBJECT is file, dir or
// self. Bytes of a name that are not printable ASCII are written as \xHH, so one
// event is always one line. Ctrl-C or SIGTERM ends it with status 0.
//
// With -r the whole tree below DIR is watched and each name is the entry's path
// relative to DIR; the tree's root deleted or moved ends the tool (status 0)
// after its "deleted self" or "renamed self" line.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "quor/platform.h"

namespace {

using quor::WatchEventType;

constexpr quor::WatchType WATCHED_KINDS = quor::WatchType::Create | quor::WatchType::Delete |
                                          quor::WatchType::Modify | quor::WatchType::Moved |
                                          quor::WatchType::Metadata;

bool Has(WatchEventType type, WatchEventType bit) { return (type & bit) == bit; }

const char* KindName(const quor::WatchEvent& ev) {
    if (Has(ev.type, WatchEventType::Overflow)) return "overflow";
    if (Has(ev.type, WatchEventType::Moved)) {
        if (ev.names[0].empty()) return "moved-in";
        return ev.names[1].empty() ? "moved-out" : "renamed";
    }
    if (Has(ev.type, WatchEventType::Created)) return "created";
    if (Has(ev.type, WatchEventType::Modified)) return "modified";
    if (Has(ev.type, WatchEventType::Deleted)) return "deleted";
    if (Has(ev.type, WatchEventType::Metadata)) return "metadata";
    if (Has(ev.type, WatchEventType::Accessed)) return "accessed";
    return "changed";
}

const char* SubjectName(WatchEventType type) {
    if (Has(type, WatchEventType::Self)) return "self";
    return Has(type, WatchEventType::Dir) ? "dir" : "file";
}

void PrintName(std::span<const quor::u8> name) {
    for (quor::u8 byte : name) {
        if (byte >= 0x21 && byte < 0x7F && byte != '\\') {
            std::putchar(byte);
        } else {
            std::printf("\\x%02x", byte);
        }
    }
}

void PrintTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local = {};
    localtime_r(&seconds, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::printf("%s.%03lld", clock, static_cast<long long>(millis));
}

void PrintEvent(const quor::WatchEvent& ev) {
    PrintTime();
    const char* kind = KindName(ev);
    std::printf(" %s", kind);
    if (!Has(ev.type, WatchEventType::Overflow)) {
        std::printf(" %s ", SubjectName(ev.type));
        PrintName(ev.names[0].empty() ? ev.names[1] : ev.names[0]);
        if (!ev.names[0].empty() && !ev.names[1].empty()) {
            std::fputs(" -> ", stdout);
            PrintName(ev.names[1]);
        }
    }
    std::putchar('\n');
}

// Why `dir` cannot be watched, or null when it can.
const char* RefusalReason(const char* dir) {
    struct stat st = {};
    if (stat(dir, &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (access(dir, R_OK | X_OK) != 0) return std::strerror(errno);
    return nullptr;
}

constexpr useconds_t SETTLE_MICROSECONDS = 2000;

volatile sig_atomic_t g_stop = 0;

void RequestStop(int) { g_stop = 1; }

// SIGINT and SIGTERM stay blocked except inside ppoll, so a signal can only
// arrive while waiting and always ends the wait.
sigset_t InstallStopSignals() {
    struct sigaction action = {};
    action.sa_handler = RequestStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    return wait_mask;
}

int Watch(const char* dir) {
    const sigset_t wait_mask = InstallStopSignals();
    quor::Watcher watcher = quor::WatchDirectory(dir, WATCHED_KINDS, true);
    if (watcher.dir_handle < 0) {
        std::fprintf(stderr, "quor-watch: cannot watch %s: %s\n", dir, std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "quor-watch: watching %s\n", dir);
    pollfd ready = {watcher.handle, POLLIN, 0};
    while (!g_stop) {
        if (ppoll(&ready, 1, nullptr, &wait_mask) <= 0) continue;
        // The two halves of a rename are queued one after the other; reading at
        // the first wake-up could split them over two batches, which cannot be
        // paired. A moment's pause lets an operation's records arrive together.
        usleep(SETTLE_MICROSECONDS);
        for (const quor::WatchEvent& ev : quor::ViewChanges(&watcher)) PrintEvent(ev);
        std::fflush(stdout);
    }
    return 0;
}

// The tree below `dir`, printed with the same lines, paths in place of names.
int WatchTree(const char* dir) {
    const sigset_t wait_mask = InstallStopSignals();
    quor::TreeWatcher tree = quor::WatchTree(dir, WATCHED_KINDS, true);
    std::fprintf(stderr, "quor-watch: watching %s\n", dir);
    pollfd ready = {tree.handle, POLLIN, 0};
    for (bool ended = false; !g_stop && !ended;) {
        if (ppoll(&ready, 1, nullptr, &wait_mask) <= 0) continue;
        usleep(SETTLE_MICROSECONDS);  // as in Watch: lets both halves of a rename arrive
        for (const quor::TreeWatchEvent& ev : quor::ViewTreeChanges(&tree)) {
            PrintEvent(quor::WatchEvent{ev.type, {ev.paths[0], ev.paths[1]}});
            ended = ended || Has(ev.type, WatchEventType::Self);
        }
        std::fflush(stdout);
    }
    quor::CloseTree(&tree);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tree = argc == 3 && std::strcmp(argv[1], "-r") == 0;
    if ((argc != 2 && !tree) || argv[argc - 1][0] == '\0') {
        std::fputs("usage: quor-watch [-r] DIR\n", stderr);
        return 2;
    }
    const char* dir = argv[argc - 1];
    if (const char* reason = RefusalReason(dir)) {
        std::fprintf(stderr, "quor-watch: cannot watch %s: %s\n", dir, reason);
        return 1;
    }
    try {
        if (tree) return WatchTree(dir);
        return Watch(dir);
    } catch (const quor::Failure& failure) {
        std::fprintf(stderr, "quor-watch: %.*s\n", static_cast<int>(failure.msg.size()), failure.msg.data());
        return 1;
    }
}
