"""Turns Google Benchmark JSON into bench/RESULTS.md.

Usage: bench_report.py SELFCHECK OUTDIR JSON...  (the runs of one `scripts/bench`;
benchmarks that change their process's conditions run in a JSON of their own).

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


def run_label(context):
    """The label of a run made with QUOR_KERNELS set ("avx2"), or "" for a run
    with the kernels the processor offers."""
    return context.get("QUOR_KERNELS", "")


def labelled(group, label):
    """The group name under which a run labelled `label` files `group`."""
    return f"{group} [{label}]" if label else group


def load_medians(paths):
    """The median run of every benchmark, by (group, arg) and implementation;
    each carries "cv", its repetitions' coefficient of variation (real time).
    Groups of a run made with QUOR_KERNELS set are filed under labelled(). Also
    returns the first run's context and every run's context by label."""
    context = None
    contexts = {}
    medians = defaultdict(dict)  # (group, arg) -> impl -> run
    cvs = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = context or data["context"]
        label = run_label(data["context"])
        contexts.setdefault(label, data["context"])
        for run in data["benchmarks"]:
            if run.get("aggregate_name") not in ("median", "cv"):
                continue
            parts = run["run_name"].split("/")
            parts = [p for p in parts if not p.startswith("iterations:")]
            group, impl, arg = labelled(parts[0], label), parts[1], "/".join(parts[2:])
            if run["aggregate_name"] == "median":
                medians[(group, arg)][impl] = run
            else:
                cvs[(group, arg, impl)] = run["real_time"]
    for (group, arg, impl), cv in cvs.items():
        if impl in medians.get((group, arg), {}):
            medians[(group, arg)][impl]["cv"] = cv
    return context, contexts, medians


def ns(run, clock="real_time"):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run[clock] * scale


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
                cpu = ns(impls[q], "cpu_time") / ns(impls[r], "cpu_time")
                rows.append((group, arg, q, tq, r, tr, tq / tr, cpu))
    return rows


def ratio(medians, group, arg, ref, ours="quor"):
    impls = medians.get((group, arg), {})
    if ours not in impls or ref not in impls:
        return None
    return ns(impls[ours]) / ns(impls[ref])


def spread(medians, *runs):
    """The relative spread of a figure made of the medians of `runs`, each
    (group, arg, impl): the coefficients of variation of their repetitions
    added in quadrature, or None when a run lacks one."""
    cvs = [medians.get((g, a), {}).get(i, {}).get("cv") for g, a, i in runs]
    if not cvs or any(cv is None for cv in cvs):
        return None
    return sum(cv * cv for cv in cvs) ** 0.5


def pair_spread(medians, group, arg, ref, ours="quor"):
    return spread(medians, (group, arg, ours), (group, arg, ref))


def cycles_spread(medians, group, arg, impl="quor"):
    return spread(medians, (group, arg, impl), ("clock", "", "1000_cycles"))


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


def worst_size(medians, group, args, ref, ours="quor"):
    """(largest ratio, its argument) over `args`, or (None, None) without figures."""
    found = [(r, a) for a in args if (r := ratio(medians, group, a, ref, ours)) is not None]
    return max(found) if found else (None, None)


def size_text(arg):
    n = int(arg)
    for unit, scale in (("MiB", 2**20), ("KiB", 2**10)):
        if n >= scale and n % scale == 0:
            return f"{n // scale} {unit}"
    return f"{n} B"


def cycles(medians, group, arg, impl="quor"):
    """Core cycles of one iteration of `group/impl/arg`, from the measured clock."""
    ghz = clock_ghz(medians)
    run = medians.get((group, arg), {}).get(impl)
    return ns(run) * ghz if ghz and run else None


# Goal rows: (goal, value, limit, figure text or None, relative spread or None).
# A goal is met when value <= limit by more than the spread (see verdict).

def hash_goal_rows(medians):
    small, small_at = worst_size(medians, "xxh64", ("8", "16", "32"), "libxxhash_inline")
    rows = [("XXH64 at 8, 16, 32 B ≤ 1.0 against inlined libxxhash (worst size)", small, 1.0,
             small and f"{small:.3f} at {size_text(small_at)}",
             small and pair_spread(medians, "xxh64", small_at, "libxxhash_inline"))]
    # The lane update's multiply chain takes 8 bytes per lane and four lanes in
    # parallel: 4 bytes per cycle at best on this core.
    rates = [(int(a) / c, a) for a in ("4096", "65536", "1048576", "16777216")
             if (c := cycles(medians, "xxh64", a))]
    if rates:
        rate, at = min(rates)
        rows.append(("XXH64 at 4 KiB and above ≥ 0.97 of 4 bytes per cycle (slowest size)",
                     0.97 / (rate / 4), 1.0, f"{rate:.2f} bytes per cycle ({rate / 4:.1%} of 4) at {size_text(at)}",
                     cycles_spread(medians, "xxh64", at)))
    # The one-shot hash must leave the thread's state as InitHash + HashAdd
    # would; `quor_stateless` is the same hash without that store, so the two
    # figures side by side give its cost.
    def with_state_cost(group, arg):
        r = ratio(medians, group, arg, "libxxhash_inline")
        bare = ratio(medians, group, arg, "libxxhash_inline", "quor_stateless")
        return r and (f"{r:.3f} ({bare:.3f} without the state store, which costs {r - bare:.3f})"
                      if bare else f"{r:.3f}")
    for arg in ("0", "4", "8"):
        r = ratio(medians, "xxh64", arg, "libxxhash_inline")
        rows.append((f"XXH64 of {arg} B ≤ 1.05 against inlined libxxhash", r, 1.05, with_state_cost("xxh64", arg),
                     r and pair_spread(medians, "xxh64", arg, "libxxhash_inline")))
    for group, shape in (("xxh64_random_0_8", "independent calls"), ("xxh64_random_0_8_chain", "a latency chain")):
        rows.append((f"XXH64 of lengths 0-8 changing per call, {shape}, ≤ 1.05 against inlined libxxhash",
                     ratio(medians, group, "", "libxxhash_inline"), 1.05, with_state_cost(group, ""),
                     pair_spread(medians, group, "", "libxxhash_inline")))
    rows.append(("`Hash` of a u64 ≤ 1.0 against inlined libxxhash of 8 bytes",
                 ratio(medians, "hash_u64", "", "libxxhash_inline"), 1.0, None,
                 pair_spread(medians, "hash_u64", "", "libxxhash_inline")))
    return rows


MEMCPY_SIZES = ("16", "33", "64", "96", "128", "200", "256", "512", "1024", "2048", "4096", "16384",
                "65536", "262144", "1048576")


def memcpy_goal_rows(medians, contexts):
    """The copy goals of every run: the processor's own kernels, and the run
    with QUOR_KERNELS=avx2 (glibc capped at its AVX2 version alike)."""
    rows = []
    for label in sorted(contexts):
        run = f", run with QUOR_KERNELS={label}" if label else ""
        for group, what in (("memcpy", "`MemCpy`"), ("memcpy_misaligned", "`MemCpy` with misaligned ends")):
            group = labelled(group, label)
            r, at = worst_size(medians, group, MEMCPY_SIZES, "libc")
            rows.append((f"{what} at every size from 16 B to 1 MiB ≤ 1.0 against glibc memcpy (worst size){run}", r,
                         1.0, r and f"{r:.3f} at {size_text(at)}", r and pair_spread(medians, group, at, "libc")))
        for lengths in ("1_64", "1_512"):
            group = labelled(f"memcpy_random_{lengths}", label)
            rows.append((f"`MemCpy` of random lengths {lengths.replace('_', '-')} ≤ 1.0 against glibc memcpy{run}",
                         ratio(medians, group, "", "libc"), 1.0, None, pair_spread(medians, group, "", "libc")))
    return rows


def kernels_text(context):
    """Which copy and clearing kernels a run used, and glibc's setting, from
    the context the benchmarks record."""
    copy = context.get("quor_copy_kernel")
    if copy is None:
        return "kernels not recorded"
    text = (f"copies: {copy}, rep movsb {context.get('quor_rep_movsb', '?')}; "
            f"clears: {context.get('quor_clear_kernel', '?')}, rep stosb {context.get('quor_rep_stosb', '?')}")
    if context.get("QUOR_KERNELS"):
        text += f"; QUOR_KERNELS={context['QUOR_KERNELS']}"
    if context.get("GLIBC_TUNABLES"):
        text += f"; GLIBC_TUNABLES={context['GLIBC_TUNABLES']}"
    return text


def cpu_name():
    """The processor's name: /proc/cpuinfo's model name on x86-64, lscpu's on
    aarch64 (whose /proc/cpuinfo names no model), or nothing."""
    try:
        with open("/proc/cpuinfo") as f:
            return next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        return next(line.split(":", 1)[1].strip() for line in out.splitlines() if line.startswith("Model name"))
    except (OSError, subprocess.CalledProcessError, StopIteration):
        return ""


def has_avx2():
    try:
        with open("/proc/cpuinfo") as f:
            return any(line.startswith("flags") and " avx2" in line for line in f)
    except OSError:
        return False


def create_goal_rows(medians):
    """Creating and releasing a table or an arena in a default process, against
    constructing an unordered_map and rehashing it to the same buckets."""
    rows = []
    for group, ref, what in (("create_hash_table", "unordered_map", "`CreateHashTable(1031)` and release"),
                             ("create_arena", "pmr", "`CreateArena(MB(4))` and release")):
        rows.append((f"{what} in a default process ≤ 3.0 against {ref}",
                     ratio(medians, group, "", ref), 3.0, None, pair_spread(medians, group, "", ref)))
    return rows


def store_bytes_per_cycle(context):
    """The widest store of the run's clearing kernel: 64 bytes with AVX-512, 32
    with AVX2, 16 with SSE2."""
    clear = context.get("quor_clear_kernel", "")
    if clear.startswith("avx512"):
        return 64
    if clear.startswith("avx2") or (not clear and has_avx2()):
        return 32
    return 16


def alloc_goal_rows(medians, context):
    rows = [("typed `Alloc` of 4 KiB ≤ 1.0 against a bump pointer + memset",
             ratio(medians, "alloc_4096", "", "bump_memset"), 1.0, None,
             pair_spread(medians, "alloc_4096", "", "bump_memset"))]
    for size, limit in (("16", 0.15), ("64", 0.16), ("256", 0.6)):
        rows.append((f"typed `Alloc` of {size} B ≤ {limit} against malloc + free",
                     ratio(medians, f"alloc_{size}", "", "malloc"), limit, None,
                     pair_spread(medians, f"alloc_{size}", "", "malloc")))
    for size in ("512", "1024", "4096"):
        # The store limit: one 16-byte store per cycle; 4 KiB records are held
        # to one store of the clearing kernel's width per cycle (32 bytes with
        # AVX2, 64 with AVX-512).
        per_cycle = store_bytes_per_cycle(context) if size == "4096" else 16
        c = cycles(medians, f"alloc_{size}", "")
        floor = int(size) / per_cycle
        rows.append((f"typed `Alloc` of {size_text(size)} records within 1.25 × the store limit "
                     f"({floor:.0f} cycles at {per_cycle} B per cycle)",
                     c and c / floor, 1.25, c and f"{c / floor:.3f} ({c:.0f} cycles)",
                     cycles_spread(medians, f"alloc_{size}", "")))
    for size in ("16", "64", "256"):
        rows.append((f"typed `Alloc` of {size_text(size)} ≤ 1.1 against pmr (zero-filled both)",
                     ratio(medians, f"alloc_{size}", "", "pmr"), 1.1, None,
                     pair_spread(medians, f"alloc_{size}", "", "pmr")))
    return rows


def table_goal_rows(medians):
    rows = []
    for buckets in ("1M", "64K"):
        group = f"table_push_{buckets}_buckets"
        rows.append((f"table `Push`, {buckets} buckets, ≤ 0.5 against unordered_multimap (same buckets)",
                     ratio(medians, group, "", "unordered_multimap"), 0.5, None,
                     pair_spread(medians, group, "", "unordered_multimap")))
        for kind, kinds in (("hit", "hits"), ("miss", "misses")):
            group = f"table_get_{kind}_{buckets}_buckets"
            rows.append((f"table `Get` {kinds}, 1M keys, {buckets} buckets, shuffled, ≤ 1.0 against "
                         f"unordered_map find (same buckets)",
                         ratio(medians, group, "", "unordered_map"), 1.0, None,
                         pair_spread(medians, group, "", "unordered_map")))
    return rows


def watch_goal_rows(medians):
    rows = []
    for group, ref, what, share in (("watch_parse_full_buffer", "walk", "watcher record parsing", 0.6),
                                    ("watch_drain_10000", "read", "drain of 10,000 queued changes", 0.95)):
        r = ratio(medians, group, "", ref)
        rows.append((f"{what} ≥ {share} of the plain loop's rate", r and r * share, 1.0,
                     r and f"{1 / r:.3f} of its rate", pair_spread(medians, group, "", ref)))
    return rows


# The vector, matrix and quaternion operations, each against GLM's loop, built
# by bench/vector_bench.cpp at each of the flag sets below (the benchmarks'
# argument). The per-element operations are held to GLM at -O2 and -O3 (the
# x86-64 baseline) and reported at -O3 -march=native beside them; the batch
# forms to half of GLM's loop at -O3 and to GLM's loop at -O3 -march=native.
MATH_FLAGS = (("O2", "-O2"), ("O3", "-O3"), ("O3_native", "-O3 -march=native"))

MATH_GOALS = (
    ("mat4_mul_vec4", "`Mat4MulVec4`"),
    ("transform_vec3", "`Transform` of one point"),
    ("mat4_mul_mat4", "`Mat4 * Mat4`"),
    ("mat4_inverse", "`Inverse`"),
    ("vec4_add", "`Vec4 + Vec4`"),
    ("vec4_dot", "`Dot` (Vec4)"),
    ("vec3_cross", "`Cross`"),
    ("vec3_normalize", "`Normalize` (Vec3)"),
    ("vec4_normalize", "`Normalize` (Vec4)"),
    ("vec4_mix", "`Mix` (Vec4)"),
    ("vec3_mix", "`Mix` (Vec3)"),
    ("vec4_lerp", "`Lerp` (Vec4)"),
    ("vec3_lerp", "`Lerp` (Vec3)"),
    ("quat_mul", "quaternion product"),
    ("quat_rotate_vec3", "quaternion rotation of a vector"),
    ("quat_to_mat4", "`QuatToMat4`"),
    ("quat_slerp", "`Slerp`"),
    ("look_at", "`LookAt`"),
    ("perspective", "`Perspective`"),
)

BATCH_GOALS = (
    ("batch_transform_points", "`TransformPoints`"),
    ("batch_transform_vectors", "`TransformVectors`"),
    ("batch_mat4_mul_vec4", "`Transform` (Vec4)"),
    ("batch_mat4_mul_mat4", "`Multiply` (Mat4, one right operand)"),
    ("batch_mat4_mul_mat4_pairs", "`Multiply` (Mat4 pairs)"),
    ("batch_vec3_normalize", "`Normalize` (Vec3)"),
    ("batch_vec3_cross", "`Cross`"),
    ("batch_vec4_dot", "`Dot` (Vec4)"),
    ("batch_vec4_add", "`Add` (Vec4)"),
    ("batch_vec4_mix", "`Mix` (Vec4)"),
    ("batch_vec3_mix", "`Mix` (Vec3)"),
    ("batch_vec4_lerp", "`Lerp` (Vec4)"),
    ("batch_vec3_lerp", "`Lerp` (Vec3)"),
    ("batch_quat_mul", "`Multiply` (Quat)"),
    ("batch_quat_rotate_vec3", "`Rotate`"),
    ("batch_quat_slerp", "`Slerp`"),
)


def math_goal_rows(medians):
    rows = []
    for group, what in MATH_GOALS:
        for arg, flags in MATH_FLAGS[:2]:
            rows.append((f"{what} ≤ 1.0 against GLM's loop, both at {flags}", ratio(medians, group, arg, "glm"), 1.0,
                         None, pair_spread(medians, group, arg, "glm")))
    for group, what in BATCH_GOALS:
        for (arg, flags), limit in zip((MATH_FLAGS[1], MATH_FLAGS[2]), (0.5, 1.0)):
            rows.append((f"batch {what} ≤ {limit} against GLM's loop at {flags}", ratio(medians, group, arg, "glm"),
                         limit, None, pair_spread(medians, group, arg, "glm")))
    return rows


def math_flag_lines(medians):
    """The math table: per operation quor / GLM's loop at every flag set."""
    def cell(group, arg):
        r = ratio(medians, group, arg, "glm")
        return f"{r:.2f}" if r is not None else "-"

    rows = [f"| {what} | " + " | ".join(cell(group, arg) for arg, _ in MATH_FLAGS) + " |"
            for group, what in MATH_GOALS + tuple((g, "batch " + w) for g, w in BATCH_GOALS)
            if any(ratio(medians, group, arg, "glm") is not None for arg, _ in MATH_FLAGS)]
    if not rows:
        return []
    return ["", "## Math against GLM at each set of flags", "",
            "quor / GLM's loop over the same 512 values, both compiled with the flags of the column"
            " (the batch forms are the library's own code, chosen at run time; only GLM's loop"
            " changes with the flags).", "",
            "| operation | " + " | ".join(flags for _, flags in MATH_FLAGS) + " |",
            "|---|" + "---|" * len(MATH_FLAGS)] + rows


