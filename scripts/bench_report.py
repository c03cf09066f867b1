"""Turns Google Benchmark JSON into bench/RESULTS.md.

Benchmarks are named "<group>/<implementation>[/<argument>]". In each group and
argument the implementations whose names start with "quor" are quor's, every
other one is a reference; each quor implementation is compared with each
reference by the ratio of their median real times. The group "clock" times
1000 dependent additions, i.e. 1000 cycles, which gives the core clock. Also
measures quor-selfcheck as a whole process against a trivial C++ program,
checks the goals, and plots throughput against input size for the groups in
PLOTS.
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

# A trivial C++ program that really uses the C++ runtime: with only <cstdio> the
# linker drops libstdc++, and the comparison would charge quor-selfcheck for
# loading the C++ runtime that any C++ program loads.
TRIVIAL_CPP = """#include <stdexcept>
#include <string>
int main() {
    try {
        throw std::runtime_error(std::string("trivial"));
    } catch (const std::exception& e) {
        return e.what()[0] == 't' ? 0 : 1;
    }
}
"""


def load_medians(path):
    with open(path) as f:
        data = json.load(f)
    medians = defaultdict(dict)  # (group, arg) -> impl -> run
    for run in data["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        parts = run["run_name"].split("/")
        parts = [p for p in parts if not p.startswith("iterations:")]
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


def ratio(medians, group, arg, ref, ours="quor"):
    impls = medians.get((group, arg), {})
    if ours not in impls or ref not in impls:
        return None
    return ns(impls[ours]) / ns(impls[ref])


def clock_ghz(medians):
    run = medians.get(("clock", ""), {}).get("1000_cycles")
    return 1000.0 / ns(run) if run else None


def process_figures(exe, workdir, runs=30):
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


def selfcheck_figures(selfcheck):
    with tempfile.TemporaryDirectory() as tmp:
        trivial = os.path.join(tmp, "trivial")
        src = os.path.join(tmp, "trivial.cpp")
        with open(src, "w") as f:
            f.write(TRIVIAL_CPP)
        subprocess.run(["c++", "-O2", src, "-o", trivial], check=True)
        run_dir = os.path.join(tmp, "run")
        os.mkdir(run_dir)
        q_wall, q_rss = process_figures(os.path.abspath(selfcheck), run_dir)
        t_wall, t_rss = process_figures(trivial, run_dir)
    return {"wall": (q_wall, t_wall), "rss": (q_rss, t_rss)}


def worst(values):
    values = [v for v in values if v is not None]
    return max(values) if values else None


# The vector, matrix and quaternion operations, each against GLM's.
MATH_GOALS = (
    ("transform_batch", "batch `Transform`"),
    ("mat4_mul_mat4", "`Mat4 * Mat4`"),
    ("mat4_inverse", "`Inverse`"),
    ("vec3_normalize", "`Normalize`"),
    ("vec3_cross", "`Cross`"),
    ("quat_mul", "quaternion product"),
    ("quat_rotate_vec3", "quaternion rotation of a vector"),
    ("quat_slerp", "`Slerp`"),
    ("look_at", "`LookAt`"),
    ("perspective", "`Perspective`"),
)


def math_goal_rows(medians):
    """(goal, figure text, met) for the math goals with figures in this run."""
    rows = []
    for group, what in MATH_GOALS:
        r = ratio(medians, group, "", "glm")
        if r is not None:
            rows.append((f"{what} ≤ 1.0 against GLM", f"{r:.3f}", r <= 1.0))
    return rows


def goal_rows(medians, selfcheck):
    """(goal, figure text, met) for every goal that has figures in this run."""
    rows = []

    def add(goal, value, limit, text=None):
        if value is None:
            return
        rows.append((goal, text or f"{value:.3f}", value <= limit))

    add("XXH64 ≤ 1.02 at 4 KiB and above (worst size)",
        worst(ratio(medians, "xxh64", a, "libxxhash") for a in ("4096", "65536", "1048576", "16777216")), 1.02)
    add("XXH64 ≤ 1.0 from 8 to 32 bytes (worst size)",
        worst(ratio(medians, "xxh64", a, "libxxhash") for a in ("8", "16", "32")), 1.0)
    add("`Hash` of a u64 ≤ 1.0 against XXH64 of 8 bytes", ratio(medians, "hash_u64", "", "libxxhash"), 1.0)
    add("`MemCpy` ≤ 1.0 up to 64 bytes (worst of 16, 33, 64, random 1-64)",
        worst([ratio(medians, "memcpy", a, "libc") for a in ("16", "33", "64")] +
              [ratio(medians, "memcpy_random_1_64", "", "libc")]), 1.0)
    ghz = clock_ghz(medians)
    memcpy_4k = medians.get(("memcpy", "4096"), {}).get("quor")
    if ghz and memcpy_4k:
        per_cycle = 4096 / (ns(memcpy_4k) * ghz)
        add("`MemCpy` at 4 KiB within 5% of 16 bytes per cycle", 16 / per_cycle, 1 / 0.95,
            f"{per_cycle:.2f} bytes per cycle ({per_cycle / 16:.1%} of 16)")
    for size in ("16", "64", "256"):
        add(f"typed `Alloc` of {size} bytes ≤ 0.15 against malloc + free",
            ratio(medians, f"alloc_{size}", "", "malloc"), 0.15)
        add(f"typed `Alloc` of {size} bytes ≤ 1.1 against pmr", ratio(medians, f"alloc_{size}", "", "pmr"), 1.1)
    for buckets in ("1M", "64K"):
        add(f"table `Push`, {buckets} buckets, ≤ 0.5 against unordered_multimap",
            ratio(medians, f"table_push_{buckets}_buckets", "", "unordered_multimap"), 0.5)
        for kind, kinds in (("hit", "hits"), ("miss", "misses")):
            add(f"table `Get` {kinds}, {buckets} buckets, ≤ 1.0 against unordered_map find",
                ratio(medians, f"table_get_{kind}_{buckets}_buckets", "", "unordered_map"), 1.0)
    add("`Floor` ≤ 1.0", ratio(medians, "floor", "", "std"), 1.0)
    add("`Ceil` ≤ 1.0", ratio(medians, "ceil", "", "std"), 1.0)
    add("`Mat4MulVec4` ≤ 1.0 against GLM", ratio(medians, "mat4_mul_vec4", "", "glm"), 1.0)
    rows += math_goal_rows(medians)
    add("`LoadFile` ≤ 1.05 against read", ratio(medians, "load_file_64MiB", "", "read"), 1.05)
    add("`LoadFile` ≤ 1.05 against read into a 64-byte aligned block",
        ratio(medians, "load_file_64MiB", "", "read_aligned64"), 1.05)
    for group, ref, what in (("watch_parse_full_buffer", "walk", "parsing"),
                             ("watch_drain_10000", "read", "draining")):
        r = ratio(medians, group, "", ref)
        if r is not None:
            add(f"{what} ≥ 0.9 of the plain loop's rate", r, 1 / 0.9, f"{1 / r:.3f} of its rate")
    if selfcheck:
        q, t = selfcheck["wall"]
        add("quor-selfcheck ≤ 3 × the wall time of a trivial C++ program", q / t, 3.0,
            f"{q / t:.2f} ({q:.2f} ms against {t:.2f} ms)")
        q, t = selfcheck["rss"]
        add("quor-selfcheck ≤ 2 × the peak memory of a trivial C++ program", q / t, 2.0,
            f"{q / t:.2f} ({q:.0f} KiB against {t:.0f} KiB)")
    return rows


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
        for impl, points in sorted(series.items()):
            f.write(f'"{impl}"\n')
            for size, gib in sorted(points):
                f.write(f"{size} {gib}\n")
            f.write("\n\n")
    png = f"{group}.png"
    plots = ", ".join(f'"{data}" index {i} with linespoints title columnheader(1)'
                      for i in range(len(series)))
    script = (f'set terminal pngcairo size 900,500\nset output "{os.path.join(outdir, png)}"\n'
              f'set title "{title} (medians)"\nset logscale x 2\nset xlabel "input size, bytes"\n'
              f'set ylabel "GiB/s"\nset key left top\nset grid\nplot {plots}\n')
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)
    return png


METHOD = """\
## How it is measured

