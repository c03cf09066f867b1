// quor/internal/elementary_table_lanes.h - the float fast path on one vector
// of doubles, as the per-element functions take it (not installed): the
// reduction by pi/32, the table's rows, the short series of
// quor/internal/elementary_steps.h, every step a separate IEEE operation, so
// that each lane's double is the per-element function's. The lane sets
// without fused multiply-add (SSE2, NEON) include it inside their namespace,
// after elementary_steps.h and after defining, beside the loops' primitives,
//   D, M       vectors of doubles with + - * /, and their lane masks
//   TableRows(t, &sin_j, &cos_j)  the table's rows at j = k mod 64, from t's low bits
//   Sqrt, Abs, AtMostHalf, IsNegative, Select, CopySign
// It has no include guard and includes nothing, so that it can be included
// inside a namespace.

// The per-element functions' bounds (quor/internal/elementary_fast.h).
constexpr u64 TRIG_PLACES = elementary::TRIG_ERROR_PLACES;
constexpr u64 ACOS_PLACES = elementary::ACOS_ERROR_PLACES;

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

struct SinCosPair {
    D sin;
    D cos;
};

[[gnu::always_inline]] inline SinCosPair SinCosOfLanes(D x) {
    const D t = ShiftedQuotient(x);
    D sin_j, cos_j;
    TableRows(t, &sin_j, &cos_j);
    const SinCosOfR<D> reduced = EvaluateReduced(ReduceByPio32(x, t));
    return {SinFromTable(sin_j, cos_j, reduced), CosFromTable(sin_j, cos_j, reduced)};
}