# The rows of bench/same_bits_bench.cpp: each operation as the library computes
# it, with its fences but without the NaN step, and as plain expressions.
SAME_BITS = (
    ("same_bits_cross", "`Cross`"),
    ("same_bits_length", "`Length` (three components)"),
    ("same_bits_normalize", "`Normalize` (three components)"),
    ("same_bits_mat4_mul_mat4", "`Mat4 * Mat4`"),
    ("same_bits_quat_mul", "quaternion product"),
)


def same_bits_lines(medians):
    """The "cost of same bits" table: per operation the three times and the
    shares of the fences and of the NaN step, or nothing without the rows."""
    def time(group, impl):
        run = medians.get((group, ""), {}).get(impl)
        return ns(run) if run else None

    def text(value, fmt):
        return fmt(value) if value is not None else "-"

    rows = []
    for group, what in SAME_BITS:
        quor, fenced, plain = (time(group, impl) for impl in ("quor", "fenced", "plain"))
        if quor is None or plain is None:
            continue
        nan_step = quor / fenced if fenced else None
        fences = fenced / plain if fenced else None
        rows.append(f"| {what} | {fmt_time(quor)} | {text(fenced, fmt_time)} | {fmt_time(plain)} | "
                    f"{text(fences, lambda x: f'{x:.2f}')} | {text(nan_step, lambda x: f'{x:.2f}')} | "
                    f"{quor / plain:.2f} |")
    if not rows:
        return []
    return ["", "## Cost of same bits", "",
            "What the flag-independence costs on x86-64 (bench/same_bits_bench.cpp): the library's"
            " operation (`quor`), the same arithmetic with the fences against contraction but without"
            " the step that makes every NaN the one NaN (`fenced`), and as plain expressions compiled"
            " with the benchmark's flags (`plain`, which without `-mfma` gives the same numbers)."
            " Fences = fenced / plain, NaN step = quor / fenced, total = quor / plain.", "",
            "| operation | quor | fenced | plain | fences | NaN step | total |",
            "|---|---|---|---|---|---|---|"] + rows


