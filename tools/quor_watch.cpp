// quor-watch [OPTION]... DIR|FILE...: prints each change in each DIR (or to
// each FILE) as it happens, one line per event:
//
//   HH:MM:SS.mmm KIND SUBJECT NAME [-> NEW_NAME]
//
// The manual, tools/quor-watch.1, is the reference for every option, the line
// format and its escaping, and the exit statuses; `quor-watch --help` lists
// the options. In brief: -r watches the whole tree below DIR, -e chooses the
// kinds by inotifywait's names, --exclude and --include filter by path, -t and
// -1 end the watch after a time or the first event, --format prints each event
// as the caller spells it, with every name escaped as in the default line
// (bytes outside 0x21-0x7E and the backslash as \xHH).
//
// SIGINT and SIGTERM end it at once, with status 0, whatever it is doing: in
// the set-up of a large tree, in a batch, or waiting on a stalled reader.
// Output goes out in whole events (pieces of at most PIPE_BUF bytes, which a
// pipe takes whole), so an end leaves no event cut short unless it is longer
// than PIPE_BUF.
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "quor/platform.h"

namespace {

using quor::u32;
using quor::u8;
using quor::WatchEventType;

using Bytes = std::span<const u8>;

Bytes AsBytes(std::string_view text) { return {reinterpret_cast<const u8*>(text.data()), text.size()}; }

bool SameBytes(Bytes a, Bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// ---------------------------------------------------------------------------
// The command line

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

constexpr const char* USAGE = "usage: quor-watch [OPTION]... DIR|FILE...\n";

constexpr const char* HELP =
    "Prints each change in each DIR, or to each FILE, as it happens, one line per event:\n"
    "  TIME KIND SUBJECT NAME [-> NEW_NAME]\n"
    "\n"
    "  -r, --recursive         watch the whole tree below each DIR\n"
    "      --existing          with -r, print every entry below DIR first, as \"existing\"\n"
    "  -e, --event KIND[,KIND...]\n"
    "                          ask for these kinds (repeatable): create, modify, delete,\n"
    "                          move, attrib, close_write, access, move_self;\n"
    "                          all but access by default\n"
    "      --exclude REGEX     print nothing for a path relative to DIR that matches REGEX\n"
    "                          (POSIX extended), nor for one below a directory that does;\n"
    "                          with -r such a directory is not watched\n"
    "      --include REGEX     print only events whose path matches REGEX\n"
    "  -t, --timeout SECONDS   stop after SECONDS; status 2 when nothing was printed\n"
    "  -1, --one-event         stop after the first event\n"
    "      --format FMT        print each event as FMT: %T time, %e kind, %s subject,\n"
    "                          %w the watched DIR with a final /, %f the path relative\n"
    "                          to it, %t a rename's new path, %0 a NUL, %n a newline,\n"
    "                          %% a percent sign; names escaped as in the default line\n"
    "      --timefmt FMT       print %T with strftime(3)'s FMT\n"
    "      --no-newline        do not end each --format event with a newline\n"
    "  -q, --quiet             do not say \"watching\" on standard error\n"
    "  -o, --outfile FILE      append the events to FILE, not to standard output\n"
    "  -h, --help              print this help and exit\n"
    "      --version           print the version and exit\n"
    "\n"
    "Exit status: 0 on SIGINT or SIGTERM, after the first event with -1, or at the\n"
    "timeout when something was printed; 1 when a watched DIR is deleted (the last,\n"
    "when there are several), on a failed write or another error; 2 on a usage error\n"
    "or at the timeout when nothing was printed. See quor-watch(1).\n";

// Long options without a short form, by the codes getopt_long gives them.
enum LongOnly { EXISTING = 256, EXCLUDE, INCLUDE, FORMAT, TIMEFMT, NO_NEWLINE, VERSION };

constexpr option LONG_OPTIONS[] = {
    {"recursive", no_argument, nullptr, 'r'},   {"existing", no_argument, nullptr, EXISTING},
    {"event", required_argument, nullptr, 'e'}, {"exclude", required_argument, nullptr, EXCLUDE},
    {"include", required_argument, nullptr, INCLUDE}, {"timeout", required_argument, nullptr, 't'},
    {"one-event", no_argument, nullptr, '1'},   {"format", required_argument, nullptr, FORMAT},
    {"timefmt", required_argument, nullptr, TIMEFMT}, {"no-newline", no_argument, nullptr, NO_NEWLINE},
    {"quiet", no_argument, nullptr, 'q'},       {"outfile", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, VERSION},
    {nullptr, 0, nullptr, 0},
};
constexpr const char* SHORT_OPTIONS = ":re:t:1qo:h";

struct Options {
    bool tree = false;
    quor::TreeOption tree_options = quor::TreeOption::None;
    quor::WatchType kinds = quor::WatchType::None;  // None until -e: the default kinds
    std::vector<regex_t> excludes;
    std::vector<regex_t> includes;
    double timeout_seconds = 0;  // 0: none
    bool one_event = false;
    const char* format = nullptr;  // null: the default line
    const char* timefmt = nullptr;  // null: HH:MM:SS.mmm
    bool newline = true;
    bool quiet = false;
    const char* outfile = nullptr;
    std::vector<const char*> paths;
};

// What parsing the command line found: go on, or stop with a status (0 after
// --help or --version, 2 after a usage error already reported).
struct Parsed {
    bool go;
    int status;
};

Parsed UsageError(const std::string& what) {
    std::fprintf(stderr, "quor-watch: %s\n%sTry 'quor-watch --help' for more.\n", what.c_str(), USAGE);
    return {false, 2};
}

// Adds the kinds named in the comma-separated `list` to `*kinds`; the error
// message when a name is unknown or empty, empty otherwise.
std::string AddKinds(std::string_view list, quor::WatchType* kinds) {
    const std::string_view whole = list;
    while (true) {
        const std::string_view name = list.substr(0, list.find(','));
        const KindOption* option = std::find_if(std::begin(KIND_OPTIONS), std::end(KIND_OPTIONS),
                                                [&](const KindOption& o) { return o.name == name; });
        if (option == std::end(KIND_OPTIONS)) {
            if (name.empty()) return "empty kind in '" + std::string(whole) + "'";
            return "unknown kind '" + std::string(name) + "'";
        }
        *kinds = *kinds | option->type;
        if (name.size() == list.size()) return {};
        list.remove_prefix(name.size() + 1);
    }
}

// The conversions --format takes after '%'.
constexpr std::string_view FORMAT_CONVERSIONS = "Teswft0n%";

// The error message for a --format that holds an unknown conversion, empty
// when every '%' starts one of FORMAT_CONVERSIONS.
std::string FormatError(std::string_view format) {
    for (std::size_t at = format.find('%'); at != std::string_view::npos; at = format.find('%', at + 2)) {
        if (at + 1 == format.size()) return "--format ends with a lone '%'";
        if (FORMAT_CONVERSIONS.find(format[at + 1]) == std::string_view::npos) {
            return "unknown conversion '%" + std::string(1, format[at + 1]) + "' in --format";
        }
    }
    return {};
}

// Compiles `pattern` as a POSIX extended regular expression into `*regex`; the
// error message when it is not one, empty otherwise.
std::string CompileRegex(const char* pattern, std::vector<regex_t>* regexes) {
    regex_t regex;
    const int error = regcomp(&regex, pattern, REG_EXTENDED | REG_NOSUB);
    if (error != 0) {
        char reason[256];
        regerror(error, &regex, reason, sizeof reason);
        return "bad regular expression '" + std::string(pattern) + "': " + reason;
    }
    regexes->push_back(regex);
    return {};
}

// A timeout in seconds: a finite number, 0 or more.
bool ParseSeconds(const char* text, double* seconds) {
    char* end = nullptr;
    errno = 0;
    *seconds = std::strtod(text, &end);
    return end != text && *end == '\0' && errno == 0 && std::isfinite(*seconds) && *seconds >= 0;
}

// The option that getopt_long could not take (`code` is its optopt), as the
// user wrote it: a long option by its name, a short one by its letter.
std::string OptionText(const char* last_arg, int code) {
    const std::string_view typed = last_arg;
    const std::string_view name = typed.substr(0, typed.find('='));
    const bool long_option =
        name.starts_with("--") && std::any_of(std::begin(LONG_OPTIONS), std::end(LONG_OPTIONS), [&](const option& o) {
            return o.name != nullptr && name.substr(2) == o.name && o.val == code;
        });
    if (long_option || code == 0) return std::string(name);
    return std::string("-") + static_cast<char>(code);
}

Parsed ParseOptions(int argc, char** argv, Options* options) {
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1;) {
        std::string error;
        switch (c) {
            case 'r': options->tree = true; break;
            case EXISTING: options->tree_options = options->tree_options | quor::TreeOption::Existing; break;
            case 'e': error = AddKinds(optarg, &options->kinds); break;
            case EXCLUDE: error = CompileRegex(optarg, &options->excludes); break;
            case INCLUDE: error = CompileRegex(optarg, &options->includes); break;
            case 't':
                if (!ParseSeconds(optarg, &options->timeout_seconds)) {
                    error = "bad timeout '" + std::string(optarg) + "': not a number of seconds, 0 or more";
                }
                break;
            case '1': options->one_event = true; break;
            case FORMAT:
                options->format = optarg;
                error = FormatError(optarg);
                break;
            case TIMEFMT: options->timefmt = optarg; break;
            case NO_NEWLINE: options->newline = false; break;
            case 'q': options->quiet = true; break;
            case 'o': options->outfile = optarg; break;
            case 'h': std::fputs(USAGE, stdout); std::fputs(HELP, stdout); return {false, 0};
            case VERSION: std::puts("quor-watch " QUOR_WATCH_VERSION); return {false, 0};
            case ':': error = "option '" + OptionText(argv[optind - 1], optopt) + "' needs a value"; break;
            default: error = "unknown option '" + OptionText(argv[optind - 1], optopt) + "'"; break;
        }
        if (!error.empty()) return UsageError(error);
    }
    for (int i = optind; i < argc; ++i) options->paths.push_back(argv[i]);
    if (options->paths.empty()) return UsageError("no DIR or FILE to watch");
    if (!options->tree && options->tree_options != quor::TreeOption::None) return UsageError("--existing needs -r");
    if (options->kinds == quor::WatchType::None) options->kinds = DEFAULT_KINDS;
    return {true, 0};
}

// ---------------------------------------------------------------------------
// What is watched

// One DIR or FILE of the command line.
struct Target {
    const char* arg = nullptr;  // as given
    std::string watched;        // the directory watched: DIR, or the one holding FILE
    std::string prefix;         // what %w prints: DIR with a final '/', or FILE's directory part
    std::string only;           // for a FILE, its name: events of other names are not printed
    bool tree = false;          // watched with the tree watcher (-r on a DIR)
    quor::Watcher watcher = {};  // the watch of one directory
    quor::TreeWatcher tree_watcher = {};
    bool ended = false;
};

int Handle(const Target& t) { return t.tree ? t.tree_watcher.handle : t.watcher.handle; }

// Fills in what `target` watches for its argument; the reason it cannot be
// watched, or null.
const char* Describe(Target* target, bool tree) {
    struct stat st = {};
    if (stat(target->arg, &st) != 0) return std::strerror(errno);
    const std::string_view path = target->arg;
    if (S_ISDIR(st.st_mode)) {
        target->watched = path;
        target->prefix = path.ends_with('/') ? std::string(path) : std::string(path) + "/";
        target->tree = tree;
    } else {
        // A file is watched through its directory, by its name there, so that
        // it is still followed when it is replaced (as editors save) or made anew.
        const std::size_t name_at = path.rfind('/') + 1;  // 0 without a slash
        target->only = path.substr(name_at);
        target->prefix = path.substr(0, name_at);
        target->watched = name_at == 0 ? "." : name_at == 1 ? "/" : std::string(path.substr(0, name_at - 1));
    }
    return access(target->watched.c_str(), R_OK | X_OK) != 0 ? std::strerror(errno) : nullptr;
}

// ---------------------------------------------------------------------------
// Lines

// One event as printed: %e, %s, %f and %t. A line about the watched directory
// itself (moved or deleted) has `self` set and no paths.
struct Line {
    const char* kind;
    const char* subject;  // empty for an overflow
    Bytes path;
    Bytes new_path;
    bool self;
};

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

// True for the event of the watched directory itself moving: the watch goes on.
bool MovesWatchedDir(const quor::WatchEvent& ev) {
    return ev.type == WatchEventType::SelfMoved && ev.names[0].empty() && ev.names[1].empty();
}

Line LineOf(const quor::WatchEvent& ev) {
    if (quor::EndsWatch(ev) || MovesWatchedDir(ev)) {
        return {MovesWatchedDir(ev) ? "moved" : "deleted", "self", {}, {}, true};
    }
    if (Has(ev.type, WatchEventType::Overflow)) return {"overflow", "", {}, {}, false};
    const bool both = !ev.names[0].empty() && !ev.names[1].empty();
    return {KindName(ev), SubjectName(ev.type), ev.names[0].empty() ? ev.names[1] : ev.names[0],
            both ? ev.names[1] : Bytes{}, false};
}

quor::WatchEvent AsWatchEvent(const quor::WatchEvent& ev) { return ev; }
quor::WatchEvent AsWatchEvent(const quor::TreeWatchEvent& ev) { return {ev.type, {ev.paths[0], ev.paths[1]}}; }

// Every byte outside 0x21-0x7E (space, control bytes, DEL and every non-ASCII
// byte) and the backslash as \xHH, so that an event is one line and a name
// reads back exactly.
void AppendName(std::string* out, Bytes name) {
    for (u8 byte : name) {
        if (byte >= 0x21 && byte < 0x7F && byte != '\\') {
            out->push_back(static_cast<char>(byte));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out->append(escaped);
        }
    }
}

// The time now: HH:MM:SS.mmm, or as strftime's `timefmt` has it.
void AppendTime(std::string* out, const char* timefmt) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local = {};
    localtime_r(&seconds, &local);
    if (timefmt != nullptr) {
        // strftime gives 0 both for a result too long and for an empty one.
        for (std::size_t size = 256; size <= 65536; size *= 16) {
            std::string text(size, '\0');
            const std::size_t length = std::strftime(text.data(), size, timefmt, &local);
            if (length > 0 || size == 65536) {
                out->append(text.data(), length);
                return;
            }
        }
    }
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char clock[32];
    const std::size_t length = std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::snprintf(clock + length, sizeof clock - length, ".%03lld", static_cast<long long>(millis));
    out->append(clock);
}

