"""quor-watch and `inotifywait -m` watch the same directory through one scripted
sequence of file operations and must report the same changes: a rename is one
"renamed" line from quor-watch and a MOVED_FROM/MOVED_TO pair from inotifywait.
Also checks the tool's exit status on SIGTERM, its errors for a bad DIR, the
moves of DIR, the end of the watch when DIR is deleted, failed writes of its output, and
that SIGTERM ends it while its output is stalled.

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

WATCH_EVENTS = "create,delete,modify,attrib,moved_from,moved_to,close_write"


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
    write("back\\slash", "escaped")
    os.remove(os.path.join(watched, "back\\slash"))
    os.remove(os.path.join(watched, "\u00e9t\u00e9.txt"))
    os.rmdir(os.path.join(watched, "d"))
    os.remove(os.path.join(watched, "e"))


KINDS = {"CREATE": "created", "DELETE": "deleted", "MODIFY": "modified", "ATTRIB": "metadata",
         "MOVED_FROM": "moved-out", "MOVED_TO": "moved-in", "CLOSE_WRITE": "written"}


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
                         (os.path.join(__file__, "below"), "Not a directory")):
        r = subprocess.run([tool, path], capture_output=True, text=True, timeout=10)
        expected = f"quor-watch: cannot watch {path}: {reason}\n"
        if r.returncode != 1 or r.stderr != expected:
            raise SystemExit(f"bad DIR {path}: status {r.returncode}, stderr {r.stderr!r}")


def wait_exit(proc, what, timeout=5):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise SystemExit(f"quor-watch did not end when {what}")
    return proc.returncode, out or "", err


def check_end_of_watch(tool, tmp, flags=()):
    """DIR moved: a line saying so, and watching goes on where it went. DIR
    deleted: one last line saying so, then status 1 and a message."""
    for moved in (False, True):
        watched = os.path.join(tmp, "ending-moved" if moved else "ending-deleted")
        now = watched + "-elsewhere" if moved else watched
        os.mkdir(watched)
        proc = start([tool, *flags, watched], "quor-watch: watching")
        expected = []
        if moved:
            os.rename(watched, now)
            open(os.path.join(now, "after"), "w").close()
            os.remove(os.path.join(now, "after"))
            expected = [f"moved self {watched}", "created file after", "written file after",
                        "deleted file after"]
        os.rmdir(now)
        expected.append(f"deleted self {watched}")
        status, out, err = wait_exit(proc, f"DIR was deleted (moved first: {moved})")
        lines = [line.split(" ", 1)[1] for line in out.splitlines()]
        if status != 1 or lines != expected:
            raise SystemExit(f"DIR moved first {moved}: status {status}, output {lines!r}")
        if err != f"quor-watch: {watched} was deleted; nothing is watched any more\n":
            raise SystemExit(f"DIR moved first {moved}: stderr {err!r}")


def check_write_errors(tool, tmp):
    """A full device and a reader that went away both end it with status 1."""
    watched = os.path.join(tmp, "writes")
    os.mkdir(watched)
    for what in ("/dev/full", "closed pipe"):
        if what == "/dev/full":
            with open("/dev/full", "w") as full:
                proc = subprocess.Popen([tool, watched], stdout=full, stderr=subprocess.PIPE, text=True)
        else:
            proc = subprocess.Popen([tool, watched], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
        if "quor-watch: watching" not in proc.stderr.readline():
            raise SystemExit(f"{what}: quor-watch did not start")
        if proc.stdout is not None:
            proc.stdout.close()
        open(os.path.join(watched, "f"), "w").close()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise SystemExit(f"{what}: quor-watch went on after a failed write")
        err = proc.stderr.read()
        proc.stderr.close()
        if proc.returncode != 1 or not err.startswith("quor-watch: cannot write the output: "):
            raise SystemExit(f"{what}: status {proc.returncode}, stderr {err!r}")
        os.remove(os.path.join(watched, "f"))


def check_stop_while_stalled(tool, tmp):
    """SIGTERM ends it promptly although its reader has stopped reading."""
    watched = os.path.join(tmp, "stalled")
    os.mkdir(watched)
    proc = start([tool, watched], "quor-watch: watching")
    # Far more output than a pipe holds: the tool blocks on its output.
    for i in range(3000):
        open(os.path.join(watched, f"{i:04d}-" + "n" * 100), "w").close()
    time.sleep(0.5)
    start_time = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise SystemExit("SIGTERM did not end quor-watch while its output was stalled")
    took = time.monotonic() - start_time
    proc.stdout.close()
    proc.stderr.close()
    if proc.returncode != 0 or took > 1.0:
        raise SystemExit(f"stalled output: status {proc.returncode} after {took:.3f} s")


def compare_with_inotifywait(tool, watched, sibling, quor_options=(), reference_events=WATCH_EVENTS):
    """Runs the script under both tools; returns the number of events they agree on."""
    quor = start([tool, *quor_options, watched], "quor-watch: watching")
    reference = start(["inotifywait", "-m", "-e", reference_events, "--format", "%e|%c|%f", watched],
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
        raise SystemExit(f"quor-watch {' '.join(quor_options)} and inotifywait differ:\n" +
                         "\n".join(f"  quor {g}\n  ref  {w}" for g, w in zip(got, want)) +
                         f"\n  ({len(got)} against {len(want)} events)")
    return quor_lines


USAGE_ERRORS = (
    (["-e", "create,bogus"], "unknown kind 'bogus'"),
    (["-e", ""], "empty kind in ''"),
    (["-e", "create,"], "empty kind in 'create,'"),
    (["-e"], "option '-e' needs a value"),
    (["--event"], "option '--event' needs a value"),
    (["-x"], "unknown option '-x'"),
    (["--bogus"], "unknown option '--bogus'"),
    (["-t", "soon"], "bad timeout 'soon': not a number of seconds, 0 or more"),
    (["-t", "-1"], "bad timeout '-1': not a number of seconds, 0 or more"),
    (["--format", "%w%q"], "unknown conversion '%q' in --format"),
    (["--format", "50%"], "--format ends with a lone '%'"),
    (["--exclude", "("], "bad regular expression '(': Unmatched ( or \\("),
    (["--existing"], "--existing needs -r"),
)


def check_bad_options(tool, tmp):
    """A usage error says what is wrong, then the usage, with status 2."""
    for args, what in USAGE_ERRORS:
        # DIR first: options may follow it, and one missing its value is last.
        r = subprocess.run([tool, tmp, *args], capture_output=True, text=True, timeout=10)
        expected = f"quor-watch: {what}\nusage: quor-watch [OPTION]... DIR|FILE...\n"
        if r.returncode != 2 or not r.stderr.startswith(expected):
            raise SystemExit(f"options {args}: status {r.returncode}, stderr {r.stderr!r}")
    r = subprocess.run([tool], capture_output=True, text=True, timeout=10)
    if r.returncode != 2 or not r.stderr.startswith("quor-watch: no DIR or FILE to watch\n"):
        raise SystemExit(f"no DIR: status {r.returncode}, stderr {r.stderr!r}")


def main():
    tool = sys.argv[1]
    if shutil.which("inotifywait") is None:
        raise SystemExit("inotifywait is missing: apt-get install inotify-tools")
    with tempfile.TemporaryDirectory() as tmp:
        watched, sibling = os.path.join(tmp, "watched"), os.path.join(tmp, "sibling")
        os.mkdir(watched)
        os.mkdir(sibling)
        check_bad_dirs(tool, tmp)
        check_end_of_watch(tool, tmp)
        check_write_errors(tool, tmp)
        check_stop_while_stalled(tool, tmp)
        check_bad_options(tool, tmp)
        quor_lines = compare_with_inotifywait(tool, watched, sibling)
        written = compare_with_inotifywait(tool, watched, sibling, ("-e", "close_write"), "close_write")
    for escaped in ("b\\x20c", "back\\x5cslash"):
        if not any(escaped in line for line in quor_lines):
            raise SystemExit(f"no name written as {escaped} in {quor_lines!r}")
    if not written or not all(" written file " in line for line in written):
        raise SystemExit(f"-e close_write gave {written!r}")
    print(f"quor-watch matched inotifywait on {len(quor_lines)} events, and on {len(written)} with -e close_write")


if __name__ == "__main__":
    main()