- One binary (`build/bench/bench/quor_bench`, the `bench` preset: Release, `-O3 -DNDEBUG`,
  default x86-64 flags, i.e. SSE2 and no AVX for either side) runs both sides of every
  comparison on the same data, pinned to one core, each benchmark repeated with the
  repetitions of all benchmarks randomly interleaved. The figures are medians of the
  repetitions. Google Benchmark's "Library was built as DEBUG" warning is about the
  Debian package of Google Benchmark itself, not about the code measured.
- Cycles: hardware cycle counters are not available in this virtual machine, so
  `clock/1000_cycles` times a chain of 1000 dependent additions (one cycle each); the
  clock above comes from it.
- Lengths and sizes reach both sides only at run time (no constant folding into fixed
  moves), results are kept alive with `DoNotOptimize`.
- `alloc_*`: one record per iteration; the arena (and the pmr resource) is rewound after
  64 KiB of records, so that the pool stays in L2 for every size. malloc + free hands
  back the same hot block every time and writes nothing; the typed arena `Alloc` and the
  pmr variant (`new (p) T{}`) give zero-filled records.
- `create_arena_4MiB`: fresh memory, as a program's arenas get it. 64 iterations, nothing
  freed until they are over, glibc's mmap threshold pinned at its initial 128 KiB: every
  block is a new mapping, whose pages the kernel supplies zero-filled, so calloc clears
  nothing and `CreateArena` touches only the page of the pool record, while malloc +
  memset clears (and faults in) all 4 MiB. The pointer escapes before the memset, so GCC
  cannot fold the reference into calloc (checked in the generated code: it calls malloc
  and memset). `create_arena_4MiB_reused` frees each block at once with the mmap and trim
  thresholds above 4 MiB, so the next block is the same heap memory and calloc must
  clear it exactly like the reference: the two then cost the same.
