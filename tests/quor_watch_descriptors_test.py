"""quor-watch started with standard descriptors closed: without a writable
standard output it says so and exits with status 1 before watching; with
standard input and error closed it opens /dev/null on them, so that its inotify
descriptor takes neither number, and watches as usual.

Usage: python3 quor_watch_descriptors_test.py PATH_TO_QUOR_WATCH
"""
import os
import signal
import subprocess
import sys
import tempfile
import time


def closing(*fds):
    return lambda: [os.close(fd) for fd in fds]


def check_unwritable_output(tool, watched):
    read_end, write_end = os.pipe()
    cases = (("closed", None, closing(1), "standard output is closed"),
             ("the read end of a pipe", read_end, None, "standard output is not open for writing"))
    for what, stdout, preexec, reason in cases:
        proc = subprocess.Popen([tool, watched], stdout=stdout, stderr=subprocess.PIPE, text=True,
                                preexec_fn=preexec)
        # Changes that the tool would wait for ever to write, if it watched.
        open(os.path.join(watched, "f"), "w").close()
        os.remove(os.path.join(watched, "f"))
        try:
            _, err = proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise SystemExit(f"standard output {what}: quor-watch did not end")
        if proc.returncode != 1 or err != f"quor-watch: cannot write the output: {reason}\n":
            raise SystemExit(f"standard output {what}: status {proc.returncode}, stderr {err!r}")
    os.close(read_end)
    os.close(write_end)


def descriptor_targets(pid):
    fd_dir = f"/proc/{pid}/fd"
    targets = {}
    for name in os.listdir(fd_dir):
        try:
            targets[int(name)] = os.readlink(os.path.join(fd_dir, name))
        except FileNotFoundError:
            pass
    return targets


def check_closed_input_and_error(tool, watched):
    proc = subprocess.Popen([tool, watched], stdout=subprocess.PIPE, text=True,
                            preexec_fn=closing(0, 2))
    deadline = time.monotonic() + 5
    while not any("inotify" in t for t in descriptor_targets(proc.pid).values()):
        if time.monotonic() > deadline or proc.poll() is not None:
            proc.kill()
            raise SystemExit("with stdin and stderr closed, quor-watch did not start watching")
        time.sleep(0.01)
    targets = descriptor_targets(proc.pid)
    if targets.get(0) != "/dev/null" or targets.get(2) != "/dev/null":
        proc.kill()
        raise SystemExit(f"standard descriptors not on /dev/null: {targets!r}")
    os.mkdir(os.path.join(watched, "d"))
    line = proc.stdout.readline()
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=10)
    if not line.endswith(" created dir d\n") or proc.returncode != 0:
        raise SystemExit(f"with stdin and stderr closed: {line!r}, status {proc.returncode}")


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as watched:
        check_unwritable_output(tool, watched)
        check_closed_input_and_error(tool, watched)
    print("quor-watch keeps its standard descriptors and refuses an unwritable output")


if __name__ == "__main__":
    main()
