// quor-watch [-r [--existing]] [-e KIND[,KIND...]] DIR: prints each change in DIR as it
// happens, one line per event:
//
//   HH:MM:SS.mmm KIND SUBJECT NAME [-> NEW_NAME]
//
// KIND is created, modified, deleted, metadata, written (a file open for
// writing was closed), renamed (a move inside DIR, both names), moved-out or
// moved-in (the other side is outside DIR), accessed, or overflow (the kernel
// dropped changes: rescan DIR).
//
// -e chooses the kinds asked for, by inotifywait's names: create, modify,
// delete, move, attrib, close_write, access, move_self. The default is all of
// them but access. SUBJECT is file, dir or
// self. In a name, every byte outside 0x21-0x7E (space, control bytes, DEL and
// every non-ASCII byte) and the backslash are written as \xHH with lower-case
// hex digits, so one event is always one line and names read back exactly.
//
// Standard output must be open for writing: when it is closed or open only for
// reading, quor-watch says so on stderr and exits with status 1 before it
// watches anything.
//
// When DIR itself is moved, the line is "TIME moved self DIR" and watching goes
// on where it went, as inotifywait -m does. When DIR is deleted (or its file
// system unmounted), the last line is "TIME deleted self DIR" and quor-watch
// exits with status 1 and a message on stderr. A failed write of the output
// ends it with status 1 too. Ctrl-C or SIGTERM ends it with status 0, promptly even
// while the output is stalled.
//
// With -r the whole tree below DIR is watched and each name is the entry's path
// relative to DIR. DIR moved prints "TIME moved self DIR" and watching goes on
// (paths stay relative to it); DIR deleted ends it as above. A directory below
// DIR that refuses a watch prints "TIME unwatched dir PATH", and the rest of the
// tree is still watched. With --existing, every entry below DIR when watching
// starts is printed first, parents before children, as "TIME existing dir PATH"
// or "TIME existing file PATH"; an entry made meanwhile is printed once, as
// existing or as created.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "quor/platform.h"

namespace {

using quor::WatchEventType;

constexpr quor::WatchType DEFAULT_KINDS = quor::WatchType::Create | quor::WatchType::Delete |
                                          quor::WatchType::Modify | quor::WatchType::Moved |
                                          quor::WatchType::Metadata | quor::WatchType::CloseWrite |
                                          quor::WatchType::MoveSelf;

struct KindOption {
    std::string_view name;
    quor::WatchType type;
};

// The kinds -e takes, by the names inotifywait gives them.
constexpr KindOption KIND_OPTIONS[] = {
    {"create", quor::WatchType::Create},     {"modify", quor::WatchType::Modify},
    {"delete", quor::WatchType::Delete},     {"move", quor::WatchType::Moved},
    {"attrib", quor::WatchType::Metadata},   {"close_write", quor::WatchType::CloseWrite},
    {"access", quor::WatchType::Access},     {"move_self", quor::WatchType::MoveSelf},
};

// The kinds named in the comma-separated `list`; None when a name is unknown or empty.
quor::WatchType ParseKinds(std::string_view list) {
    quor::WatchType kinds = quor::WatchType::None;
    while (true) {
        const std::string_view name = list.substr(0, list.find(','));
        const KindOption* option = std::find_if(std::begin(KIND_OPTIONS), std::end(KIND_OPTIONS),
                                                [&](const KindOption& o) { return o.name == name; });
        if (option == std::end(KIND_OPTIONS)) return quor::WatchType::None;
        kinds = kinds | option->type;
        if (name.size() == list.size()) return kinds;
        list.remove_prefix(name.size() + 1);
    }
}

bool Has(WatchEventType type, WatchEventType bit) { return (type & bit) == bit; }

const char* KindName(const quor::WatchEvent& ev) {
    if (Has(ev.type, WatchEventType::Overflow)) return "overflow";
    if (Has(ev.type, WatchEventType::Unwatched)) return "unwatched";
    if (Has(ev.type, WatchEventType::Moved)) {
        if (ev.names[0].empty()) return "moved-in";
        return ev.names[1].empty() ? "moved-out" : "renamed";
    }
    if (Has(ev.type, WatchEventType::Created)) return "created";
    if (Has(ev.type, WatchEventType::Modified)) return "modified";
    if (Has(ev.type, WatchEventType::Deleted)) return "deleted";
    if (Has(ev.type, WatchEventType::Metadata)) return "metadata";
    if (Has(ev.type, WatchEventType::Accessed)) return "accessed";
    if (Has(ev.type, WatchEventType::Written)) return "written";
    if (Has(ev.type, WatchEventType::Existing)) return "existing";
    return "changed";
}

const char* SubjectName(WatchEventType type) {
    if (Has(type, WatchEventType::Self)) return "self";
    return Has(type, WatchEventType::Dir) ? "dir" : "file";
}

void AppendName(std::string* out, std::span<const quor::u8> name) {
    for (quor::u8 byte : name) {
        if (byte >= 0x21 && byte < 0x7F && byte != '\\') {
            out->push_back(static_cast<char>(byte));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out->append(escaped);
        }
    }
}

void AppendTime(std::string* out) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local = {};
    localtime_r(&seconds, &local);
    char clock[32];
    const std::size_t length = std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::snprintf(clock + length, sizeof clock - length, ".%03lld", static_cast<long long>(millis));
    out->append(clock);
}

