"""quor-watch's options, as a user of inotifywait reaches for them: repeated -e,
-t and -1, --exclude and --include (against inotifywait's, with and without
-r), --format and --timefmt (against inotifywait's output for the same
script), several DIRs, a FILE, -q and -o, --help and --version, and the
manual's list of options against --help. Also that the tool reads the
kernel's records as soon as they are queued: no sleep before a read.

Usage: python3 quor_watch_options_test.py PATH_TO_QUOR_WATCH PATH_TO_MAN_PAGE
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quor_watch_test import (WATCH_EVENTS, from_inotifywait, run_script, start, stop,  # noqa: E402
                             unescape, wait_exit)

PAUSE = 0.2  # lets inotifywait -r add the watch of a new directory


def fail(what):
    raise SystemExit(what)


def fields(lines):
    """The default lines without their time."""
    return [line.split(" ", 1)[1] for line in lines]


def write(path, text="x"):
    with open(path, "w") as f:
        f.write(text)


def watch_count(pid):
    """The number of inotify watches the process `pid` holds."""
    count = 0
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            if "inotify" not in os.readlink(os.path.join(fd_dir, name)):
                continue
            with open(f"/proc/{pid}/fdinfo/{name}") as info:
                count += sum(line.startswith("inotify wd:") for line in info)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return count


def start_quiet(cmd, watches, **kwargs):
    """Starts `cmd`, which says nothing when it is ready, and waits until it
    holds `watches` inotify watches."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    deadline = time.monotonic() + 10
    while watch_count(proc.pid) < watches:
        if time.monotonic() > deadline or proc.poll() is not None:
            proc.kill()
            fail(f"{cmd} did not start watching")
        time.sleep(0.01)
    return proc


def run_quor(tool, args, action, ready="quor-watch: watching", timeout=10):
    """quor-watch with `args`, `action` run once it watches; its status, its
    output lines and its standard error after SIGTERM (or its own end). The
    output goes to a file, which never stalls it."""
    with tempfile.TemporaryFile("w+", encoding="utf-8", errors="surrogateescape") as out:
        proc = subprocess.Popen([tool, *args], stdout=out, stderr=subprocess.PIPE, text=True)
        if ready not in proc.stderr.readline():
            proc.kill()
            fail(f"quor-watch {args} did not start")
        action()
        time.sleep(0.3)
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        status, _, err = wait_exit(proc, f"{args} was stopped", timeout)
        out.seek(0)
        return status, out.read().splitlines(), err


def check_help_and_version(tool):
    for flag in ("--help", "-h"):
        r = subprocess.run([tool, flag], capture_output=True, text=True, timeout=10)
        if r.returncode != 0 or not r.stdout.startswith("usage: quor-watch [OPTION]... DIR|FILE...\n") or r.stderr:
            fail(f"{flag}: status {r.returncode}, stdout {r.stdout[:80]!r}, stderr {r.stderr!r}")
    r = subprocess.run([tool, "--version"], capture_output=True, text=True, timeout=10)
    if r.returncode != 0 or not re.fullmatch(r"quor-watch \d+\.\d+\.\d+\n", r.stdout):
        fail(f"--version: status {r.returncode}, stdout {r.stdout!r}")


OPTION = re.compile(r"--?[A-Za-z0-9][A-Za-z0-9-]*")


def help_options(tool):
    """Every option --help lists: the first column of its option lines."""
    text = subprocess.run([tool, "--help"], capture_output=True, text=True, timeout=10).stdout
    options = set()
    for line in text.splitlines():
        if re.match(r"\s+-", line):
            options.update(OPTION.findall(re.split(r"\s{2,}", line.strip())[0]))
    return options


def page_options(page):
    """Every option the manual's OPTIONS section heads a paragraph with."""
    env = dict(os.environ, MANWIDTH="200")
    text = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env, timeout=30).stdout
    text = re.sub(r".\x08", "", text)
    section = text.split("\nOPTIONS\n", 1)[1].split("\nRECURSIVE WATCHING\n", 1)[0]
    options = set()
    for line in section.splitlines():
        if re.match(r" {7}-", line):
            options.update(OPTION.findall(line))
    return options, text