# The float elementary functions per call against glibc's, and their span forms
# against SLEEF's deterministic vector functions of the same width, in both of
# SLEEF's accuracy classes (u10: within 1 ULP; u35: within 3.5 ULP).
ELEMENTARY_GOALS = (
    ("sin", "`Sin`"),
    ("cos", "`Cos`"),
    ("sincos", "`SinCos`"),
    ("tan", "`Tan`"),
    ("acos", "`Acos`"),
)
ELEMENTARY_WIDTHS = ("sse2", "avx2", "avx512")


def elementary_goal_rows(medians):
    rows = []
    for group, what in ELEMENTARY_GOALS:
        rows.append((f"float {what} ≤ 1.0 of glibc's time per call", ratio(medians, group, "float", "glibc"), 1.0,
                     None, pair_spread(medians, group, "float", "glibc")))
    for group, what in ELEMENTARY_GOALS:
        for width in ELEMENTARY_WIDTHS:
            for ref in ("sleef_u10", "sleef_u35"):
                span = f"{group}_span"
                rows.append((f"{what} span, {width}, ≤ 1.0 of SLEEF's deterministic {ref[6:]} of that width",
                             ratio(medians, span, width, ref), 1.0, None, pair_spread(medians, span, width, ref)))
    return rows


def verdict(value, limit, rel_spread):
    """"yes" when value is below limit by more than the spread, "**no**" when
    above it by more than the spread, else undecided: noise could flip it."""
    margin = rel_spread or 0.0
    if value <= limit / (1 + margin):
        return "yes"
    if value > limit * (1 + margin):
        return "**no**"
    return "undecided (within the spread)"