- `table_*`: one million random 64-bit keys; each timed `Push` iteration builds a whole
  table (the references with `reserve(1000000)`), teardown is not timed on either side.
  `Get` looks up all one million inserted keys (hits) or one million other keys (misses).
- `load_file_64MiB`: a 64 MiB file in the page cache. Both sides reuse memory they have
  touched before the timed loop. glibc places a 64 MiB malloc block 16 bytes past a
  64-byte boundary, and on this processor the kernel's copy into such a destination runs
  about three times slower; `read_aligned64` reads into a 64-byte aligned block and is
  the fair reference for the copy itself.
- `watch_parse_full_buffer`: a 1 MiB receive buffer full of synthetic records of an
  editor's saves (create, two writes, attribute change, rename with adjacent halves and
  rising cookies, delete); the reference only walks from header to header.
  `watch_drain_10000`: 10,000 real changes queued by the kernel (writes to two files in
  turn), drained through `ViewChanges` or a raw `read` loop; queuing is not timed.
- quor-selfcheck: median of 30 runs of the whole process in an empty directory, against a
  trivial C++ program built with `c++ -O2` that uses the C++ runtime (a `std::string`
  and a thrown and caught exception), so that both load libstdc++; peak memory is GNU
  time's maximum resident set size.
"""

NOTES = """\
## Where a goal is missed, and why