def check_man_page(tool, page):
    """The manual heads a paragraph with every option --help lists, and with no
    other; it says every exit status."""
    listed = help_options(tool)
    described, text = page_options(page)
    if len(listed) < 20 or listed != described:
        fail(f"--help and the manual differ: only in --help {sorted(listed - described)}, "
             f"only in the manual {sorted(described - listed)}")
    status = text.split("\nEXIT STATUS\n", 1)[1]
    if not all(re.search(rf"^ {{7}}{n}\s", status, re.M) for n in "012"):
        fail("the manual does not give exit statuses 0, 1 and 2")


def check_repeated_kinds(tool, tmp):
    """-e create -e delete asks for both kinds, as inotifywait does."""
    watched = os.path.join(tmp, "kinds")
    os.mkdir(watched)

    def action():
        write(os.path.join(watched, "f"))
        os.chmod(os.path.join(watched, "f"), 0o600)
        os.remove(os.path.join(watched, "f"))

    status, lines, _ = run_quor(tool, ["-e", "create", "-e", "delete", watched], action)
    if status != 0 or fields(lines) != ["created file f", "deleted file f"]:
        fail(f"-e create -e delete: status {status}, {lines!r}")


def check_timeout(tool, tmp):
    """-t ends the watch: status 2 when nothing was printed, 0 when something was."""
    watched = os.path.join(tmp, "timeout")
    os.mkdir(watched)
    proc = start([tool, "-t", "0.3", watched], "quor-watch: watching")
    status, out, _ = wait_exit(proc, "the timeout came")
    if status != 2 or out:
        fail(f"-t with nothing printed: status {status}, output {out!r}")
    proc = start([tool, "-t", "1.5", watched], "quor-watch: watching")
    os.mkdir(os.path.join(watched, "d"))
    status, out, _ = wait_exit(proc, "the timeout came")
    if status != 0 or fields(out.splitlines()) != ["created dir d"]:
        fail(f"-t with a change: status {status}, output {out!r}")
    os.rmdir(os.path.join(watched, "d"))


def check_one_event(tool, tmp):
    """-1 prints the first event and exits 0; the deletion of DIR as first
    event gives 1; with -t and nothing, 2."""
    watched = os.path.join(tmp, "one")
    os.mkdir(watched)
    for args, want in ((["-1"], ["created file a"]), (["-1", "--format", "%w%f"], None)):
        proc = start([tool, *args, watched], "quor-watch: watching")
        write(os.path.join(watched, "a"))
        status, out, _ = wait_exit(proc, f"{args}: an event came")
        want = want or [os.path.join(watched, "a")]
        got = out.splitlines() if "--format" in args else fields(out.splitlines())
        if status != 0 or got != want:
            fail(f"{args}: status {status}, output {out!r}")
        os.remove(os.path.join(watched, "a"))
    proc = start([tool, "-1", "-t", "0.3", watched], "quor-watch: watching")
    status, out, _ = wait_exit(proc, "-1 -t timed out")
    if status != 2 or out:
        fail(f"-1 -t with nothing: status {status}, output {out!r}")
    proc = start([tool, "-1", watched], "quor-watch: watching")
    os.rmdir(watched)
    status, out, _ = wait_exit(proc, "-1: DIR was deleted")
    if status != 1 or fields(out.splitlines()) != [f"deleted self {watched}"]:
        fail(f"-1 and DIR deleted: status {status}, output {out!r}")


def compare_paths(tool, root, quor_args, reference_args, action, recursive):
    """Runs `action` under quor-watch --format '%e|%s|%w%f|%w%t' and inotifywait
    --format '%e|%c|%w%f' with the options given; the events of each, with
    full paths, renames paired."""
    r = ["-r"] if recursive else []
    quor = start([tool, *r, *quor_args, "--format", "%e|%s|%w%f|%w%t", root], "quor-watch: watching")
    reference = start(["inotifywait", "-m", *r, "-e", WATCH_EVENTS, *reference_args, "--format", "%e|%c|%w%f",
                       root], "Setting up watches")
    reference.stderr.readline()  # "Watches established."
    action()
    time.sleep(0.5)
    status, quor_lines = stop(quor)
    _, reference_lines = stop(reference)
    if status != 0:
        fail(f"quor-watch {quor_args} ended with status {status}")
    got = []
    prefix = root.rstrip("/") + "/"
    for line in quor_lines:
        kind, subject, path, new_path = line.split("|")
        got.append((kind, subject, unescape(path), unescape(new_path) if new_path != prefix else None))
    return got, from_inotifywait(reference_lines)