// How lines are printed, for every target.
struct Printer {
    const char* format;
    const char* timefmt;
    bool newline;
    bool several;  // more than one target: each line names its target
};

// The default line: TIME KIND SUBJECT NAME [-> NEW_NAME], TIME KIND self DIR,
// or TIME overflow; with several targets a name is prefixed by its target's
// directory and an overflow names it.
void AppendDefaultLine(std::string* out, const Printer& p, const Line& line, const Target& t) {
    AppendTime(out, p.timefmt);
    out->push_back(' ');
    out->append(line.kind);
    if (line.self || (line.subject[0] == '\0' && p.several)) {
        out->append(line.self ? " self " : " ");
        AppendName(out, AsBytes(t.watched));
    } else if (line.subject[0] != '\0') {
        out->push_back(' ');
        out->append(line.subject);
        out->push_back(' ');
        if (p.several) AppendName(out, AsBytes(t.prefix));
        AppendName(out, line.path);
        if (!line.new_path.empty()) {
            out->append(" -> ");
            if (p.several) AppendName(out, AsBytes(t.prefix));
            AppendName(out, line.new_path);
        }
    }
    out->push_back('\n');
}

void AppendFormatted(std::string* out, const Printer& p, const Line& line, const Target& t) {
    const std::string_view format = p.format;
    for (std::size_t at = 0; at < format.size(); ++at) {
        if (format[at] != '%') {
            out->push_back(format[at]);
            continue;
        }
        switch (format[++at]) {  // FormatError has checked every conversion
            case 'T': AppendTime(out, p.timefmt); break;
            case 'e': out->append(line.kind); break;
            case 's': out->append(line.subject); break;
            case 'w': AppendName(out, AsBytes(t.prefix)); break;
            case 'f': AppendName(out, line.path); break;
            case 't': AppendName(out, line.new_path); break;
            case '0': out->push_back('\0'); break;
            case 'n': out->push_back('\n'); break;
            default: out->push_back('%'); break;
        }
    }
    if (p.newline) out->push_back('\n');
}