void AppendEvent(std::string* out, const quor::WatchEvent& ev) {
    AppendTime(out);
    out->push_back(' ');
    out->append(KindName(ev));
    if (!Has(ev.type, WatchEventType::Overflow)) {
        out->push_back(' ');
        out->append(SubjectName(ev.type));
        out->push_back(' ');
        AppendName(out, ev.names[0].empty() ? ev.names[1] : ev.names[0]);
        if (!ev.names[0].empty() && !ev.names[1].empty()) {
            out->append(" -> ");
            AppendName(out, ev.names[1]);
        }
    }
    out->push_back('\n');
}

// True for the event of DIR itself moving: the watch goes on.
bool MovesWatchedDir(const quor::WatchEvent& ev) {
    return ev.type == WatchEventType::SelfMoved && ev.names[0].empty() && ev.names[1].empty();
}

// The line for DIR itself moved or deleted.
void AppendSelf(std::string* out, const quor::WatchEvent& ev, std::string_view dir) {
    AppendTime(out);
    out->append(MovesWatchedDir(ev) ? " moved self " : " deleted self ");
    AppendName(out, {reinterpret_cast<const quor::u8*>(dir.data()), dir.size()});
    out->push_back('\n');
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
// arrive while waiting and always ends the wait. SIGPIPE is ignored, so that a
// closed reader shows as a write error.
sigset_t InstallStopSignals() {
    struct sigaction action = {};
    action.sa_handler = RequestStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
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

enum class Written { ALL, STOPPED, FAILED };

// Writes `text` to stdout, waiting for room in ppoll so that a stop signal ends
// the wait even when the reader has stalled. Each write is at most PIPE_BUF
// bytes, which a pipe that polls writable takes without blocking.
Written WriteOut(std::string_view text, const sigset_t& wait_mask) {
    while (!text.empty()) {
        pollfd room = {STDOUT_FILENO, POLLOUT, 0};
        if (ppoll(&room, 1, nullptr, &wait_mask) < 0 && errno != EINTR) return Written::FAILED;
        if (g_stop) return Written::STOPPED;
        if ((room.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
        const ssize_t n = write(STDOUT_FILENO, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return Written::FAILED;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return Written::ALL;
}

quor::WatchEvent AsWatchEvent(const quor::WatchEvent& ev) { return ev; }
quor::WatchEvent AsWatchEvent(const quor::TreeWatchEvent& ev) {
    return {ev.type, {ev.paths[0], ev.paths[1]}};
}

// Appends the lines of one batch; returns "deleted" when the batch ends the
// watch, null otherwise.
template <typename Event>
const char* AppendBatch(std::string* out, std::span<Event> events, std::string_view dir) {
    const char* ended = nullptr;
    for (const Event& event : events) {
        const quor::WatchEvent ev = AsWatchEvent(event);
        if (quor::EndsWatch(ev)) ended = "deleted";
        if (quor::EndsWatch(ev) || MovesWatchedDir(ev)) {
            AppendSelf(out, ev, dir);
        } else {
            AppendEvent(out, ev);
        }
    }
    return ended;
}

// Prints every batch `append_batch` gives when `handle` has records (and the
// first one at once when `first_ready`), until a stop signal (status 0), the
// end of the watch or a failed write (status 1).
template <typename AppendNextBatch>
int PrintChanges(const char* dir, int handle, const sigset_t& wait_mask, bool first_ready,
                 AppendNextBatch append_batch) {
    std::fprintf(stderr, "quor-watch: watching %s\n", dir);
    std::string out;
    for (bool wait = !first_ready; !g_stop; wait = true) {
        pollfd ready = {handle, POLLIN, 0};
        if (wait && ppoll(&ready, 1, nullptr, &wait_mask) <= 0) continue;
        // The two halves of a rename are queued one after the other; reading at
        // the first wake-up could split them over two batches, which cannot be
        // paired. A moment's pause lets an operation's records arrive together.
        if (wait) usleep(SETTLE_MICROSECONDS);
        out.clear();
        const char* ended = append_batch(&out);
        const Written written = WriteOut(out, wait_mask);
        if (written == Written::STOPPED) break;
        if (written == Written::FAILED) {
            std::fprintf(stderr, "quor-watch: cannot write the output: %s\n", std::strerror(errno));
            return 1;
        }
        if (ended != nullptr) {
            std::fprintf(stderr, "quor-watch: %s was %s; nothing is watched any more\n", dir, ended);
            return 1;
        }
    }
    return 0;
}

int Watch(const char* dir, quor::WatchType kinds) {
    const sigset_t wait_mask = InstallStopSignals();
    quor::Watcher watcher = quor::WatchDirectory(dir, kinds, true);
    if (watcher.dir_handle < 0) {
        std::fprintf(stderr, "quor-watch: cannot watch %s: %s\n", dir, std::strerror(errno));
        return 1;
    }
    return PrintChanges(dir, watcher.handle, wait_mask, false, [&](std::string* out) {
        return AppendBatch(out, quor::ViewChanges(&watcher), dir);
    });
}

// The tree below `dir`, printed with the same lines, paths in place of names.
int WatchTree(const char* dir, quor::WatchType kinds, quor::TreeOption options) {
    const sigset_t wait_mask = InstallStopSignals();
    quor::TreeWatcher tree = quor::WatchTree(dir, kinds, true, options);
    // What the listing at the start found (existing entries, directories that
    // refuse a watch) is printed before waiting for a change.
    const int status = PrintChanges(dir, tree.handle, wait_mask, tree.announce, [&](std::string* out) {
        const char* ended = AppendBatch(out, quor::ViewTreeChanges(&tree), dir);
        // The root moved is followed; a tree watcher that could not follow it
        // (its parent refused a watch) has ended after the move.
        return ended != nullptr || !tree.ended ? ended : "moved";
    });
    quor::CloseTree(&tree);
    return status;
}

// Why nothing can be written to standard output, or null when it can. A read-only
// descriptor would never poll writable, and the tool would wait for ever.
const char* OutputRefusal() {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0) return "standard output is closed";
    if ((flags & O_ACCMODE) == O_RDONLY) return "standard output is not open for writing";
    return nullptr;
}

// Opens /dev/null on each closed descriptor of 0-2, lowest first, so that
// nothing opened later (the inotify descriptor) takes a standard descriptor's
// number and is read or written as one. False when that fails.
bool OpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        // The lower descriptors are open, so this takes the number `fd`.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    return true;
}
}  // namespace

// The command line: [-r [--existing]] [-e KIND[,KIND...]] DIR, the options in
// any order.
struct Options {
    bool tree = false;
    quor::TreeOption tree_options = quor::TreeOption::None;
    quor::WatchType kinds = DEFAULT_KINDS;
    const char* dir = nullptr;
};

// False when the command line is not of that form.
bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-r") {
            options->tree = true;
        } else if (arg == "--existing") {
            options->tree_options = options->tree_options | quor::TreeOption::Existing;
        } else if (arg == "-e" && i + 1 < argc) {
            options->kinds = ParseKinds(argv[++i]);
            if (options->kinds == quor::WatchType::None) return false;
        } else if (options->dir == nullptr && !arg.empty() && arg[0] != '-') {
            options->dir = argv[i];
        } else {
            return false;
        }
    }
    // --existing is an option of the tree watch only.
    return options->dir != nullptr && (options->tree || options->tree_options == quor::TreeOption::None);
}