def expect_same(what, got, want):
    if got != want:
        fail(f"{what}: quor-watch and inotifywait differ:\n" +
             "\n".join(f"  quor {g}\n  ref  {w}" for g, w in zip(got, want)) +
             f"\n  ({len(got)} against {len(want)} events)")


def check_format_against_inotifywait(tool, tmp):
    """%w%f is the path inotifywait's %w%f gives, %e the kind of its events, for
    the scripted run of quor_watch_test.py; renames are paired on both sides."""
    watched, sibling = os.path.join(tmp, "format"), os.path.join(tmp, "format-sibling")
    os.mkdir(watched)
    os.mkdir(sibling)
    got, want = compare_paths(tool, watched, [], [], lambda: run_script(watched, sibling), False)
    expect_same("--format '%e|%s|%w%f|%w%t'", got, want)
    if not any(e[0] == "renamed" for e in got) or not any(" " in e[2] for e in got):
        fail(f"--format: the script gave no rename or no name with a space: {got!r}")
    return len(got)


def check_nul_format_and_timefmt(tool, tmp):
    """--format '%w%f%0' --no-newline gives the bytes inotifywait gives for it,
    for xargs -0; %T with --timefmt is strftime's, as inotifywait's is."""
    watched = os.path.join(tmp, "nul")
    os.mkdir(watched)
    outputs = []
    for cmd, ready in (([tool], "quor-watch: watching"), (["inotifywait", "-m"], "Setting up watches")):
        proc = subprocess.Popen([*cmd, "-e", "create,delete", "--format", "%T %w%f%0", "--timefmt", "%Y",
                                 "--no-newline", watched], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if ready.encode() not in proc.stderr.readline():
            fail(f"{cmd[0]} did not start")
        if cmd[0] == "inotifywait":
            proc.stderr.readline()
        for name in ("one", "two.txt"):
            write(os.path.join(watched, name))
            os.remove(os.path.join(watched, name))
        time.sleep(0.3)
        proc.send_signal(signal.SIGTERM)
        outputs.append(proc.communicate(timeout=10)[0])
    year = time.strftime("%Y")
    want = b"".join(f"{year} {watched}/{name}\0".encode() for name in ("one", "one", "two.txt", "two.txt"))
    if outputs != [want, want]:
        fail(f"--format '%T %w%f%0' --no-newline: quor-watch {outputs[0]!r}, inotifywait {outputs[1]!r}")


def check_format_escapes_names(tool, tmp):
    """Hostile names stay one escaped field under --format: a newline, a
    percent conversion, invalid UTF-8, a backslash."""
    watched = os.path.join(tmp, "hostile")
    os.mkdir(watched)
    names = [b"a\nb", b"%f%n%0", b"\xff\xfe", b"back\\slash", b"tab\tend"]

    def action():
        for name in names:
            path = os.path.join(os.fsencode(watched), name)
            os.close(os.open(path, os.O_CREAT | os.O_WRONLY))
            os.remove(path)

    status, lines, _ = run_quor(tool, ["-e", "create", "--format", "[%f|%t]", watched], action)
    want = ["[a\\x0ab|]", "[%f%n%0|]", "[\\xff\\xfe|]", "[back\\x5cslash|]", "[tab\\x09end|]"]
    if status != 0 or lines != want:
        fail(f"--format with hostile names: status {status}, {lines!r}")


def check_filters(tool, tmp):
    """--exclude and --include on the path relative to DIR, against
    inotifywait's: without -r, and with -r, where nothing in or below an
    excluded directory is printed; a rename is printed when one of its paths is."""
    flat = os.path.join(tmp, "filter")
    os.mkdir(flat)

    def flat_action():
        for name in ("a.tmp", "b.txt", "c.tmp"):
            write(os.path.join(flat, name))
        for name in ("a.tmp", "b.txt", "c.tmp"):
            os.remove(os.path.join(flat, name))

    for quor_args in (["--exclude", r"\.tmp$"], ["--include", r"\.txt$"]):
        got, want = compare_paths(tool, flat, quor_args, quor_args, flat_action, False)
        expect_same(" ".join(quor_args), got, want)
        if not got or any(".tmp" in e[2] for e in got):
            fail(f"{quor_args}: {got!r}")

    tree = os.path.join(tmp, "filter-tree")
    os.mkdir(tree)

    def tree_action():
        os.mkdir(os.path.join(tree, "keep"))
        os.mkdir(os.path.join(tree, "skip"))
        time.sleep(PAUSE)
        write(os.path.join(tree, "skip", "f"))
        write(os.path.join(tree, "keep", "f"))
        os.mkdir(os.path.join(tree, "skip", "sub"))
        time.sleep(PAUSE)
        write(os.path.join(tree, "skip", "sub", "g"))
        write(os.path.join(tree, "keep", "skipped"))

    got, want = compare_paths(tool, tree, ["--exclude", "skip"], ["--exclude", "skip"], tree_action, True)
    expect_same("-r --exclude skip", got, want)
    if not got or any("skip" in e[2] for e in got):
        fail(f"-r --exclude skip: {got!r}")
    check_excluded_not_watched(tool, tmp)

    def rename_action():
        write(os.path.join(flat, "draft.tmp"))
        os.rename(os.path.join(flat, "draft.tmp"), os.path.join(flat, "final.txt"))
        os.remove(os.path.join(flat, "final.txt"))

    status, lines, _ = run_quor(tool, ["-e", "move,delete", "--exclude", r"\.tmp$", flat], rename_action)
    if status != 0 or fields(lines) != ["renamed file draft.tmp -> final.txt", "deleted file final.txt"]:
        fail(f"--exclude and a rename to an included name: status {status}, {lines!r}")


def check_excluded_not_watched(tool, tmp):
    """-r does not watch an excluded directory, nor anything below it: at the
    start, and when one is made or moved in later."""
    tree = os.path.join(tmp, "excluded-tree")
    for d in ("keep/inner", "skip/sub", "keep/skip"):
        os.makedirs(os.path.join(tree, d))

    def settled_count(proc, want):
        deadline = time.monotonic() + 5
        while watch_count(proc.pid) != want and time.monotonic() < deadline:
            time.sleep(0.01)
        return watch_count(proc.pid)

    everything = start([tool, "-r", tree], "quor-watch: watching")
    all_watches = watch_count(everything.pid)
    stop(everything)
    quor = start([tool, "-r", "--exclude", "(^|/)skip$", tree], "quor-watch: watching")
    kept = watch_count(quor.pid)
    os.makedirs(os.path.join(tree, "keep", "late", "skip", "deep"))
    outside = os.path.join(tmp, "excluded-outside")
    os.makedirs(os.path.join(outside, "sub"))
    os.rename(outside, os.path.join(tree, "keep", "late", "skip2"))
    os.rename(os.path.join(tree, "keep", "late", "skip2"), os.path.join(tree, "keep", "skip3"))
    os.makedirs(os.path.join(tmp, "excluded-outside", "sub"))
    os.rename(os.path.join(tmp, "excluded-outside"), os.path.join(tree, "keep", "inner", "skip"))
    later = settled_count(quor, kept + 3)  # keep/late, keep/skip3 and keep/skip3/sub
    stop(quor)
    if kept != all_watches - 3 or later != kept + 3:
        fail(f"-r --exclude '(^|/)skip$' holds {kept} watches at the start ({all_watches} without it; "
             f"skip, skip/sub and keep/skip are not to be watched) and {later} after the changes (want {kept + 3})")


def check_several(tool, tmp):
    """Several DIRs: each line names its DIR; one deleted is said and the others
    go on; the last deleted ends the watch with status 1. Each DIR has its own
    queue, so only the order of one DIR's lines is the order of its changes."""
    a, b = os.path.join(tmp, "several-a"), os.path.join(tmp, "several-b")
    os.mkdir(a)
    os.mkdir(b)
    proc = start([tool, "-e", "create,move,delete,move_self", a, b + "/"], f"quor-watch: watching {a} {b}/")
    write(os.path.join(a, "x"))
    write(os.path.join(b, "y"))
    os.rename(os.path.join(a, "x"), os.path.join(a, "z"))
    os.remove(os.path.join(a, "z"))
    os.rmdir(a)
    time.sleep(0.3)
    if proc.poll() is not None:
        fail("several DIRs: the deletion of one ended the watch")
    os.mkdir(os.path.join(b, "d"))
    os.rmdir(os.path.join(b, "d"))
    os.remove(os.path.join(b, "y"))
    os.rmdir(b)
    status, out, err = wait_exit(proc, "every DIR was deleted")
    lines = fields(out.splitlines())
    of_a = [line for line in lines if a in line]
    of_b = [line for line in lines if b in line]
    want_a = [f"created file {a}/x", f"renamed file {a}/x -> {a}/z", f"deleted file {a}/z", f"deleted self {a}"]
    want_b = [f"created file {b}/y", f"created dir {b}/d", f"deleted dir {b}/d", f"deleted file {b}/y",
              f"deleted self {b}/"]
    want_err = (f"quor-watch: {a} was deleted; the others are still watched\n"
                f"quor-watch: {b}/ was deleted; nothing is watched any more\n")
    if status != 1 or of_a != want_a or of_b != want_b or len(lines) != 9 or err != want_err:
        fail(f"several DIRs: status {status}, output {lines!r}, stderr {err!r}")


def check_file(tool, tmp):
    """A FILE: its own changes only, followed across a replacing rename and a
    new file of its name; %w%f is its path, as inotifywait's is for it."""
    d = os.path.join(tmp, "file")
    os.mkdir(d)
    f = os.path.join(d, "f")
    write(f)
    write(os.path.join(d, "other"))

    def action():
        write(os.path.join(d, "other"), "changed")
        with open(f, "a") as out:
            out.write("more")
        os.rename(f, f + ".old")
        write(os.path.join(d, "new"))
        os.rename(os.path.join(d, "new"), f)
        os.remove(f)

    status, lines, _ = run_quor(tool, ["-e", "modify,move,delete", f], action, f"quor-watch: watching {f}")
    want = ["modified file f", "renamed file f -> f.old", "renamed file new -> f", "deleted file f"]
    if status != 0 or fields(lines) != want:
        fail(f"a FILE: status {status}, {lines!r}")
    write(f)
    outputs = []
    for cmd in ([tool, "-1", "-q"], ["inotifywait", "-q"]):
        proc = start_quiet([*cmd, "-e", "modify", "--format", "%w%f", "f"], 1, cwd=d)
        with open(f, "a") as out:
            out.write("more")
        outputs.append(proc.communicate(timeout=10)[0])
    if outputs != [b"f\n", b"f\n"]:
        fail(f"a FILE without a directory: %w%f gave {outputs!r}")


def check_quiet_and_outfile(tool, tmp):
    """-q says nothing on stderr; -o appends to FILE and leaves stdout empty;
    a FILE that cannot be opened is an error."""
    watched = os.path.join(tmp, "quiet")
    os.mkdir(watched)
    outfile = os.path.join(tmp, "events.txt")
    write(outfile, "kept\n")
    proc = start_quiet([tool, "-q", "-o", outfile, watched], 1, text=True)
    os.mkdir(os.path.join(watched, "d"))
    time.sleep(0.3)
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=10)
    with open(outfile) as f:
        written = f.read().splitlines()
    if proc.returncode != 0 or out or err or written[0] != "kept" or fields(written[1:]) != ["created dir d"]:
        fail(f"-q -o: status {proc.returncode}, stdout {out!r}, stderr {err!r}, file {written!r}")
    missing = os.path.join(tmp, "no", "such")
    r = subprocess.run([tool, "-o", missing, watched], capture_output=True, text=True, timeout=10)
    if r.returncode != 1 or r.stderr != f"quor-watch: cannot open {missing}: No such file or directory\n":
        fail(f"-o into a missing directory: status {r.returncode}, stderr {r.stderr!r}")


