"""`quor-watch -r` and `inotifywait -m -r` watch the same tree. On a scripted run
that pauses after each new directory, so that inotifywait has added its watch
before anything is made inside it, both must report the same changes with the
same paths relative to the root. On `mkdir -p a/b/c/d/e && touch a/b/c/d/e/f`,
made at once, quor-watch must report every path; the test prints what
inotifywait reported there, which misses the directories made before its
watches existed. With --existing, the tree's entries are printed first.
SIGTERM during the set-up of a large tree ends it at once.

Usage: python3 quor_watch_tree_test.py PATH_TO_QUOR_WATCH
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quor_watch_test import (WATCH_EVENTS, from_inotifywait, from_quor_watch, start,  # noqa: E402
                             stop, wait_exit)

PAUSE = 0.2  # lets inotifywait add the watch of a new directory


def run_script(root, sibling):
    def path(*parts):
        return os.path.join(root, *parts)

    def write(name, text):
        with open(path(name), "w") as f:
            f.write(text)

    os.mkdir(path("src"))
    time.sleep(PAUSE)
    os.mkdir(path("src", "deep"))
    time.sleep(PAUSE)
    write("src/deep/a.txt", "first")
    os.rename(path("src", "deep", "a.txt"), path("src", "deep", "b c.txt"))
    os.rename(path("src", "deep", "b c.txt"), path("src", "b.txt"))
    os.chmod(path("src", "b.txt"), 0o600)
    write("top", "at the root")
    os.rename(path("src", "b.txt"), os.path.join(sibling, "b.txt"))
    with open(os.path.join(sibling, "in"), "w") as f:
        f.write("from outside")
    os.rename(os.path.join(sibling, "in"), path("src", "deep", "in"))
    write("src/deep/\u00e9t\u00e9", "accents")
    os.remove(path("src", "deep", "\u00e9t\u00e9"))
    os.remove(path("src", "deep", "in"))
    os.rmdir(path("src", "deep"))
    os.remove(path("top"))


def nested(root):
    os.makedirs(os.path.join(root, "a", "b", "c", "d", "e"))
    open(os.path.join(root, "a", "b", "c", "d", "e", "f"), "w").close()


def watch_both(tool, root, action):
    quor = start([tool, "-r", root], "quor-watch: watching")
    reference = start(["inotifywait", "-m", "-r", "-e", WATCH_EVENTS, "--format", "%e|%c|%w%f", root],
                      "Setting up watches")
    reference.stderr.readline()  # "Watches established."
    action()
    time.sleep(0.5)  # both drain their queues
    status, quor_lines = stop(quor)
    _, reference_lines = stop(reference)
    if status != 0:
        raise SystemExit(f"quor-watch -r ended with status {status} on SIGTERM")
    prefix = root + "/"
    relative = [line.replace(prefix, "", 1) if prefix in line else line for line in reference_lines]
    return from_quor_watch(quor_lines), from_inotifywait(relative)


def read_lines(proc, count):
    """The next `count` events quor-watch prints, as (kind, subject, path) tuples."""
    return [tuple(proc.stdout.readline().rstrip("\n").split(" ")[1:]) for _ in range(count)]


def check_root_moved_and_deleted(tool, tmp):
    """DIR moved: one line saying so, and the moved tree is still watched; DIR
    deleted: one last line, then status 1 and a message."""
    watched = os.path.join(tmp, "moving")
    os.mkdir(watched)
    proc = start([tool, "-r", watched], "quor-watch: watching")
    moved = watched + "-elsewhere"
    os.rename(watched, moved)
    if read_lines(proc, 1) != [("moved", "self", watched)]:
        raise SystemExit("DIR moved: no moved self line")
    os.makedirs(os.path.join(moved, "new", "deeper"))
    open(os.path.join(moved, "new", "deeper", "f"), "w").close()
    got = read_lines(proc, 3)
    if got != [("created", "dir", "new"), ("created", "dir", "new/deeper"), ("created", "file", "new/deeper/f")]:
        raise SystemExit(f"DIR moved: then reported {got}")
    shutil.rmtree(moved)
    status, out, err = wait_exit(proc, "DIR was deleted")
    lines = out.splitlines()
    if status != 1 or not lines or lines[-1].split(" ", 1)[1] != f"deleted self {watched}":
        raise SystemExit(f"DIR deleted: status {status}, output {lines!r}")
    if err != f"quor-watch: {watched} was deleted; nothing is watched any more\n":
        raise SystemExit(f"DIR deleted: stderr {err!r}")


def refusable(command):
    """`command` run so that permissions refuse it: as root (whom they never
    refuse) without the capabilities that override them. Root keeps its own
    identity, so it can still run a tool from a build tree only root can enter."""
    if os.geteuid() != 0:
        return command
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"] + command


def check_unwatched_dir(tool, tmp):
    """A directory that refuses a watch is one line; the rest goes on."""
    watched = os.path.join(tmp, "locks")
    os.mkdir(watched)
    os.chmod(tmp, 0o755)
    proc = subprocess.Popen(refusable([tool, "-r", watched]), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    if "quor-watch: watching" not in proc.stderr.readline():
        raise SystemExit("quor-watch -r did not start")
    os.mkdir(os.path.join(watched, "locked"), 0)
    got = read_lines(proc, 2)
    if got != [("created", "dir", "locked"), ("unwatched", "dir", "locked")]:
        raise SystemExit(f"a locked directory: reported {got}")
    open(os.path.join(watched, "after"), "w").close()
    if read_lines(proc, 1) != [("created", "file", "after")]:
        raise SystemExit("a locked directory stopped the watch")
    status, _ = stop(proc)
    if status != 0:
        raise SystemExit(f"quor-watch -r ended with status {status} on SIGTERM")


def check_existing(tool, tmp):
    """--existing prints every entry of the tree first, parents before children,
    then the changes."""
    watched = os.path.join(tmp, "existing")
    os.makedirs(os.path.join(watched, "src", "deep"))
    for name in ["top", "src/a.txt", "src/deep/b c.txt"]:
        open(os.path.join(watched, name), "w").close()
    proc = start([tool, "-r", "--existing", watched], "quor-watch: watching")
    got = read_lines(proc, 5)
    want = {("existing", "dir", "src"), ("existing", "dir", "src/deep"), ("existing", "file", "top"),
            ("existing", "file", "src/a.txt"), ("existing", "file", "src/deep/b\\x20c.txt")}
    if set(got) != want or len(got) != len(want):
        raise SystemExit(f"--existing: reported {got}")
    seen = {""}
    for _, _, path in got:
        if os.path.dirname(path) not in seen:
            raise SystemExit(f"--existing: {path} before its directory in {got}")
        seen.add(path)
    open(os.path.join(watched, "src", "deep", "new"), "w").close()
    if read_lines(proc, 1) != [("created", "file", "src/deep/new")]:
        raise SystemExit("--existing: the change after the listing is missing")
    status, _ = stop(proc)
    if status != 0:
        raise SystemExit(f"quor-watch -r --existing ended with status {status} on SIGTERM")


def holds_inotify(pid):
    fd_dir = f"/proc/{pid}/fd"
    try:
        return any("inotify" in os.readlink(os.path.join(fd_dir, n)) for n in os.listdir(fd_dir))
    except (FileNotFoundError, ProcessLookupError):
        return False


def check_stop_during_setup(tool, tmp):
    """SIGTERM while the watches of a large tree are set up ends quor-watch -r
    there, with status 0, before it says it is watching. The tool is stopped
    (SIGSTOP) once its inotify descriptor exists and nothing has been said, so
    the signal arrives inside the set-up however fast the machine is."""
    root = os.path.join(tmp, "large")
    os.mkdir(root)
    for d in range(50):
        os.mkdir(os.path.join(root, f"d{d:02d}"))
        for f in range(1000):
            os.symlink("target", os.path.join(root, f"d{d:02d}", f"l{f:04d}"))
    for _ in range(5):
        proc = subprocess.Popen([tool, "-r", root], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        while not holds_inotify(proc.pid) and proc.poll() is None:
            pass
        os.kill(proc.pid, signal.SIGSTOP)
        os.waitpid(proc.pid, os.WUNTRACED)
        set_up = bool(select.select([proc.stderr], [], [], 0)[0])
        os.kill(proc.pid, signal.SIGTERM)
        os.kill(proc.pid, signal.SIGCONT)
        status, _, err = wait_exit(proc, "SIGTERM came during the set-up", timeout=10)
        if set_up:
            continue  # the set-up was over before the stop: try again
        if status != 0 or err:
            raise SystemExit(f"SIGTERM during the set-up: status {status}, stderr {err!r} (it went on to the end)")
        return
    print("skipped the stop during the set-up: the set-up always ended before the signal")


def main():
    tool = sys.argv[1]
    if shutil.which("inotifywait") is None:
        raise SystemExit("inotifywait is missing: apt-get install inotify-tools")
    with tempfile.TemporaryDirectory() as tmp:
        root, sibling = os.path.join(tmp, "root"), os.path.join(tmp, "sibling")
        os.mkdir(root)
        os.mkdir(sibling)
        got, want = watch_both(tool, root, lambda: run_script(root, sibling))
        if got != want:
            raise SystemExit("quor-watch -r and inotifywait -r differ:\n" +
                             "\n".join(f"  quor {g}\n  ref  {w}" for g, w in zip(got, want)) +
                             f"\n  ({len(got)} against {len(want)} events)")
        print(f"quor-watch -r matched inotifywait -r on {len(got)} events")

        shutil.rmtree(root)
        os.mkdir(root)
        got, reference = watch_both(tool, root, lambda: nested(root))
        # f is closed after writing: whether that is seen depends on whether the
        # watch of a/b/c/d/e was in place by then, for both tools.
        got = [e for e in got if e[0] != "written"]
        reference = [e for e in reference if e[0] != "written"]
        every = [("created", "dir", "a", None), ("created", "dir", "a/b", None),
                 ("created", "dir", "a/b/c", None), ("created", "dir", "a/b/c/d", None),
                 ("created", "dir", "a/b/c/d/e", None), ("created", "file", "a/b/c/d/e/f", None)]
        if got != every:
            raise SystemExit(f"quor-watch -r on mkdir -p a/b/c/d/e && touch a/b/c/d/e/f reported {got}")
        missed = [e[2] for e in every if e not in reference]
        print("nested creation: quor-watch -r reported all 6 paths; inotifywait -r reported "
              f"{[e[2] for e in reference]}, missing {missed}")

        check_root_moved_and_deleted(tool, tmp)
        print("the root moved is reported and still watched; the root deleted ends quor-watch -r")
        check_unwatched_dir(tool, tmp)
        print("a directory that refuses a watch is reported, and the rest is still watched")
        check_existing(tool, tmp)
        print("--existing prints the tree first, parents before children, then the changes")
        check_stop_during_setup(tool, tmp)
        print("SIGTERM during the set-up of 50,000 entries ends it there")


if __name__ == "__main__":
    main()
