// quor/platform.h - the executable's directory, the working directory, whole-file
// loading, a directory watcher over Linux inotify, and X11 key translation.
//
// Lifetimes: `ExecLocation` and `Cwd` return views of thread-local 512-byte
// buffers, valid until the same operation (the same instance, for
// `ExecLocation`) runs again on the same thread. `LoadFile` results live in the
// caller's arena until its next `Reset`. `ViewChanges` results, and the names in
// them, are valid until the next `ViewChanges` or `CloseWatcher` on the same
// watcher. A watcher holds its descriptor, buffer and arena until `CloseWatcher`.
//
// Threading: the path buffers are per thread; the working directory is per
// process. A watcher and its results belong to one thread at a time; only
// `StopWatcher` and `StopTree` may be called from another. The key functions
// are pure.
#pragma once

#include <atomic>
#include <span>
#include <string_view>
#include <type_traits>

#include "quor/alloc.h"
#include "quor/base.h"
#include "quor/tree_node.h"
#include "quor/util.h"

namespace quor {

// ---------------------------------------------------------------------------
// Bit-set enumerations

namespace detail {
// True for the enumerations whose members combine with `|` and `&`.
template <typename E>
inline constexpr bool IS_BIT_SET = false;
}  // namespace detail

// Bitwise OR of two members of a bit-set enumeration.
template <typename E>
    requires detail::IS_BIT_SET<E>
constexpr E operator|(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) | static_cast<U>(b));
}

// Bitwise AND of two members of a bit-set enumeration.
template <typename E>
    requires detail::IS_BIT_SET<E>
constexpr E operator&(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) & static_cast<U>(b));
}

// ---------------------------------------------------------------------------
// Process location, working directory and file loading

// Size of each path buffer; paths must be shorter to fit with their zero byte.
inline constexpr u64 PATH_BUF_SIZE = 512;
// Largest number of bytes `LoadFile` asks for in one read.
inline constexpr u64 LOAD_FILE_BUF_SIZE = MB(8);
// Longest content `LoadFile` reads from a file that reports a size of 0, as
// /proc files do; /proc/kallsyms, the longest commonly read, holds a few MiB.
inline constexpr u64 LOAD_FILE_UNSIZED_LIMIT = MB(64);

namespace detail {
// PathView's two cases as specializations. The return type is part of a
// function template's symbol, and GCC and Clang spell a std::is_same_v test in
// it differently: a program built by one could not link the ExecLocation of a
// library built by the other.
template <typename T>
struct PathViewOf {};
template <>
struct PathViewOf<char> {
    using type = std::string_view;
};
template <>
struct PathViewOf<u8> {
    using type = std::span<const u8>;
};
}  // namespace detail

// What `ExecLocation<T>` returns: text for char, a byte slice for u8.
template <typename T>
using PathView = typename detail::PathViewOf<T>::type;

// The directory holding the running executable, without a final "/"; empty when
// it cannot be found or the executable's path is longer than PATH_BUF_SIZE
// bytes (a path of exactly PATH_BUF_SIZE bytes gives its directory). Each form
// has its own thread-local buffer.
template <typename T>
    requires std::is_same_v<T, char> || std::is_same_v<T, u8>
QUOR_API PathView<T> ExecLocation();

// The absolute path of the working directory; empty when it does not fit the buffer.
QUOR_API std::string_view Cwd();

// Changes the process's working directory to `dir`; false when chdir refuses, or
// when `dir` holds a zero byte or is 512 bytes or longer (then nothing is tried).
QUOR_API bool ChDir(std::span<const u8> dir);
// The same for a path given as text: `ChDir("assets")`.
QUOR_API bool ChDir(std::string_view dir);

