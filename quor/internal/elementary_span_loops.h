// quor/internal/elementary_span_loops.h - the span kernels of the float
// elementary functions (not installed), written once over a vector lane set:
// each quor/arch/elementary_*.h includes it inside its own namespace, under its
// instruction set's target, after defining
//   D          a vector of doubles
//   Floats     a vector of FLOATS floats, twice as many as a D holds
//   LoadFloats, StoreFloats
//   LoadLowHalf, LoadHighHalf  the first or last FLOATS/2 floats at p, as doubles
//   StoreNarrowed(p, lo, hi)   lo's and hi's lanes rounded to floats, stored at p
//   ModerateLanes, UnitLanes   bit i set where float lane i has 2^-27 <= |x| <
//                              FAST_LIMIT, or |x| <= 1
//   UndecidedLanes(y, places)  bit i set where NearFloatMidpoint holds for y's lane i
// and after including the lanes of its fast path (elementary_table_lanes.h or
// elementary_fma_lanes.h): SinLanes, CosLanes, TanLanes and AcosLanes of one D,
// SinCosOfLanes giving both, and their error bounds TRIG_PLACES and
// ACOS_PLACES in units of the result's last double place. It has no include
// guard and includes nothing, so that it can be included inside a namespace.
//
// A lane that the fast path cannot decide, or whose argument is out of its
// range (NaN, infinite, tiny, huge), and every element of a tail shorter than
// a block, is given the per-element function's result: every element is
// therefore that function's result, bit for bit.

constexpr u32 ALL_LANES = (u32{1} << FLOATS) - 1;

// out[i] = ONE(x[i]) for i < n: FAST on whole blocks, ONE for the lanes it
// leaves and the tail. `out` may be `x` itself.
template <D (*FAST)(D), float (*ONE)(float), u32 (*IN_RANGE)(Floats), u64 ERROR_PLACES>
[[gnu::always_inline]] inline void MapSpan(const float* x, float* out, u64 n) {
    u64 i = 0;
    for (; i + FLOATS <= n; i += FLOATS) {
        const Floats v = LoadFloats(x + i);
        const D lo = FAST(LoadLowHalf(x + i));
        const D hi = FAST(LoadHighHalf(x + i));
        const u32 redo = (~IN_RANGE(v) | UndecidedLanes(lo, ERROR_PLACES) |
                          UndecidedLanes(hi, ERROR_PLACES) << (FLOATS / 2)) & ALL_LANES;
        if (redo == 0) [[likely]] {
            StoreNarrowed(out + i, lo, hi);
            continue;
        }
        float in[FLOATS];
        StoreFloats(in, v);
        StoreNarrowed(out + i, lo, hi);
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

[[gnu::always_inline]] inline SinCosLanes DecidedSinCosLanes(D x) {
    const SinCosPair both = SinCosOfLanes(x);
    return {both.sin, both.cos, UndecidedLanes(both.sin, TRIG_PLACES) | UndecidedLanes(both.cos, TRIG_PLACES)};
}

// sin_out[i], cos_out[i] = SinCos(x[i]) for i < n, the same way; either output
// may be `x` itself.
[[gnu::always_inline]] inline void SinCosSpanLanes(const float* x, float* sin_out, float* cos_out, u64 n) {
    u64 i = 0;
    for (; i + FLOATS <= n; i += FLOATS) {
        const Floats v = LoadFloats(x + i);
        const SinCosLanes lo = DecidedSinCosLanes(LoadLowHalf(x + i));
        const SinCosLanes hi = DecidedSinCosLanes(LoadHighHalf(x + i));
        const u32 redo = (~ModerateLanes(v) | lo.undecided | hi.undecided << (FLOATS / 2)) & ALL_LANES;
        float in[FLOATS];
        if (redo != 0) [[unlikely]] StoreFloats(in, v);
        StoreNarrowed(sin_out + i, lo.sin, hi.sin);
        StoreNarrowed(cos_out + i, lo.cos, hi.cos);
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
    MapSpan<SinLanes, quor::Sin, ModerateLanes, TRIG_PLACES>(x, out, n);
}
inline void CosSpan(const float* x, float* out, u64 n) {
    MapSpan<CosLanes, quor::Cos, ModerateLanes, TRIG_PLACES>(x, out, n);
}
inline void TanSpan(const float* x, float* out, u64 n) {
    MapSpan<TanLanes, quor::Tan, ModerateLanes, TRIG_PLACES>(x, out, n);
}
inline void AcosSpan(const float* x, float* out, u64 n) {
    MapSpan<AcosLanes, quor::Acos, UnitLanes, ACOS_PLACES>(x, out, n);
}
inline void SinCosSpan(const float* x, float* sin_out, float* cos_out, u64 n) {
    SinCosSpanLanes(x, sin_out, cos_out, n);
}