// ---------------------------------------------------------------------------
// Filters

struct Filter {
    const std::vector<regex_t>* excludes;
    const std::vector<regex_t>* includes;
};

bool Matches(const std::vector<regex_t>& regexes, const std::string& path) {
    return std::any_of(regexes.begin(), regexes.end(),
                       [&](const regex_t& r) { return regexec(&r, path.c_str(), 0, nullptr, 0) == 0; });
}

// True for a path relative to the watched directory that is printed: it
// matches an --include (when there is one), and neither it nor a directory it
// lies in matches an --exclude, so that nothing below an excluded directory is
// printed, as if it were not watched.
bool Passes(const Filter& f, Bytes path) {
    const std::string text(path.begin(), path.end());
    if (!f.includes->empty() && !Matches(*f.includes, text)) return false;
    if (f.excludes->empty()) return true;
    for (std::size_t end = text.find('/'); end != std::string::npos; end = text.find('/', end + 1)) {
        if (Matches(*f.excludes, text.substr(0, end))) return false;
    }
    return !Matches(*f.excludes, text);
}

// True for a line that is printed for `t`: a line without a path always is;
// one with paths (both of a rename) when one of them names t's FILE, if it is
// one, and passes the filters.
bool Printed(const Filter& f, const Line& line, const Target& t) {
    if (line.path.empty() && line.new_path.empty()) return true;
    for (Bytes path : {line.path, line.new_path}) {
        if (path.empty()) continue;
        if (!t.only.empty() && !SameBytes(path, AsBytes(t.only))) continue;
        if (Passes(f, path)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Output

int g_out = STDOUT_FILENO;

// Ends the process at once: nothing the tool holds needs more than the
// kernel's clean-up, and what is printed has gone out in whole events.
void Stop(int) { _exit(0); }

// SIGINT and SIGTERM end the process wherever it is. SIGPIPE is ignored, so
// that a closed reader shows as a write error.
void InstallStopSignals() {
    struct sigaction action = {};
    action.sa_handler = Stop;
    sigfillset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Events to print, and where each ends in `text`.
struct Output {
    std::string text;
    std::vector<std::size_t> ends;
};

using Clock = std::chrono::steady_clock;

// Milliseconds to `deadline` for poll, -1 for none (a zero time point).
int PollTimeout(Clock::time_point deadline) {
    if (deadline == Clock::time_point{}) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

enum class Written { ALL, TIMED_OUT, FAILED };

// Writes `out` to g_out in pieces of whole events of at most PIPE_BUF bytes
// together (an event longer than that in pieces of PIPE_BUF), which a pipe
// that polls writable takes whole and without blocking; waits for room until
// `deadline`. `*any` is set once a byte has gone out.
Written WriteOut(const Output& out, Clock::time_point deadline, bool* any) {
    std::size_t done = 0;
    auto next_end = out.ends.begin();
    while (done < out.text.size()) {
        pollfd room = {g_out, POLLOUT, 0};
        const int ready = poll(&room, 1, PollTimeout(deadline));
        if (ready < 0 && errno != EINTR) return Written::FAILED;
        if (ready == 0) return Written::TIMED_OUT;
        if (ready < 0) continue;
        while (next_end != out.ends.end() && *next_end <= done) ++next_end;
        std::size_t piece = std::min<std::size_t>(out.text.size() - done, PIPE_BUF);
        for (auto end = next_end; end != out.ends.end() && *end - done <= PIPE_BUF; ++end) piece = *end - done;
        const ssize_t n = write(g_out, out.text.data() + done, piece);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return Written::FAILED;
        }
        done += static_cast<std::size_t>(n);
        *any = true;
    }
    return Written::ALL;
}

// ---------------------------------------------------------------------------
// Watching

// How long the first half of a rename that ends a read waits for its second,
// which the same rename queues a moment later.
constexpr int MOVE_PARTNER_WAIT_MS = 5;
constexpr std::size_t RECORD_HEADER = sizeof(inotify_event);

// True when the last record of `records` is the first half of a rename.
bool EndsInFirstHalf(Bytes records) {
    u32 last_mask = 0;
    for (std::size_t at = 0; records.size() - at >= RECORD_HEADER;) {
        inotify_event rec;
        std::memcpy(&rec, records.data() + at, RECORD_HEADER);
        last_mask = rec.mask;
        at += RECORD_HEADER + rec.len;
        if (at > records.size()) break;
    }
    return (last_mask & IN_MOVED_FROM) != 0;
}

// The records queued on a directory's watch, read at once. When they end with
// the first half of a rename, reading goes on until its second half has
// arrived (or MOVE_PARTNER_WAIT_MS passed), so that both are parsed together
// and the rename is one event.
Bytes ReadRecords(const quor::Watcher& watcher) {
    const std::span<u8> buffer = watcher.buffer;
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = read(watcher.handle, buffer.data() + length, buffer.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) length += static_cast<std::size_t>(got);
        if (!EndsInFirstHalf(buffer.first(length)) || buffer.size() - length < RECORD_HEADER + NAME_MAX + 1) break;
        pollfd ready = {watcher.handle, POLLIN, 0};
        if (poll(&ready, 1, MOVE_PARTNER_WAIT_MS) <= 0) break;
    }
    return buffer.first(length);
}

// The lines of one batch of `t` that are printed, appended to `out`; with
// `one_line`, only the first. Returns true when the last line appended ends
// the watch.
template <typename Event>
bool AppendBatch(Output* out, const Printer& p, const Filter& f, const Target& t, std::span<Event> events,
                 bool one_line) {
    bool ended = false;
    for (const Event& event : events) {
        const quor::WatchEvent ev = AsWatchEvent(event);
        const Line line = LineOf(ev);
        if (!Printed(f, line, t)) continue;
        ended = quor::EndsWatch(ev);
        if (p.format != nullptr) {
            AppendFormatted(&out->text, p, line, t);
        } else {
            AppendDefaultLine(&out->text, p, line, t);
        }
        out->ends.push_back(out->text.size());
        if (one_line || ended) break;  // nothing can follow the end
    }
    return ended;
}

// The next batch of `t` into `out`; "deleted" or "moved" when it ends the
// watch of `t`, null otherwise.
const char* NextBatch(Target* t, Output* out, const Printer& p, const Filter& f, bool one_line) {
    if (!t->tree) {
        quor::Reset(&t->watcher.arena);
        const Bytes records = ReadRecords(t->watcher);
        const std::span<quor::WatchEvent> events = quor::ParseWatchRecords(
            &t->watcher.arena, records, t->watcher.dir_handle, t->watcher.watched_dir);
        return AppendBatch(out, p, f, *t, events, one_line) ? "deleted" : nullptr;
    }
    const bool ended = AppendBatch(out, p, f, *t, quor::ViewTreeChanges(&t->tree_watcher), one_line);
    // The root moved is followed; a tree watcher that could not follow it
    // (its parent refused a watch) has ended after the move.
    if (ended) return "deleted";
    if (one_line && !out->ends.empty()) return nullptr;  // what follows is not printed
    return t->tree_watcher.ended ? "moved" : nullptr;
}

// The tree watcher's directory filter for --exclude (`context`): a directory
// whose path relative to DIR matches one is not watched, and nothing below it
// is read.
bool ExcludesDir(void* context, std::span<const quor::u8> path) {
    return Matches(*static_cast<const std::vector<regex_t>*>(context), std::string(path.begin(), path.end()));
}

// Sets up the watch of `t`: false, with a message, when the kernel refuses it.
bool StartWatch(Target* t, quor::WatchType kinds, quor::TreeOption tree_options,
                const std::vector<regex_t>* excludes) {
    if (t->tree) {
        // What the listing at the start finds (existing entries, directories
        // that refuse a watch) is the first batch, read before any wait.
        // The filter only reads the regular expressions.
        void* const context = const_cast<std::vector<regex_t>*>(excludes);
        const quor::TreeDirFilter filter = {excludes->empty() ? nullptr : ExcludesDir, context};
        t->tree_watcher = quor::WatchTree(t->watched, kinds, false, tree_options, filter);
        return true;
    }
    t->watcher = quor::WatchDirectory(t->watched, kinds, false);
    if (t->watcher.dir_handle < 0) {
        std::fprintf(stderr, "quor-watch: cannot watch %s: %s\n", t->arg, std::strerror(errno));
        return false;
    }
    return true;
}

struct Run {
    Printer printer;
    Filter filter;
    bool one_event;
    Clock::time_point deadline;  // zero: none
    std::vector<Target>* targets;
};

// Waits for a target with records (or, for a tree, a first batch to
// announce) and returns it; null at the deadline.
Target* NextReady(const Run& run) {
    std::vector<pollfd> fds;
    std::vector<Target*> of;
    for (Target& t : *run.targets) {
        if (t.ended) continue;
        if (t.tree && t.tree_watcher.announce) return &t;
        fds.push_back({Handle(t), POLLIN, 0});
        of.push_back(&t);
    }
    for (;;) {
        const int ready = poll(fds.data(), fds.size(), PollTimeout(run.deadline));
        if (ready == 0) return nullptr;
        if (ready < 0) continue;  // EINTR: a stop or continue signal
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) return of[i];
        }
    }
}

// Prints the changes until the deadline, the first event with -1, the end of
// every watch or a failed write; returns the exit status.
int PrintChanges(const Run& run) {
    bool printed = false;
    std::size_t watching = run.targets->size();
    Output out;
    for (;;) {
        Target* const t = NextReady(run);
        if (t == nullptr) return printed ? 0 : 2;
        out.text.clear();
        out.ends.clear();
        const char* ended = NextBatch(t, &out, run.printer, run.filter, run.one_event);
        const Written written = WriteOut(out, run.deadline, &printed);
        if (written == Written::TIMED_OUT) return printed ? 0 : 2;
        if (written == Written::FAILED) {
            std::fprintf(stderr, "quor-watch: cannot write the output: %s\n", std::strerror(errno));
            return 1;
        }
        if (ended != nullptr) {
            t->ended = true;
            const bool last = --watching == 0 || run.one_event;
            std::fprintf(stderr, "quor-watch: %s was %s; %s\n", t->watched.c_str(), ended,
                         last ? "nothing is watched any more" : "the others are still watched");
            if (last) return 1;
        }
        if (run.one_event && !out.ends.empty()) return 0;
    }
}

// Why nothing can be written to standard output, or null when it can. A
// read-only descriptor would never poll writable, and the tool would wait for ever.
const char* OutputRefusal() {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0) return "standard output is closed";
    if ((flags & O_ACCMODE) == O_RDONLY) return "standard output is not open for writing";
    return nullptr;
}