// The content of the regular file `file_name`, in memory from `arena`; empty,
// with nothing taken from `arena`, when it cannot be opened or is not a regular
// file (which is never opened: a device or a FIFO is only looked at). A file
// that reports a size gives that many bytes, read straight into one allocation:
// what a writer appends meanwhile is not read, and a file that delivers fewer
// (one that shrank while read, a sysfs file that reports a page) gives only the
// bytes read. One that reports a size of 0 (as
// /proc files do) is read to end of file, up to LOAD_FILE_UNSIZED_LIMIT bytes;
// longer, it is empty, never cut short. A read error gives an empty result too,
// and the arena memory taken is given back when it is still the arena's latest
// allocation. The file is opened through /proc/self/fd, so reading needs /proc
// mounted, as ExecLocation does.
QUOR_API std::span<u8> LoadFile(Arena* arena, std::string_view file_name);

// What `LoadFileOrError` read: the content, and 0 or why it could not be read.
struct FileLoad {
    std::span<u8> data;
    int error;  // an errno value; 0 for a file read whole, empty or not
};

// LoadFile that tells an empty file from a failure: `error` is 0 when the file
// was read, otherwise the errno of the failed call (ENOENT, EACCES, EIO, ...),
// EISDIR for a directory, EINVAL for another file that is not regular or a name
// holding a zero byte, ENAMETOOLONG for a name of PATH_MAX bytes or more, and
// EFBIG for a file that reports a size of 0 and holds more than
// LOAD_FILE_UNSIZED_LIMIT bytes. `data` is then empty, and the arena is as
// LoadFile leaves it.
QUOR_API FileLoad LoadFileOrError(Arena* arena, std::string_view file_name);

namespace detail {
// LoadFile's reading: the content of `fd` from its current position, within
// LoadFile's bounds, `size` the length the file reports. Closes `fd`.
QUOR_API FileLoad LoadOpenFile(Arena* arena, int fd, u64 size);
}  // namespace detail

// ---------------------------------------------------------------------------
// Directory watcher

// Kinds of change a watch asks for: inotify mask bits, combined with `|`.
enum class WatchType : i32 {
    None = 0,
    Access = 1,       // IN_ACCESS
    Modify = 2,       // IN_MODIFY
    Metadata = 4,     // IN_ATTRIB
    CloseWrite = 8,   // IN_CLOSE_WRITE: a file open for writing was closed
    Moved = 192,      // IN_MOVED_FROM | IN_MOVED_TO
    Create = 256,     // IN_CREATE
    Delete = 512,     // IN_DELETE
    MoveSelf = 2048,  // IN_MOVE_SELF: the watched directory itself was moved
};
template <>
inline constexpr bool detail::IS_BIT_SET<WatchType> = true;

// One reported change: a subject bit and a kind bit, or `Overflow` alone.
enum class WatchEventType : i32 {
    None = 0,
    // subjects
    File = 1,
    Dir = 2,
    Self = 4,  // an entry named exactly like the watched path text
    // kinds
    Created = 8,
    Modified = 16,
    Deleted = 32,
    Moved = 64,
    Metadata = 128,
    Accessed = 256,
    // The kernel's queue overflowed and changes were lost: rescan the directory.
    Overflow = 512,
    // A tree watcher could not watch this directory (its permissions refuse
    // it): nothing below it is reported.
    Unwatched = 1024,
    // A file open for writing was closed: its content is complete.
    Written = 2048,
    // A tree watcher's entry present when watching started (TreeOption::Existing).
    Existing = 4096,

    FileCreated = File | Created,
    FileModified = File | Modified,
    FileDeleted = File | Deleted,
    FileMoved = File | Moved,
    FileMetadata = File | Metadata,
    FileAccessed = File | Accessed,
    DirCreated = Dir | Created,
    DirModified = Dir | Modified,
    DirDeleted = Dir | Deleted,
    DirMoved = Dir | Moved,
    DirMetadata = Dir | Metadata,
    DirAccessed = Dir | Accessed,
    DirUnwatched = Dir | Unwatched,
    SelfCreated = Self | Created,
    SelfModified = Self | Modified,
    SelfDeleted = Self | Deleted,
    SelfMoved = Self | Moved,
    SelfMetadata = Self | Metadata,
    SelfAccessed = Self | Accessed,
    FileWritten = File | Written,
    DirWritten = Dir | Written,
    SelfWritten = Self | Written,
    FileExisting = File | Existing,
    DirExisting = Dir | Existing,
};
template <>
inline constexpr bool detail::IS_BIT_SET<WatchEventType> = true;