def goal_rows(medians, contexts, selfcheck):
    """(goal, figure text, spread text, verdict) for every goal with figures in this run."""
    main_context = contexts.get("", next(iter(contexts.values()), {}))
    candidates = (hash_goal_rows(medians) + memcpy_goal_rows(medians, contexts) +
                  alloc_goal_rows(medians, main_context) + create_goal_rows(medians) + table_goal_rows(medians))
    candidates += [("`Floor` ≤ 1.0", ratio(medians, "floor", "", "std"), 1.0, None,
                    pair_spread(medians, "floor", "", "std")),
                   ("`Ceil` ≤ 1.0", ratio(medians, "ceil", "", "std"), 1.0, None,
                    pair_spread(medians, "ceil", "", "std")),
                   ]
    candidates += math_goal_rows(medians)
    candidates += elementary_goal_rows(medians)
    for group, what in (("mat4_inverse", "`Inverse`"), ("mat4_mul_mat4", "`Mat4 * Mat4`")):
        candidates.append((f"{what} ≤ 1.0 against GLM with intrinsics at -O3", ratio(medians, group, "O3", "glm_simd"),
                           1.0, None, pair_spread(medians, group, "O3", "glm_simd")))
    candidates.append(("`LoadFile` ≤ 1.05 against read into a 64-byte aligned block",
                       ratio(medians, "load_file_64MiB", "", "read"), 1.05, None,
                       pair_spread(medians, "load_file_64MiB", "", "read")))
    candidates += watch_goal_rows(medians) + tree_goal_rows(medians)
    if selfcheck:
        q, t = selfcheck["wall"]
        candidates.append(("quor-selfcheck ≤ 3 × the wall time of a trivial C++ program", q / t, 3.0,
                           f"{q / t:.2f} ({q:.2f} ms against {t:.2f} ms)", None))
        q, t = selfcheck["rss"]
        candidates.append(("quor-selfcheck ≤ 2 × the peak memory of a trivial C++ program", q / t, 2.0,
                           f"{q / t:.2f} ({q:.0f} KiB against {t:.0f} KiB)", None))
    candidates += alloc_growth_goal_rows(medians)
    rows = []
    for goal, value, limit, text, rel_spread in candidates:
        if value is None:
            continue
        spread_text = f"±{rel_spread:.1%}" if rel_spread is not None else "—"
        rows.append((goal, text or f"{value:.3f}", spread_text, verdict(value, limit, rel_spread)))
    return rows