// Opens /dev/null on each closed descriptor of 0-2, lowest first, so that
// nothing opened later (an inotify descriptor) takes a standard descriptor's
// number and is read or written as one. False when that fails.
bool OpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        // The lower descriptors are open, so this takes the number `fd`.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    return true;
}

// The "watching" line: every target, as given.
void SayWatching(const std::vector<Target>& targets) {
    std::string line = "quor-watch: watching";
    for (const Target& t : targets) line.append(" ").append(t.arg);
    std::fprintf(stderr, "%s\n", line.c_str());
}

int Watch(const Options& options) {
    std::vector<Target> targets(options.paths.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        Target& t = targets[i];
        t.arg = options.paths[i];
        if (const char* reason = Describe(&t, options.tree)) {
            std::fprintf(stderr, "quor-watch: cannot watch %s: %s\n", t.arg, reason);
            return 1;
        }
    }
    for (Target& t : targets) {
        if (!StartWatch(&t, options.kinds, options.tree_options, &options.excludes)) return 1;
    }
    if (!options.quiet) SayWatching(targets);
    Run run = {{options.format, options.timefmt, options.newline, targets.size() > 1},
               {&options.excludes, &options.includes},
               options.one_event,
               {},
               &targets};
    if (options.timeout_seconds > 0) {
        // Held to about 31 years, which the clock's nanoseconds hold.
        const double seconds = std::min(options.timeout_seconds, 1e9);
        run.deadline = Clock::now() + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    return PrintChanges(run);
}

// Opens -o's FILE for appending as the output; false, with a message, when it cannot be.
bool OpenOutfile(const char* path) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::fprintf(stderr, "quor-watch: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    g_out = fd;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    InstallStopSignals();
    const char* output_refusal = OutputRefusal();
    if (!OpenStandardDescriptors()) {
        std::fprintf(stderr, "quor-watch: cannot open /dev/null: %s\n", std::strerror(errno));
        return 1;
    }
    Options options;
    const Parsed parsed = ParseOptions(argc, argv, &options);
    if (!parsed.go) return parsed.status;
    if (options.outfile != nullptr) {
        if (!OpenOutfile(options.outfile)) return 1;
    } else if (output_refusal != nullptr) {
        std::fprintf(stderr, "quor-watch: cannot write the output: %s\n", output_refusal);
        return 1;
    }
    try {
        return Watch(options);
    } catch (const quor::Failure& failure) {
        std::fprintf(stderr, "quor-watch: %.*s\n", static_cast<int>(failure.msg.size()), failure.msg.data());
        return 1;
    }
}