namespace detail {
// Keeps a stop from another thread (StopWatcher, StopTree) apart from the
// watcher's release: a stop runs only while the gate is open, and a release
// shuts it and waits for a stop in progress before it closes the descriptor,
// so that no stop reaches a descriptor number the watcher no longer owns. Its
// state is only ever touched atomically: a move carries it, and assigning a
// fresh record (closed) stores 0.
struct StopGate {
    u32 state = 0;  // GATE_OPEN while stops may run, plus the stops running

    StopGate() = default;
    StopGate(const StopGate&) = delete;
    StopGate& operator=(const StopGate&) = delete;
    StopGate(StopGate&& from) noexcept : state(std::atomic_ref<u32>(from.state).load(std::memory_order_acquire)) {}
    StopGate& operator=(StopGate&& from) noexcept {
        const u32 moved = std::atomic_ref<u32>(from.state).load(std::memory_order_acquire);
        std::atomic_ref<u32>(state).store(moved, std::memory_order_release);
        return *this;
    }
};
}  // namespace detail

// `names[0]`: the entry's name, or a move's old name; `names[1]`: a move's new
// name. Names are views into the watcher's receive buffer; absent ones are empty.
struct WatchEvent {
    WatchEventType type;
    std::span<const u8> names[2];
};

// A watch on one directory. `watched_dir` is the watcher's own copy of the
// directory text, kept behind the receive buffer in the same heap block.
struct Watcher {
    Arena arena;
    std::span<u8> buffer;
    i32 handle;
    i32 dir_handle;
    std::span<const u8> watched_dir;
    bool blocking;
    detail::StopGate stop = {};  // StopWatcher against CloseWatcher
    [[no_unique_address]] detail::NoCopy<Watcher> no_copy = {};
};

// A move half waiting for its partner within one batch; exactly one of `to` and
// `from` is an event index, the other −1.
struct Moved {
    u32 cookie;
    i64 to;
    i64 from;
};

inline constexpr u64 WATCH_ARENA_SIZE = MB(4);
inline constexpr u64 WATCH_BUFFER_SIZE = MB(1);

inline constexpr std::string_view WATCH_INIT_MSG = "WatchDirectory failure: unable to initialize";
inline constexpr std::string_view VIEW_CHANGES_HANDLES_MSG =
    "ViewChanges failure: handles are not valid";

// A watcher of `dir` (not empty) for the kinds in `type`; its descriptor is
// close-on-exec. A watch the kernel refuses gives a watcher that holds nothing
// and has negative handles, which the first `ViewChanges` reports.
QUOR_API Watcher WatchDirectory(std::string_view dir, WatchType type, bool blocking);

// The changes queued since the previous call, fetched in one read; empty when
// none are queued (a blocking watcher waits for one). Rewinds the watcher's arena.
// When the directory is deleted or its file system unmounted, the batch ends
// with one `SelfDeleted` event with empty names, and the watcher is ended:
// every later call raises "ViewChanges failure: handles are not valid". A move
// of the directory, when `MoveSelf` was asked for, is one `SelfMoved` event with
// empty names, and watching goes on where the directory went.
QUOR_API std::span<WatchEvent> ViewChanges(Watcher* watcher);

// Closes the watcher's descriptor (dropping its watch) and gives back its
// receive buffer and arena; using it again raises the handles failure.
QUOR_API void CloseWatcher(Watcher* watcher);

// Ends the watch from any thread, waking a thread blocked in `ViewChanges` on
// it: that call (or the next one) returns the end event, `SelfDeleted` with
// empty names, and the watcher is ended. Close the watcher once both threads
// are done with it (after joining the one that used it, say). A stop that meets
// `CloseWatcher` waits for it or does nothing, and never touches a descriptor
// the watcher no longer owns. Does nothing on an ended or closed watcher.
QUOR_API void StopWatcher(Watcher* watcher);