def traced_sleeps(tool, args, action):
    """The sleeping system calls quor-watch makes, traced by strace, while
    `action` changes what it watches."""
    trace = tempfile.NamedTemporaryFile(suffix=".strace", delete=False)
    trace.close()
    proc = start(["strace", "-qq", "-f", "-e", "trace=nanosleep,clock_nanosleep", "-e", "signal=none", "-o", trace.name,
                  tool, *args], "quor-watch: watching")
    action()
    time.sleep(0.3)
    with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
        tool_pid = int(f.read().split()[0])
    os.kill(tool_pid, signal.SIGTERM)
    wait_exit(proc, "strace's quor-watch was stopped")
    with open(trace.name) as f:
        sleeps = [line for line in f if "sleep(" in line]
    os.remove(trace.name)
    return sleeps


def check_reads_at_once(tool, tmp):
    """A read follows the kernel's records at once: no sleep before it, so the
    watch of a new directory below DIR is not delayed. A rename is still one
    line without -r, its two records read together."""
    with open(tool, "rb") as f:
        if f.read(2) == b"#!":
            print("skipped the trace of sleeps: quor-watch runs under an emulator")
            return
    watched = os.path.join(tmp, "at-once")
    os.mkdir(watched)

    def action():
        for i in range(20):
            os.mkdir(os.path.join(watched, f"d{i}"))
            write(os.path.join(watched, f"d{i}", "f"))
            time.sleep(0.01)

    for args in ([watched], ["-r", watched]):
        sleeps = traced_sleeps(tool, args, action)
        if sleeps:
            fail(f"quor-watch {args[0]} slept before reading: {sleeps[:3]!r}")
        shutil.rmtree(watched)
        os.mkdir(watched)

    count = 2000

    def renames():
        write(os.path.join(watched, "r0"))
        for i in range(count):
            os.rename(os.path.join(watched, f"r{i}"), os.path.join(watched, f"r{i + 1}"))
            if i % 20 == 0:
                time.sleep(0.001)  # the queue stays short of overflowing
        os.remove(os.path.join(watched, f"r{count}"))

    status, lines, _ = run_quor(tool, ["-e", "move", watched], renames)
    kinds = {line.split(" ")[1] for line in lines}
    if status != 0 or len(lines) != count or kinds != {"renamed"}:
        fail(f"{count} renames read at once: status {status}, {len(lines)} lines of kinds {kinds}")


