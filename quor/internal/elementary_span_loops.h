// quor/internal/elementary_span_loops.h - the span kernels of the float
// elementary functions (not installed), written once over a vector lane set:
// each quor/arch/elementary_*.h includes it inside its own namespace, under its
// instruction set's target, after quor/internal/elementary_steps.h and after
// defining
//   D, M       vectors of doubles with + - * /, and their lane masks
//   Floats     a vector of FLOATS floats, twice as many as a D holds
//   LoadFloats, StoreFloats, LowHalf, HighHalf (floats to doubles), Narrow
//   ModerateLanes, UnitLanes   bit i set where float lane i has 2^-27 <= |x| <
//                              FAST_LIMIT, or |x| <= 1
//   UndecidedLanes(y, places)  bit i set where NearFloatMidpoint holds for y's lane i
//   TableRows(t, &sin_j, &cos_j)  the table's rows at j = k mod 64, from t's low bits
//   Sqrt, Abs, AtMostHalf, IsNegative, Select, CopySign
// It has no include guard and includes nothing, so that it can be included
// inside a namespace.
//
// A lane that the fast path cannot decide, or whose argument is out of its
// range (NaN, infinite, tiny, huge), and every element of a tail shorter than
// a block, is given the per-element function's result: every element is
// therefore that function's result, bit for bit.

// The fast path of each function on one vector of doubles.
[[gnu::always_inline]] inline D SinLanes(D x) {
    const D t = ShiftedQuotient(x);
    D sin_j, cos_j;
    TableRows(t, &sin_j, &cos_j);
    return SinFromTable(sin_j, cos_j, EvaluateReduced(ReduceByPio32(x, t)));
}

[[gnu::always_inline]] inline D CosLanes(D x) {
    const D t = ShiftedQuotient(x);
    D sin_j, cos_j;
    TableRows(t, &sin_j, &cos_j);
    return CosFromTable(sin_j, cos_j, EvaluateReduced(ReduceByPio32(x, t)));
}

[[gnu::always_inline]] inline D TanLanes(D x) {
    const D t = ShiftedQuotient(x);
    D sin_j, cos_j;
    TableRows(t, &sin_j, &cos_j);
    return TanFromTable(sin_j, cos_j, EvaluateReduced(ReduceByPio32(x, t)));
}

// The choices of elementary::AcosCase as lane selects: sqrt is taken on every
// lane, as the per-element function takes it.
[[gnu::always_inline]] inline D AcosLanes(D x) {
    const D a = Abs(x);
    const M small = AtMostHalf(a);
    const D t = CopySign(Select(small, a, Sqrt((D(1.0) - a) * D(0.5))), x);
    const D m = Select(small, D(-1.0), D(2.0));
    const D f = Select(small, D(0.5), Select(IsNegative(x), D(1.0), D(0.0)));
    return AcosFromParts(t, m, f);
}

constexpr u32 ALL_LANES = (u32{1} << FLOATS) - 1;

// out[i] = ONE(x[i]) for i < n: FAST on whole blocks, ONE for the lanes it
// leaves and the tail. `out` may be `x` itself.
template <D (*FAST)(D), float (*ONE)(float), u32 (*IN_RANGE)(Floats), u64 ERROR_PLACES>
[[gnu::always_inline]] inline void MapSpan(const float* x, float* out, u64 n) {
    u64 i = 0;
    for (; i + FLOATS <= n; i += FLOATS) {
        const Floats v = LoadFloats(x + i);
        const D lo = FAST(LowHalf(v));
        const D hi = FAST(HighHalf(v));
        const u32 redo = (~IN_RANGE(v) | UndecidedLanes(lo, ERROR_PLACES) |
                          UndecidedLanes(hi, ERROR_PLACES) << (FLOATS / 2)) & ALL_LANES;
        if (redo == 0) [[likely]] {
            StoreFloats(out + i, Narrow(lo, hi));
            continue;
        }
        float in[FLOATS];
        StoreFloats(in, v);
        StoreFloats(out + i, Narrow(lo, hi));
        for (u32 lanes = redo; lanes != 0; lanes &= lanes - 1) {
            const u32 lane = static_cast<u32>(__builtin_ctz(lanes));
            out[i + lane] = ONE(in[lane]);
        }
    }
    for (; i < n; ++i) out[i] = ONE(x[i]);
}

// Sine and cosine of one vector of doubles, and the lanes the rounding test
// leaves open in either.
struct SinCosLanes {
    D sin;
    D cos;
    u32 undecided;
};

[[gnu::always_inline]] inline SinCosLanes SinCosOfLanes(D x) {
    const D t = ShiftedQuotient(x);
    D sin_j, cos_j;
    TableRows(t, &sin_j, &cos_j);
    const SinCosOfR<D> reduced = EvaluateReduced(ReduceByPio32(x, t));
    const D s = SinFromTable(sin_j, cos_j, reduced);
    const D c = CosFromTable(sin_j, cos_j, reduced);
    return {s, c, UndecidedLanes(s, elementary::TRIG_ERROR_PLACES) | UndecidedLanes(c, elementary::TRIG_ERROR_PLACES)};
}

// sin_out[i], cos_out[i] = SinCos(x[i]) for i < n, the same way; either output
// may be `x` itself.
[[gnu::always_inline]] inline void SinCosSpanLanes(const float* x, float* sin_out, float* cos_out, u64 n) {
    u64 i = 0;
    for (; i + FLOATS <= n; i += FLOATS) {
        const Floats v = LoadFloats(x + i);
        const SinCosLanes lo = SinCosOfLanes(LowHalf(v));
        const SinCosLanes hi = SinCosOfLanes(HighHalf(v));
        const u32 redo = (~ModerateLanes(v) | lo.undecided | hi.undecided << (FLOATS / 2)) & ALL_LANES;
        float in[FLOATS];
        if (redo != 0) [[unlikely]] StoreFloats(in, v);
        StoreFloats(sin_out + i, Narrow(lo.sin, hi.sin));
        StoreFloats(cos_out + i, Narrow(lo.cos, hi.cos));
        for (u32 lanes = redo; lanes != 0; lanes &= lanes - 1) {
            const u32 lane = static_cast<u32>(__builtin_ctz(lanes));
            const SinCosResult<float> sc = quor::SinCos(in[lane]);
            sin_out[i + lane] = sc.sin;
            cos_out[i + lane] = sc.cos;
        }
    }
    for (; i < n; ++i) {
        const SinCosResult<float> sc = quor::SinCos(x[i]);
        sin_out[i] = sc.sin;
        cos_out[i] = sc.cos;
    }
}

// The kernels of this lane set, as elementary_spans.cpp's table takes them.
inline void SinSpan(const float* x, float* out, u64 n) {
    MapSpan<SinLanes, quor::Sin, ModerateLanes, elementary::TRIG_ERROR_PLACES>(x, out, n);
}
inline void CosSpan(const float* x, float* out, u64 n) {
    MapSpan<CosLanes, quor::Cos, ModerateLanes, elementary::TRIG_ERROR_PLACES>(x, out, n);
}
inline void TanSpan(const float* x, float* out, u64 n) {
    MapSpan<TanLanes, quor::Tan, ModerateLanes, elementary::TRIG_ERROR_PLACES>(x, out, n);
}
inline void AcosSpan(const float* x, float* out, u64 n) {
    MapSpan<AcosLanes, quor::Acos, UnitLanes, elementary::ACOS_ERROR_PLACES>(x, out, n);
}
inline void SinCosSpan(const float* x, float* sin_out, float* cos_out, u64 n) {
    SinCosSpanLanes(x, sin_out, cos_out, n);
}