def alloc_growth_goal_rows(medians):
    """Small allocations from a zero `Arena{}` grow linearly: the time per
    allocation for 64K requests stays within 1.5 times that for 8K."""
    def per_alloc(count):
        run = medians.get(("zero_arena_small_allocs", str(count)), {}).get("quor")
        return ns(run) / count if run else None
    small, large = per_alloc(8192), per_alloc(65536)
    if small is None or large is None:
        return []
    growth = large / small
    return [("small allocations from a zero `Arena{}`: time per allocation for 64K ≤ 1.5 × for 8K",
             growth, 1.5, f"{growth:.2f}",
             spread(medians, ("zero_arena_small_allocs", "8192", "quor"), ("zero_arena_small_allocs", "65536", "quor")))]


# Written by scripts/bench-tree: quor-watch -r and inotifywait -r as processes.
TREE_JSON = "build/bench/results/tree.json"


def tree_goal_rows(medians):
    """The tree watcher's goals: draining against the flat watcher, setup
    against inotifywait -r, and memory per directory against inotifywait's."""
    rows = []
    kept = medians.get(("tree_keep_files_memory", ""), {}).get("quor", {})
    if "bytes_per_kept_file" in kept:
        # The record of inode, size and modification time beside the node costs
        # less than the node itself.
        rows.append(("memory per file kept with `TreeOption::KeepFiles` ≤ the node memory per entry without it",
                     kept["bytes_per_kept_file"] / kept["node_bytes_per_entry"], 1.0,
                     f"{kept['bytes_per_kept_file']:.1f} bytes against {kept['node_bytes_per_entry']:.1f} "
                     f"({kept['files']:.0f} files)", None))
    for group, what in (("tree_drain_10000", "draining"), ("tree_drain_spread", "draining over 10,000 directories")):
        r = ratio(medians, group, "", "flat")
        if r is not None:
            rows.append((f"tree watcher {what} ≥ 0.9 of the flat watcher's rate", r * 0.9, 1.0,
                         f"{1 / r:.3f} of its rate", pair_spread(medians, group, "", "flat")))
    if not os.path.exists(TREE_JSON):
        return rows
    with open(TREE_JSON) as f:
        tree = json.load(f)
    q, ref = tree["quor"], tree["inotifywait"]
    rows.append((f"`quor-watch -r` setup of {tree['dirs']} directories and {tree['files']} files ≤ "
                 "inotifywait -r's time to \"Watches established.\"",
                 q["setup_ms"] / ref["setup_ms"], 1.0,
                 f"{q['setup_ms'] / ref['setup_ms']:.3f} ({q['setup_ms']:.0f} ms against {ref['setup_ms']:.0f} ms)",
                 None))
    setup = medians.get(("tree_setup_10000_dirs", ""), {}).get("quor", {})
    nodes = f", node memory {setup['node_bytes_per_dir']:.0f} bytes" if "node_bytes_per_dir" in setup else ""
    rows.append(("resident memory per watched directory ≤ inotifywait -r's",
                 q["bytes_per_dir"] / ref["bytes_per_dir"], 1.0,
                 f"{q['bytes_per_dir']:.0f} bytes against {ref['bytes_per_dir']:.0f}{nodes}", None))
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