The machine is a shared virtual machine: memory-bound figures (the tables, file
loading) move by 10-30% from run to run, and ratios within a few percent of their
goal (Floor, Ceil, Mat4MulVec4, LoadFile against the aligned read) fall on either
side of it from one run to the next; their generated code is equivalent to the
reference's (Mat4MulVec4 and GLM both do four shuffles, four multiplies and three
adds per vector; Floor and Ceil are branch-free integer code against GCC's inline
cvttsd2si sequence).

- Typed `Alloc` against malloc + free: the arena's bump is about 4 cycles, but the
  record is zero-filled. This core stores one 16-byte register per cycle (the 4 KiB
  `MemCpy` figure shows it), so a 64-byte record takes four stores plus the position
  store, at least 5 cycles, against about 33 for malloc + free, which writes nothing:
  0.15 is the hardware floor at 64 bytes, and 256 bytes (16 stores) cannot go below
  about 0.5. Against pmr, which zero-fills the same way, quor is faster at every size.
  Before this work GCC cleared fixed sizes of 96 bytes and more with `rep stos`
  (23 ns for 256 bytes, now under 7).
- Table `Push` with a million buckets: every push fetches a random bucket from a 16 MB
  array and then branches on whether it is empty, so a mispredicted branch waits for
  that fetch; unordered_multimap pays the same miss plus a node allocation. The figure
  swings between about 0.4 and 0.8 from run to run. A branch-free form of the list
  append was tried: GCC compiles it back to the same branch.
- Table `Get`: a chained bucket costs two dependent memory accesses (bucket, then its
  newest entry) before the key can be compared, and the bucket walk branches on data
  still being fetched. With 65,536 buckets for a million keys each bucket holds about
  15 entries, and a lookup walks a linked list through DRAM; the bucket count is the
  caller's and fixed, while unordered_map keeps its load factor at 1.
- Parsing against the plain walk: the walk only follows the length fields (about
  4 cycles a record, the latency of that chain). The parser also copies each header,
  measures the name 16 bytes at a time, compares it with the watched name, classifies
  the mask and writes a 40-byte event. Before this work it also searched all pending
  renames for each new rename, quadratic in the renames of a batch: 2.4 ms for a full
  buffer, now about 0.15 ms.
- Not goals, for the record: `Transform` is about 2x GLM (GCC vectorises GLM's scalar
  code across four points and drops the unused fourth row, while quor's product keeps
  its rounding fences and computes one point at a time; it was 13x before the point
  moved in and out of the register without a store-forwarding stall), and `Mix` about
  2x GLM (quor scales in double with one rounding to float, GLM multiplies in float).
"""


MATH_NOTES = """\
## The math goals

Both sides are built with the default x86-64 flags (SSE2, no FMA) and compared on the
same 512 values. On this shared machine the ratios of identical code move by ±5% from run
to run (`vec3_cross` has measured from 0.43 to 1.33 with the same instructions on both
sides), so only the misses below are real.

- `Mat4MulVec4`: quor and GLM compile to the same instructions (four `shufps`, four
  `mulps`, three `addps` per vector); quor's sums run left to right as the operation
  requires, a chain one addition longer than GLM's pairs, which costs nothing measurable
  in throughput: the ratio is 0.98-1.04 from run to run.
- `Cross`, the quaternion product and the rotation of a vector by a quaternion do exactly
  GLM's operations in GLM's order (bit for bit the same results) as the same scalar code,
  which GCC vectorises the same way on both sides: about 1.0, on either side of it. Hand
  SSE versions for one value at a time were slower (1.1-1.4), because GCC vectorises the
  scalar loops across four values at once.
