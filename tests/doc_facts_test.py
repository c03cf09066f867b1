"""Facts the documentation states that a program can check: its quor-watch
sample is what quor-watch prints for the commands it says made it, and its
figures for glibc's double sin are what a 3000-bit reference measures.

Usage: python3 doc_facts_test.py PATH_TO_QUOR_WATCH PAGE.md...
"""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time

import mpmath

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quor_watch_test import start, stop  # noqa: E402

SAMPLE = re.compile(r"Made by `([^`]+)`\s+in `([^`]+)`, beside `([^`]+)` holding a file `([^`]+)`:\s+"
                    r"```console\n\$ quor-watch (\S+)\n(.*?)```", re.S)
SIN = re.compile(r"glibc (\d+\.\d+)'s double `sin` of\s+`([^`]+)` is `([^`]+)`, ([\d,]+) ULP from the\s+"
                 r"correctly rounded `([^`]+)`")


def without_time(lines):
    return [re.sub(r"^\d\d:\d\d:\d\d\.\d\d\d ", "TIME ", line) for line in lines]


def check_quor_watch_sample(tool, readme):
    m = SAMPLE.search(readme)
    if not m:
        raise SystemExit("the documentation's quor-watch sample, or the sentence saying how it was made, is missing")
    commands, watched, beside, existing, argument, shown = m.groups()
    if argument != watched:
        raise SystemExit(f"the sample watches {argument}, made in {watched}")
    with tempfile.TemporaryDirectory() as tmp:
        here, there = os.path.join(tmp, "w"), os.path.join(tmp, "out")
        os.mkdir(here)
        os.mkdir(there)
        open(os.path.join(there, existing), "w").close()
        proc = start([tool, here], "quor-watch: watching")
        subprocess.run(["sh", "-c", commands], cwd=here, check=True, timeout=10)
        time.sleep(0.5)
        status, lines = stop(proc)
    want = shown.splitlines()
    if want[0] != f"quor-watch: watching {watched}":
        raise SystemExit(f"the sample's first line is {want[0]!r}")
    if status != 0 or without_time(lines) != without_time(want[1:]):
        raise SystemExit("the documentation's sample is not what quor-watch prints:\n" + "\n".join(lines))
    if os.path.dirname(watched) != os.path.dirname(beside):
        raise SystemExit(f"{beside} is not beside {watched}")


def check_glibc_sin(readme):
    m = SIN.search(readme)
    if not m:
        raise SystemExit("the documentation's measured figures for glibc's sin are missing")
    version, arg, glibc_result, ulps, correct = m.groups()
    x, got, right = float.fromhex(arg), float.fromhex(glibc_result), float.fromhex(correct)
    mpmath.mp.prec = 3000
    exact = mpmath.sin(mpmath.mpf(x))
    if float(exact) != right:
        raise SystemExit(f"sin({arg}) rounds to {float(exact).hex()}, not {correct}")
    ulp = mpmath.mpf(2) ** (mpmath.floor(mpmath.log(abs(exact), 2)) - 52)
    measured = abs((mpmath.mpf(got) - exact) / ulp)
    if abs(measured - int(ulps.replace(",", ""))) >= 1:
        raise SystemExit(f"{glibc_result} is {mpmath.nstr(measured, 8)} ULP from sin({arg}), not {ulps}")
    libc = ctypes.CDLL(None)
    libc.gnu_get_libc_version.restype = ctypes.c_char_p
    if libc.gnu_get_libc_version().decode().startswith(version):
        libm = ctypes.CDLL("libm.so.6")
        libm.sin.restype, libm.sin.argtypes = ctypes.c_double, [ctypes.c_double]
        if libm.sin(x) != got:
            raise SystemExit(f"glibc {version}'s sin({arg}) is {libm.sin(x).hex()}, not {glibc_result}")


def main():
    tool, pages = sys.argv[1], sys.argv[2:]
    text = ""
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text += f.read()
    check_quor_watch_sample(tool, text)
    check_glibc_sin(text)
    print("the documentation's quor-watch sample and its figures for glibc's sin hold")


if __name__ == "__main__":
    main()