# What the code measured runs, by processor family (platform.machine()): the
# flags, what is chosen at run time, and where the cycles come from. The x86-64
# text is that of the machine behind RESULTS.md.
MACHINE_METHOD = {
    "x86_64": """\
- One binary (`build/bench/bench/quor_bench`, the `bench` preset: Release, `-O3 -DNDEBUG`,
  default x86-64 flags, so the code compiled here uses SSE2 and no AVX) runs both sides of
  every comparison on the same data, pinned to one core, each benchmark repeated with the
  repetitions of all benchmarks randomly interleaved. The figures are medians of the
  repetitions. Google Benchmark's "Library was built as DEBUG" warning is about the
  Debian package of Google Benchmark itself, not about the code measured.
- What runs beyond the compile flags: glibc's `memcpy` and `memset` choose their versions
  at run time, and so do `MemCpy`'s copies of more than 64 bytes, the clearing of
  records of 1 KiB and more, and the batch math forms (the kernels each run used are
  listed under Machine). On an AVX-512 processor glibc runs
  `__memmove_avx512_unaligned_erms` (checked in gdb), with `rep movsb` from 2112 bytes up
  to the L2 size. `scripts/bench` runs the `memcpy` rows a second time as an AVX2-only
  processor would: `QUOR_KERNELS=avx2` caps quor's kernels and
  `GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,-AVX512VL` makes glibc run
  `__memmove_avx_unaligned_erms`; those rows carry the label `[avx2]`. Everything else is
  SSE2, but for the math benchmarks built at `-O3 -march=native` (see below).
- Cycles: hardware cycle counters are not available in this virtual machine, so
  `clock/1000_cycles` times a chain of 1000 dependent additions (one cycle each); the
  clock above comes from it, and every bytes-per-cycle figure uses it.
""",
    "aarch64": """\
- One binary (`build/bench/bench/quor_bench`, the `bench` preset built natively: Release,
  `-O3 -DNDEBUG`, default aarch64 flags, so the code compiled here uses NEON) runs both
  sides of every comparison on the same data, pinned to one core, each benchmark repeated
  with the repetitions of all benchmarks randomly interleaved. The figures are medians of
  the repetitions. Google Benchmark's "Library was built as DEBUG" warning is about the
  Debian package of Google Benchmark itself, not about the code measured.
- What runs beyond the compile flags: glibc's `memcpy` chooses its version at run time by
  the core's identification register and SVE; `MemCpy` always takes its NEON copy.
- Cycles: `clock/1000_cycles` times a chain of 1000 dependent additions (one cycle each);
  the clock above comes from it, and every bytes-per-cycle figure uses it (the generic
  timer counts at a fixed rate, not in core cycles).
""",
}

