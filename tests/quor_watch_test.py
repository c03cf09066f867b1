"""quor-watch and `inotifywait -m` watch the same directory through one scripted
sequence of file operations and must report the same changes: a rename is one
"renamed" line from quor-watch and a MOVED_FROM/MOVED_TO pair from inotifywait.
Also checks the tool's exit status on SIGTERM and its errors for a bad DIR.

Usage: python3 quor_watch_test.py PATH_TO_QUOR_WATCH
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WATCH_EVENTS = "create,delete,modify,attrib,moved_from,moved_to"


def start(cmd, ready_text):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            encoding="utf-8", errors="surrogateescape")
    line = proc.stderr.readline()
    if ready_text not in line:
        raise SystemExit(f"{cmd[0]} did not start: {line!r}")
    return proc


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    out, _ = proc.communicate(timeout=10)
    return proc.returncode, out.splitlines()


def run_script(watched, sibling):
    def write(name, text, mode="w"):
        with open(os.path.join(watched, name), mode) as f:
            f.write(text)

    # No two identical changes in a row: the kernel merges those while they are
    # unread, so how many arrive would depend on when each tool reads.
    write("a", "first")
    os.rename(os.path.join(watched, "a"), os.path.join(watched, "b c"))
    os.mkdir(os.path.join(watched, "d"))
    os.chmod(os.path.join(watched, "b c"), 0o600)
    os.rename(os.path.join(watched, "b c"), os.path.join(sibling, "b c"))
    with open(os.path.join(sibling, "e"), "w") as f:
        f.write("from outside")
    os.rename(os.path.join(sibling, "e"), os.path.join(watched, "e"))
    write("\u00e9t\u00e9.txt", "accents")
    os.remove(os.path.join(watched, "\u00e9t\u00e9.txt"))
    os.rmdir(os.path.join(watched, "d"))
    os.remove(os.path.join(watched, "e"))


KINDS = {"CREATE": "created", "DELETE": "deleted", "MODIFY": "modified", "ATTRIB": "metadata",
         "MOVED_FROM": "moved-out", "MOVED_TO": "moved-in"}


def from_inotifywait(lines):
    """Events from "%e|%c|%f" lines; a MOVED_FROM and the MOVED_TO with its
    cookie become one rename, in the place of the first."""
    events, open_moves = [], {}
    for line in lines:
        flags, cookie, name = line.split("|", 2)
        flags = flags.split(",")
        subject = "dir" if "ISDIR" in flags else "file"
        kind = flags[0]
        if kind == "MOVED_TO" and cookie in open_moves:
            index = open_moves.pop(cookie)
            events[index] = ("renamed", subject, events[index][2], name)
            continue
        if kind == "MOVED_FROM":
            open_moves[cookie] = len(events)
        events.append((KINDS[kind], subject, name, None))
    return events


def unescape(text):
    raw = re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                 text.encode("utf-8", "surrogateescape"))
    return raw.decode("utf-8", "surrogateescape")


LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d\d\d (\S+) (\S+) (\S+)(?: -> (\S+))?$")


def from_quor_watch(lines):
    events = []
    for line in lines:
        m = LINE.match(line)
        if not m:
            raise SystemExit(f"malformed quor-watch line: {line!r}")
        kind, subject, name, new = m.groups()
        events.append((kind, subject, unescape(name), unescape(new) if new else None))
    return events


def check_bad_dirs(tool, tmp):
    for path, reason in ((os.path.join(tmp, "missing"), "No such file or directory"),
                         (__file__, "not a directory")):
        r = subprocess.run([tool, path], capture_output=True, text=True)
        expected = f"quor-watch: cannot watch {path}: {reason}\n"
        if r.returncode == 0 or r.stderr != expected:
            raise SystemExit(f"bad DIR {path}: status {r.returncode}, stderr {r.stderr!r}")


def main():
    tool = sys.argv[1]
    if shutil.which("inotifywait") is None:
        raise SystemExit("inotifywait is missing: apt-get install inotify-tools")
    with tempfile.TemporaryDirectory() as tmp:
        watched, sibling = os.path.join(tmp, "watched"), os.path.join(tmp, "sibling")
        os.mkdir(watched)
        os.mkdir(sibling)
        check_bad_dirs(tool, tmp)
        quor = start([tool, watched], "quor-watch: watching")
        reference = start(["inotifywait", "-m", "-e", WATCH_EVENTS, "--format", "%e|%c|%f", watched],
                          "Setting up watches")
        reference.stderr.readline()  # "Watches established."
        run_script(watched, sibling)
        time.sleep(0.5)  # both drain their queues
        status, quor_lines = stop(quor)
        _, reference_lines = stop(reference)
    if status != 0:
        raise SystemExit(f"quor-watch ended with status {status} on SIGTERM")
    got, want = from_quor_watch(quor_lines), from_inotifywait(reference_lines)
    if got != want:
        raise SystemExit("quor-watch and inotifywait differ:\n" +
                         "\n".join(f"  quor {g}\n  ref  {w}" for g, w in zip(got, want)) +
                         f"\n  ({len(got)} against {len(want)} events)")
    print(f"quor-watch matched inotifywait on {len(got)} events")


if __name__ == "__main__":
    main()