def main():
    tool, page = os.path.abspath(sys.argv[1]), sys.argv[2]
    for needed in ("inotifywait", "man", "strace"):
        if shutil.which(needed) is None:
            fail(f"{needed} is missing: scripts/install-test-deps installs it")
    check_help_and_version(tool)
    check_man_page(tool, page)
    print("--help and --version answer, and the manual describes every option --help lists")
    with tempfile.TemporaryDirectory() as tmp:
        check_repeated_kinds(tool, tmp)
        check_timeout(tool, tmp)
        check_one_event(tool, tmp)
        print("-e adds kinds; -t ends with 2 after nothing and 0 after a change; -1 ends after one event")
        events = check_format_against_inotifywait(tool, tmp)
        check_nul_format_and_timefmt(tool, tmp)
        check_format_escapes_names(tool, tmp)
        print(f"--format matched inotifywait's on {events} events and with %0 and --timefmt; names stay escaped")
        check_filters(tool, tmp)
        print("--exclude and --include matched inotifywait's, with and without -r")
        check_several(tool, tmp)
        check_file(tool, tmp)
        check_quiet_and_outfile(tool, tmp)
        print("several DIRs, a FILE, -q and -o")
        check_reads_at_once(tool, tmp)
        print("no sleep before a read, and renames still paired")


if __name__ == "__main__":
    main()