// True for the event after which nothing more can come: `SelfDeleted` without names.
QUOR_API bool EndsWatch(const WatchEvent& ev);

// Turns inotify records, as one read delivered them, into events in `arena`.
// Records of other watches are skipped, an overflow record gives an `Overflow`
// event, rename halves are paired by cookie, and a record cut short ends the
// batch. A record saying the watch ended (IN_DELETE_SELF, IN_UNMOUNT or
// IN_IGNORED: `SelfDeleted`, names empty) is the batch's last event; records
// after it are dropped. IN_MOVE_SELF gives `SelfMoved` with empty names.
QUOR_API std::span<WatchEvent> ParseWatchRecords(Arena* arena, std::span<const u8> records, i32 dir_handle,
                                        std::span<const u8> watched_dir);

// ORs into `ev->type` the kind bit of the first of Access, Metadata, Create,
// Modify, Delete, CloseWrite found in `mask`, or nothing.
QUOR_API void SetEventType(WatchEvent* ev, u32 mask);

// ---------------------------------------------------------------------------
// Tree watcher
//
// Watches a directory and every directory below it, keeping a model of the
// tree as the caller knows it from the events so far (every entry, files too).
// The guarantee: a caller that starts from the tree as it was at `WatchTree`
// and applies every event in order has, once the tree is quiet and the events
// are read, the tree on disk; and each event of a batch applies to the tree as
// the events before it left it. Applying an event:
// - `Created`, or `Moved` with an empty `paths[0]` (moved in): the entry is at
//   `paths[1]` (at `paths[0]` for `Created`); a directory comes with nothing in
//   it, and what it holds follows as events of its own, parents first.
// - `Deleted`, or `Moved` with an empty `paths[1]` (moved out): the entry and
//   everything below it are gone.
// - `Moved` with both paths: the entry and everything below it move; what was
//   at the new path is replaced, as rename(2) replaces it.
// - `Existing` (with TreeOption::Existing, for a caller that starts from an
//   empty tree): as `Created`.
// - `DirUnwatched`: the directory exists but cannot be watched (its
//   permissions refuse it); it stays in the tree, and nothing below it is
//   known or reported until it appears anew (created, or moved in).
// - `Overflow`: the kernel lost changes. The events after it in the batch
//   bring the caller's tree in line with the disk, and with
//   TreeOption::KeepFiles report the files changed meanwhile as modified (a
//   caller may instead rescan the tree and skip the rest of that batch).
// Modified, Metadata and Accessed events name entries the caller has.
// inotify watches one directory at a time: the watcher adds a watch to each
// directory as it appears, then lists it, reading a directory's entries whole
// and closing it before going deeper, so depth is limited by memory only.
// Two directories swapped in one call (RENAME_EXCHANGE) are told from a rename
// over one and back by the watches on them, and reported as the second moved
// out, the first moved to its place and the second moved in at the first's
// place, with its content reported again as created. The kernel's records of a
// swap of two files (or of directories that are not watched) are those of a
// rename over the other and back: both moves are reported, and the listing of
// the directories that follows reports the second name as created.
// Symbolic links are not followed; file systems mounted inside the tree are
// watched like any directory, and one unmounted there is reported as the
// removal of what it held. The root deleted or unmounted ends the watch with
// one `SelfDeleted` event. The root moved is reported as `SelfMoved` (with
// empty paths, when `MoveSelf` was asked for) and watching goes on: paths are
// relative to the root. For that the watcher keeps a descriptor of the root
// (O_PATH) and a watch on the root's parent, which tells it when the root is
// deleted (the kernel holds back the root's own deletion record while a
// descriptor is open); the root's file system cannot be unmounted meanwhile.
// A root that is a mount point cannot be moved, and no descriptor is kept; nor
// when its parent cannot be watched, and then the root moved ends the watch
// with one `SelfMoved` event.