METHOD_TAIL = """\
- Lengths and sizes reach both sides only at run time (no constant folding into fixed
  moves), results are kept alive with `DoNotOptimize`. Loops over a stream of keys,
  lengths or pieces step through 4096 entries with a mask, not a `%`, the same for
  both sides.
- `xxh64*`, `hash_u64`: `libxxhash_inline` is xxhash.h compiled into the benchmark unit
  with `XXH_INLINE_ALL` and the same flags as quor, the form a user who wants speed
  builds; both inline sides are inlined into the timed loop. `libxxhash_shared` is the
  Debian shared library, called.
- `xxh64_random_0_8`: lengths 0 to 8 drawn per call from one stream, the same for both
  sides, in independent calls (throughput) and, as `xxh64_random_0_8_chain`, with each
  input starting where the previous hash points (latency).
- `xxh64*/quor_stateless`: quor's hash without the store of the thread's state that the
  one-shot `XXHash64` must make; the goal rows state its difference from `quor`.
- `alloc_*`: one record per iteration; the arena and the pmr resource are rewound after
  64 KiB of records, so that the pool stays in L2 for every size. The pmr resource is a
  `monotonic_buffer_resource` over a caller's 4 MiB buffer (touched beforehand) with
  `null_memory_resource` upstream, rewound by `release()` to that buffer's start, as
  `Reset` rewinds the arena's pool: neither side fetches memory in the loop. `alloc_N`
  compares zero-filled records (the typed `Alloc`, and `allocate` on the resource with the
  record cleared by the same code the typed `Alloc` clears with, so that the pair compares
  the bookkeeping and not two ways of clearing; malloc + free, which hands back the same
  hot block and writes nothing, for scale); `alloc_raw_N` compares uncleared bytes
  (`AllocAlign` and `allocate`). `bump_memset` is a pointer bumped through the same kind of
  4 MiB buffer and `memset` of the record as GCC compiles it (`rep stosq` for these fixed
  sizes).
- `create_arena_4MiB`: fresh memory. 64 iterations, nothing given back until they are
  over, glibc's mmap threshold pinned at its initial 128 KiB: quor's pool and glibc's block
  are new mappings, whose pages the kernel supplies zero-filled, so `CreateArena` touches
  only the page of the pool record, while malloc + memset clears (and faults in) all 4 MiB.
  The pointer escapes before the memset, so GCC cannot fold the reference into calloc.
  `mallopt` also ends glibc's dynamic mmap threshold and slowed every later pmr figure
  about tenfold, so `scripts/bench` runs these in a second process after all the others.
- `create_hash_table`, `create_arena`: create and release in a default process, in the
  steady state a program reaches once one 4 MiB pool has been freed (glibc has then raised
  its mmap threshold, pools come from the heap and calloc clears them), checked with
  `mallinfo2` before timing; against `unordered_map` construction plus `rehash(1031)`, and
  for the arena a `monotonic_buffer_resource` of 4 MiB over new/delete that takes its
  buffer. They run in a third process that never called `mallopt`.
- `table_*`: one million random 64-bit keys; each timed `Push` iteration builds a whole
  table, teardown is not timed on either side. The std maps without a suffix have about
  the quor table's bucket count: `reserve(1000000)` beside the 1,000,000-bucket table, and
  beside the 65,536-bucket one `rehash(65536)` with a maximum load factor that keeps it
  (libstdc++ rounds up to a prime of its own; the `buckets` counter shows the count it
  took); `*_per_key` is that map reserved for a million keys instead, about one bucket per
  key, as a user who sizes the map for its keys has it, and the main reference.
  absl's open addressing has no bucket count to set and always reserves for all keys.
  `Get` looks up all one million inserted keys (hits) in a shuffled order, not the order
  of insertion, or one million other keys (misses).
- `load_file_64MiB`: a 64 MiB file in the page cache. Both sides reuse memory they have
  touched before the timed loop. `read` reads into a 64-byte aligned block, as the arena's
  result is aligned. glibc places a 64 MiB malloc block 16 bytes past a 64-byte boundary,
  and on this processor the kernel's copy into such a destination runs about three times
  slower; `read_malloc` reads into such a block, for scale.
- `memcpy_misaligned`: the sizes of `memcpy`, with source and destination each offset by
  1 to 63 bytes from a 64-byte boundary, the offsets shuffled and cycled in the same order
  for both sides.
- `watch_parse_full_buffer`: a 1 MiB receive buffer full of synthetic records of an
  editor's saves (create, two writes, attribute change, rename with adjacent halves and
  rising cookies, delete); the reference only walks from header to header.
  `watch_drain_10000`: 10,000 real changes queued by the kernel (writes to two files in
  turn), drained through `ViewChanges` or a raw `read` loop; queuing is not timed.
- `tree_drain_10000`: 10,000 real writes queued by the kernel, to 100 files in 100
  directories two levels below the root (`quor`, drained through `ViewTreeChanges`,
  each event with its path built) or to 100 files in one directory (`flat`, drained
  through `ViewChanges`); files are written in turn so that no record is merged.
  `tree_drain_spread`: one file created in each of 10,000 directories (three levels below
  the root, cold in the caches), against the same 10,000 names in one directory watched by
  the flat watcher, and against a raw `read` loop over one watch per directory of the same
  kind of tree (the kernel's part alone); creating and removing are not timed.
  `tree_setup_10000_dirs`: `WatchTree` and `CloseTree` of 10,000 directories holding
  100,000 files, against `nftw` adding one watch per directory (what inotifywait -r
  does); `node_bytes_per_dir` is the node arena's use divided by the directories.
  `tree_keep_files_memory`: the same tree watched with `TreeOption::KeepFiles`;
  `bytes_per_kept_file` is its node arena's use less that of a watch without the option,
  divided by the files; `node_bytes_per_entry` is the node arena's use without the option
  divided by the entries.
  `scripts/bench-tree` runs `quor-watch -r` and `inotifywait -m -r` on the same tree,
  5 rounds alternating which goes first, and takes the median time from the start of
  each process to its "watching" / "Watches established." line and its VmRSS then;
  the same on an empty directory gives each tool's memory without a tree.
- The math rows compare with GLM in its default configuration (`glm`), in a loop over the
  same 512 values; for `Mat4 * Vec4`, `Mat4 * Mat4` and `Inverse`, `glm_simd` is GLM built
  in a unit of its own with `GLM_FORCE_INTRINSICS` and aligned types, its fastest form on
  this compiler. `build/bench/bench/quor_math_bench_O2`, `_O3` and `_O3_native` are the
  same benchmarks built at `-O2`, `-O3` and `-O3 -march=native` (the argument in their
  names), each an executable of its own; the `batch_*` rows time one call of the batch
  form over the 512 values, whose kernel the library chose at run time (AVX-512 on this
  machine; `QUOR_KERNELS=avx2` or `base` runs the AVX2 or SSE2 kernels).
- `same_bits_*`: the cost of the same bits everywhere, on the arrays of the math rows: the
  library's operation against the same formula, in the same order, with its products fenced
  but no NaN step (`fenced`; for `Mat4 * Mat4` the library's SSE2 lanes without it) and as
  plain expressions (`plain`), which GCC may vectorize; `Normalize` has no fence, so it has
  no `fenced` row.
- quor-selfcheck: median of 30 runs of the whole process in an empty directory, against a
  trivial C++ program built with `c++ -O2` that uses the C++ runtime (a `std::string`
  and a thrown and caught exception), so that both load libstdc++; peak memory is GNU
  time's maximum resident set size.
"""

