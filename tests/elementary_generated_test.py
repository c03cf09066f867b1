#!/usr/bin/env python3
"""Checks that the elementary functions' constants are what their generators
print: the block in quor/elementary.cpp is the output of
scripts/elementary-coefficients, the block in quor/internal/elementary_fast.h
that of scripts/elementary-coefficients fast, verbatim, and
tests/elementary_hard_cases.h is the output of scripts/elementary-hard-cases.

    elementary_generated_test.py SOURCE_DIR
"""
import subprocess
import sys
from pathlib import Path


def output(root, script, *args):
    return subprocess.run([sys.executable, str(root / "scripts" / script), *args], check=True,
                          capture_output=True, text=True).stdout


def main():
    root = Path(sys.argv[1])
    errors = []
    if output(root, "elementary-coefficients") not in (root / "quor/elementary.cpp").read_text():
        errors.append("quor/elementary.cpp does not hold the output of scripts/elementary-coefficients")
    if output(root, "elementary-coefficients", "fast") not in (root / "quor/internal/elementary_fast.h").read_text():
        errors.append("quor/internal/elementary_fast.h does not hold the output of scripts/elementary-coefficients fast")
    if output(root, "elementary-hard-cases") != (root / "tests/elementary_hard_cases.h").read_text():
        errors.append("tests/elementary_hard_cases.h is not the output of scripts/elementary-hard-cases")
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        sys.exit(1)
    print("the constants and the hard cases are their generators' output")


if __name__ == "__main__":
    main()