// One change in a watched tree. `paths[0]`: the entry's path relative to the
// root, or a move's old path (empty for a move into the tree); `paths[1]`: a
// move's new path (empty for a move out of the tree). Paths are bytes, as names
// are in WatchEvent, and live in the watcher's arena.
struct TreeWatchEvent {
    WatchEventType type;
    std::span<const u8> paths[2];
};

// Options of a tree watch, combined with `|`.
enum class TreeOption : u32 {
    None = 0,
    // The first batch reports every entry present when watching starts, as
    // `FileExisting` or `DirExisting` with its path, parents before children
    // and before any other event. There is no gap: an entry made after the
    // watch began is reported once, as existing or as created, never both. A
    // caller that starts from an empty tree and applies every event in order
    // (an existing entry as one created) has the tree on disk.
    Existing = 1,
    // The model keeps, for every file, its inode, size and modification time.
    // The rescan after an `Overflow` then also reports each file whose size
    // or modification time changed as `FileModified` (when `Modify` was asked
    // for), and a file renamed during the overflow as moved when its inode
    // shows it, so that applying the events leaves the caller's tree equal to
    // the disk, files' contents included. It cannot see a change that keeps a
    // file's size and modification time (a rewrite within the file system's
    // timestamp granularity, or one that sets the time back).
    KeepFiles = 2,
};
template <>
inline constexpr bool detail::IS_BIT_SET<TreeOption> = true;

// A watch on a directory tree. `arena` holds the latest batch's events and
// paths; `nodes` the model, its names and tables; `scan` one listing.
struct TreeWatcher {
    Arena arena;
    Arena nodes;
    Arena scan;
    std::span<u8> buffer;
    i32 handle;
    WatchType type;
    TreeOption options;
    u32 mask;  // what each watch asks of the kernel
    detail::TreeNode* root;
    detail::TreeNode* free_nodes;
    detail::TreeFile* free_files;  // file records given back, with TreeOption::KeepFiles
    std::span<detail::TreeNode*> table;  // open addressing by watch descriptor
    u64 table_used;                      // live entries and tombstones
    std::span<detail::TreeNode*> names;  // buckets by (parent, name)
    u64 node_count;                      // entries in the model, the root included
    u64 dir_count;                       // watched directories, the root included
    u64 next_id;
    u32 mark;         // the latest listing's number, which marks the entries it found
    u32 listed_mark;  // `mark` when the latest read's records were applied
    detail::TreeNode* queue_head;  // directories to list, in order
    detail::TreeNode* queue_tail;
    detail::TreeNode* pending;  // directories not found at their path yet
    detail::TreeLastMove last_moved;  // what the latest read's last move was about
    std::span<const u8> root_path;  // as given, a copy in `nodes`, for failure messages
    // The root's absolute path with no symbolic link in it, followed by a zero
    // byte, in `nodes`; used when no descriptor of the root is kept.
    std::span<const u8> root_dir;
    // The root's identity: a directory opened at `root_dir` that is not this
    // one (an ancestor swapped for a link) is never listed.
    u64 root_device;
    u64 root_inode;
    i32 root_fd;      // O_PATH descriptor of the root, or -1
    i32 parent_wd;    // the watch on the root's parent, or -1
    // The root's watch while the watch goes on, -1 once it has ended: the one
    // field StopTree reads from another thread, always atomically.
    i32 root_wd;
    // What WatchTree found that the first batch reports: the directories
    // refused a watch, and every entry with TreeOption::Existing.
    bool announce;
    bool blocking;
    bool ended;
    detail::StopGate stop = {};  // StopTree against the watcher's release
    [[no_unique_address]] detail::NoCopy<TreeWatcher> no_copy = {};
};

inline constexpr std::string_view WATCH_TREE_INIT_MSG = "WatchTree failure: unable to initialize";