def main():
    selfcheck, outdir, json_paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    context, contexts, medians = load_medians(json_paths)
    ghz = clock_ghz(medians)
    repetitions = context.get("repetitions") or "5"
    caches = ", ".join(f"L{c['level']} {c['type']} {c['size'] // 1024} KiB" for c in context.get("caches", []))
    cpu = cpu_name()
    lines = ["# quor benchmark results", "",
             "Written by `scripts/bench` from one run. Ratio = quor time / reference time "
             "(below 1: quor is faster); times are medians of the repetitions, real time.", "",
             "## Machine", "",
             f"- {cpu or platform.processor()}, {context['num_cpus']} CPUs, "
             f"caches: {caches}",
             f"- core clock measured by the benchmark: {ghz:.2f} GHz" if ghz else "- core clock: not measured",
             f"- {platform.platform()}; {context.get('date', '')}"]
    for label in sorted(contexts):
        what = f"the run with QUOR_KERNELS={label}" if label else "the main run"
        lines.append(f"- kernels of {what}: {kernels_text(contexts[label])}")
    lines.append("")
    figures = selfcheck_figures(selfcheck) if os.path.exists(selfcheck) else None
    lines += ["## Goals", "",
              "The spread is that of the figure over the repetitions of this run (the coefficients of"
              " variation of the medians it is made of, added in quadrature). A goal is met only when"
              " its figure is past the bar by more than the spread, missed when it is short of the bar"
              " by more than the spread, and undecided in between.", "",
              "| goal | figure | spread | met |", "|---|---|---|---|"]
    for goal, text, spread_text, met in goal_rows(medians, contexts, figures):
        lines.append(f"| {goal} | {text} | {spread_text} | {met} |")
    lines += ["", "## Comparisons", "",
              "The last column is the ratio of the CPU times of the same medians: on a busy machine"
              " other processes' time slices on the pinned core count in real time but not in CPU"
              " time, so where the two columns differ the CPU ratio is the one to trust.", "",
              "| benchmark | argument | quor | quor time | reference | reference time | ratio | CPU ratio |",
              "|---|---|---|---|---|---|---|---|"]
    for group, arg, q, tq, r, tr, rat, cpu in sorted(comparison_rows(medians),
                                                     key=lambda x: (x[0], int(x[1]) if x[1].isdigit() else 0,
                                                                    x[2], x[4])):
        lines.append(f"| {group} | {arg} | {q} | {fmt_time(tq)} | {r} | {fmt_time(tr)} | {rat:.3f} | {cpu:.3f} |")
    if figures:
        (qw, tw), (qr, tr) = figures["wall"], figures["rss"]
        lines += ["", "## quor-selfcheck as a whole process", "",
                  "| figure | quor-selfcheck | trivial C++ program | ratio |", "|---|---|---|---|",
                  f"| wall time | {qw:.2f} ms | {tw:.2f} ms | {qw / tw:.2f} |",
                  f"| peak memory | {qr:.0f} KiB | {tr:.0f} KiB | {qr / tr:.2f} |"]
    lines += math_flag_lines(medians)
    lines += same_bits_lines(medians)
    pngs = [p for p in (plot(g, t, medians, outdir) for g, t in PLOTS.items()) if p]
    if pngs:
        lines += ["", "## Throughput", ""] + [f"![{p}]({p})" for p in pngs]
    machine = MACHINE_METHOD.get(platform.machine(), f"- Built and run on {platform.machine()}.\n")
    lines += ["", "## How it is measured", "", machine + METHOD_TAIL, "## Notes", "",
              "Where a goal is missed, and why, with the evidence for it: [NOTES.md](NOTES.md), kept by hand"
              " beside this file."]
    with open(os.path.join(outdir, "RESULTS.md"), "w") as f:
        f.write("\n".join(lines).rstrip() + "\n")


if __name__ == "__main__":
    main()
