"""Turns Google Benchmark JSON into bench/RESULTS.md.

Benchmarks are named "<group>/<implementation>[/<argument>]". In each group and
argument the implementations whose names start with "quor" are quor's, every
other one is a reference; each quor implementation is compared with each
reference by the ratio of their median real times. Also measures quor-selfcheck
as a whole process against a trivial C++ program, and plots throughput against
input size for the groups listed in PLOTS.
"""
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

PLOTS = {"xxh64": "XXH64 throughput", "memcpy": "MemCpy throughput"}


def load_medians(path):
    with open(path) as f:
        data = json.load(f)
    medians = defaultdict(dict)  # (group, arg) -> impl -> run
    for run in data["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        parts = run["run_name"].split("/")
        group, impl, arg = parts[0], parts[1], "/".join(parts[2:])
        medians[(group, arg)][impl] = run
    return data["context"], medians


def ns(run):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["real_time"] * scale


def fmt_time(t):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t:.3g} ns"


def comparison_rows(medians):
    rows = []
    for (group, arg), impls in medians.items():
        ours = sorted(i for i in impls if i.startswith("quor"))
        refs = sorted(i for i in impls if not i.startswith("quor"))
        for q in ours:
            for r in refs:
                tq, tr = ns(impls[q]), ns(impls[r])
                rows.append((group, arg, q, tq, r, tr, tq / tr))
    return rows


def process_figures(exe, workdir, runs=20):
    """Median wall time (ms) and peak RSS (KiB) of `exe` run in `workdir`.

    The peak comes from GNU time: a child forked from this Python process would
    report Python's own resident size as its peak.
    """
    walls, rss = [], []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([exe], cwd=workdir, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        walls.append((time.perf_counter() - start) * 1e3)
        timed = subprocess.run(["/usr/bin/time", "-f", "%M", exe], cwd=workdir, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        rss.append(int(timed.stderr.strip().splitlines()[-1]))
    return statistics.median(walls), statistics.median(rss)


def selfcheck_rows(selfcheck):
    with tempfile.TemporaryDirectory() as tmp:
        trivial = os.path.join(tmp, "trivial")
        src = os.path.join(tmp, "trivial.cpp")
        with open(src, "w") as f:
            f.write("#include <cstdio>\nint main() { std::fputs(\"\", stderr); }\n")
        subprocess.run(["c++", "-O2", src, "-o", trivial], check=True)
        run_dir = os.path.join(tmp, "run")
        os.mkdir(run_dir)
        q_wall, q_rss = process_figures(os.path.abspath(selfcheck), run_dir)
        t_wall, t_rss = process_figures(trivial, run_dir)
    return [("wall time", f"{q_wall:.2f} ms", f"{t_wall:.2f} ms", q_wall / t_wall),
            ("peak memory", f"{q_rss:.0f} KiB", f"{t_rss:.0f} KiB", q_rss / t_rss)]


def plot(group, title, medians, outdir):
    series = defaultdict(list)
    for (g, arg), impls in medians.items():
        if g != group or not arg.isdigit():
            continue
        for impl, run in impls.items():
            if "bytes_per_second" in run:
                series[impl].append((int(arg), run["bytes_per_second"] / 2**30))
    if not series:
        return None
    data = os.path.join(outdir, f"{group}.dat")
    with open(data, "w") as f:
        for impl, points in series.items():
            f.write(f'"{impl}"\n')
            for size, gib in sorted(points):
                f.write(f"{size} {gib}\n")
            f.write("\n\n")
    png = f"{group}.png"
    plots = ", ".join(f'"{data}" index {i} with linespoints title columnheader(1)'
                      for i in range(len(series)))
    script = (f'set terminal pngcairo size 900,500\nset output "{os.path.join(outdir, png)}"\n'
              f'set title "{title}"\nset logscale x 2\nset xlabel "bytes"\n'
              f'set ylabel "GiB/s"\nset key left top\nset grid\nplot {plots}\n')
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)
    return png


def main():
    json_path, selfcheck, outdir = sys.argv[1:4]
    context, medians = load_medians(json_path)
    lines = ["# quor benchmark results", "",
             "Written by `scripts/bench` from one run: medians of 5 repetitions, real time. "
             "Ratio = quor time / reference time (below 1: quor is faster).", "",
             "## Machine", "",
             f"- {context.get('host_name', platform.node())}, {platform.machine()}, "
             f"{context['num_cpus']} CPUs at {context['mhz_per_cpu']} MHz, "
             f"caches: " + ", ".join(f"L{c['level']} {c['type']} {c['size'] // 1024} KiB"
                                     for c in context.get("caches", [])),
             f"- {platform.platform()}; library built {context.get('library_build_type', '?')}", "",
             "## Comparisons", "",
             "| benchmark | argument | quor | quor time | reference | reference time | ratio |",
             "|---|---|---|---|---|---|---|"]
    for group, arg, q, tq, r, tr, ratio in comparison_rows(medians):
        lines.append(f"| {group} | {arg} | {q} | {fmt_time(tq)} | {r} | {fmt_time(tr)} | {ratio:.3f} |")
    if os.path.exists(selfcheck):
        lines += ["", "## quor-selfcheck as a whole process", "",
                  "Median of 20 runs against a trivial C++ program (`main` writing nothing).", "",
                  "| figure | quor-selfcheck | trivial program | ratio |", "|---|---|---|---|"]
        for name, q, t, ratio in selfcheck_rows(selfcheck):
            lines.append(f"| {name} | {q} | {t} | {ratio:.2f} |")
    pngs = [p for p in (plot(g, t, medians, outdir) for g, t in PLOTS.items()) if p]
    if pngs:
        lines += ["", "## Throughput", ""] + [f"![{p}]({p})" for p in pngs]
    with open(os.path.join(outdir, "RESULTS.md"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