// A watcher of `root` and every directory below it, for the kinds in `type`.
// Raises AssertError when the root cannot be watched, or the watch limit
// (/proc/sys/fs/inotify/max_user_watches) or another system failure stops a
// directory below it: "WatchTree failure: REASON; cannot watch DIR", the
// reason first. A directory below the root whose permissions refuse a watch is
// reported as `DirUnwatched` by the first `ViewTreeChanges`.
QUOR_API TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking);
// The same, with the options in `options`.
QUOR_API TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking, TreeOption options);

// The changes in the tree since the previous call, valid until the next call;
// empty when none are queued (a blocking watcher waits for one). After the
// batch that ends the watch, raises "ViewChanges failure: handles are not
// valid". A directory that appears and cannot be watched because of its
// permissions is reported as `DirUnwatched`; the watch limit or another system
// failure raises "ViewTreeChanges failure: REASON; cannot watch DIR" and ends
// the watcher.
QUOR_API std::span<TreeWatchEvent> ViewTreeChanges(TreeWatcher* watcher);

// Closes the watcher's descriptors and gives back its buffer and arenas; the
// watcher is ended afterwards. Closing an ended or closed watcher is allowed.
QUOR_API void CloseTree(TreeWatcher* watcher);

// Ends the tree watch from any thread, waking a thread blocked in
// `ViewTreeChanges` on it: that call (or the next one) returns the end event,
// `SelfDeleted` with empty paths, after the changes queued before it, and the
// watcher is ended. Close the watcher once both threads are done with it
// (after joining the one that used it, say). A stop that meets the watcher's
// release (`CloseTree`, or a `ViewTreeChanges` that fails and gives the
// watcher back) waits for it or does nothing, and never touches a descriptor
// the watcher no longer owns. Does nothing on an ended or closed watcher.
QUOR_API void StopTree(TreeWatcher* watcher);

// ---------------------------------------------------------------------------
// Key translation

// Keys and pointer buttons. A key that types a printable ASCII character has
// that code; a keypad key has 256 plus the code of the character it types.
enum class Input : u32 {
    None = 0,
    Backspace = 8, Tab = 9, Enter = 10, Escape = 27,
    Space = 32, Exclamation, DoubleQuote, Hash, Dollar, Percent, Ampersand, SingleQuote,
    LeftParen, RightParent, Asterisk, Plus, Comma, Minus, Period, Slash,
    Zero = 48, One, Two, Three, Four, Five, Six, Seven, Eight, Nine,
    Colon = 58, Semicolon, LessThan, Equals, GreaterThan, Question, At,
    A = 65, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    LeftBracket = 91, BackSlash, RightBracket, Caret, Underscore, Grave,
    a = 97, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z,
    LeftBrace = 123, VerticalBar, RightBrace, Tilde, Delete,
    NumEnter = 266,
    PrintScreen = 268, ScrollLock, Pause, Insert, Home, End, PageUp, PageDown, NumLock,
    NumAsterisk = 298, NumPlus = 299,
    NumMinus = 301, NumPeriod, NumSlash,
    NumZero = 304, NumOne, NumTwo, NumThree, NumFour, NumFive, NumSix, NumSeven, NumEight, NumNine,
    LeftCtrl = 314, RightCtrl, LeftShift, RightShift, LeftSuper, RightSuper, LeftAlt, RightAlt,
    CapsLock,
    Left = 323, Right, Up, Down,
    MouseMotion = 327, LeftClick, MiddleClick, RightClick, ScrollUp, ScrollDown,
    F1 = 336, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// Held modifier keys, for input-event records.
enum class Modifier : u32 {
    None = 0,
    LeftShift = 1,
    RightShift = 2,
    LeftCtrl = 4,
    RightCtrl = 8,
    LeftAlt = 16,
    RightAlt = 32,
};
template <>
inline constexpr bool detail::IS_BIT_SET<Modifier> = true;

// The `Input` for the X11 keysym `x_key`; `None` for one it does not know.
QUOR_API Input ConvertInput(u64 x_key);

// The ASCII character `input` types on a US keyboard, shifted when `modified`; 0 for none.
QUOR_API u8 InputToChar(Input input, bool modified);

}  // namespace quor