int main(int argc, char** argv) {
    const char* output_refusal = OutputRefusal();
    if (!OpenStandardDescriptors()) {
        std::fprintf(stderr, "quor-watch: cannot open /dev/null: %s\n", std::strerror(errno));
        return 1;
    }
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fputs("usage: quor-watch [-r [--existing]] [-e KIND[,KIND...]] DIR\n"
                   "-r: watch the whole tree below DIR\n"
                   "--existing: with -r, print every entry below DIR first, as \"existing\"\n"
                   "KIND: create, modify, delete, move, attrib, close_write, access, move_self\n",
                   stderr);
        return 2;
    }
    if (output_refusal != nullptr) {
        std::fprintf(stderr, "quor-watch: cannot write the output: %s\n", output_refusal);
        return 1;
    }
    const char* dir = options.dir;
    if (const char* reason = RefusalReason(dir)) {
        std::fprintf(stderr, "quor-watch: cannot watch %s: %s\n", dir, reason);
        return 1;
    }
    try {
        return options.tree ? WatchTree(dir, options.kinds, options.tree_options) : Watch(dir, options.kinds);
    } catch (const quor::Failure& failure) {
        std::fprintf(stderr, "quor-watch: %.*s\n", static_cast<int>(failure.msg.size()), failure.msg.data());
        return 1;
    }
}