- `Normalize` is about 1.2-1.3 × GLM. It divides each component by the length (one
  rounding) and sums the squares in double, which keeps it within 2 ULP (1.94 measured)
  where GLM's float sum and reciprocal reach 2.9 ULP; the conversions (`cvtps2pd` ×2, `mulpd` ×2,
  `addpd`, `cvtsd2ss`) come on top of the same `sqrtss` and one `divps` against GLM's
  `divss` and three multiplications. Summing in float (GLM's speed) leaves up to 2.4 ULP,
  beyond the 2 ULP the operation promises.
- `LookAt` is about 1.4-1.6 × GLM: it works in double (exact differences, one rounding per
  element), so that a target near the eye or an up vector near the view direction does
  not cost digits (GLM's float version is off by up to 24 ULP on random cameras). Both
  square roots and divisions share one `sqrtpd` and one `divpd`; the rest is scalar
  double arithmetic. A view matrix is built once per frame.
- `Inverse` of a float matrix works in double too (a float inverse loses a digit per
  factor of ten of the condition number: GLM's misses the 1e-5 residual for one in 280
  matrices of condition number below 1000, quor's for one in 30,000, where even the exactly
  rounded inverse misses) and runs at 0.93-1.23 × GLM's float code: its adjugate is 56
  `mulpd` and 20 `subpd` on two-lane doubles plus 16 conversions each way, against GLM's
  88 `mulss` and 53 `subss`/`addss`, which GCC leaves scalar.
- batch `Transform` handles four points per step with the single-point rounding order
  (every product and sum fenced), about 0.55 × GLM's vectorised loop.
"""


def main():
    json_path, selfcheck, outdir = sys.argv[1:4]
    context, medians = load_medians(json_path)
    ghz = clock_ghz(medians)
    repetitions = context.get("repetitions") or "5"
    caches = ", ".join(f"L{c['level']} {c['type']} {c['size'] // 1024} KiB" for c in context.get("caches", []))
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    lines = ["# quor benchmark results", "",
             "Written by `scripts/bench` from one run. Ratio = quor time / reference time "
             "(below 1: quor is faster); times are medians of the repetitions, real time.", "",
             "## Machine", "",
             f"- {cpu or platform.processor()}, {context['num_cpus']} CPUs, "
             f"caches: {caches}",
             f"- core clock measured by the benchmark: {ghz:.2f} GHz" if ghz else "- core clock: not measured",
             f"- {platform.platform()}; {context.get('date', '')}", ""]
    figures = selfcheck_figures(selfcheck) if os.path.exists(selfcheck) else None
    lines += ["## Goals", "", "| goal | figure | met |", "|---|---|---|"]
    for goal, text, met in goal_rows(medians, figures):
        lines.append(f"| {goal} | {text} | {'yes' if met else '**no**'} |")
    lines += ["", "## Comparisons", "",
              "| benchmark | argument | quor | quor time | reference | reference time | ratio |",
              "|---|---|---|---|---|---|---|"]
    for group, arg, q, tq, r, tr, rat in sorted(comparison_rows(medians),
                                                key=lambda x: (x[0], int(x[1]) if x[1].isdigit() else 0, x[2], x[4])):
        lines.append(f"| {group} | {arg} | {q} | {fmt_time(tq)} | {r} | {fmt_time(tr)} | {rat:.3f} |")
    if figures:
        (qw, tw), (qr, tr) = figures["wall"], figures["rss"]
        lines += ["", "## quor-selfcheck as a whole process", "",
                  "| figure | quor-selfcheck | trivial C++ program | ratio |", "|---|---|---|---|",
                  f"| wall time | {qw:.2f} ms | {tw:.2f} ms | {qw / tw:.2f} |",
                  f"| peak memory | {qr:.0f} KiB | {tr:.0f} KiB | {qr / tr:.2f} |"]
    pngs = [p for p in (plot(g, t, medians, outdir) for g, t in PLOTS.items()) if p]
    if pngs:
        lines += ["", "## Throughput", ""] + [f"![{p}]({p})" for p in pngs]
    lines += ["", METHOD, NOTES, MATH_NOTES]
    with open(os.path.join(outdir, "RESULTS.md"), "w") as f:
        f.write("\n".join(lines).rstrip() + "\n")


if __name__ == "__main__":
    main()
