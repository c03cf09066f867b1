"""`quor-watch -r` and `inotifywait -m -r` watch the same tree. On a scripted run
that pauses after each new directory, so that inotifywait has added its watch
before anything is made inside it, both must report the same changes with the
same paths relative to the root. On `mkdir -p a/b/c/d/e && touch a/b/c/d/e/f`,
made at once, quor-watch must report every path; the test prints what
inotifywait reported there, which misses the directories made before its
watches existed.

Usage: python3 quor_watch_tree_test.py PATH_TO_QUOR_WATCH
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quor_watch_test import (WATCH_EVENTS, check_end_of_watch, from_inotifywait,  # noqa: E402
                             from_quor_watch, start, stop)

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
        every = [("created", "dir", "a", None), ("created", "dir", "a/b", None),
                 ("created", "dir", "a/b/c", None), ("created", "dir", "a/b/c/d", None),
                 ("created", "dir", "a/b/c/d/e", None), ("created", "file", "a/b/c/d/e/f", None)]
        if got != every:
            raise SystemExit(f"quor-watch -r on mkdir -p a/b/c/d/e && touch a/b/c/d/e/f reported {got}")
        missed = [e[2] for e in every if e not in reference]
        print("nested creation: quor-watch -r reported all 6 paths; inotifywait -r reported "
              f"{[e[2] for e in reference]}, missing {missed}")

        check_end_of_watch(tool, tmp, ("-r",))
        print("the root deleted or moved ends quor-watch -r as it ends quor-watch")


if __name__ == "__main__":
    main()
