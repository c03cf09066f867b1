// quor/internal/math_batch.h - the kernel sets behind the batch forms of
// quor/math_batch.h (not installed): one table of kernels per instruction set,
// so that the tests can run every set the processor has against the
// per-element operations.
#pragma once

#include "quor/base.h"
#include "quor/internal/cpu.h"
#include "quor/matrix.h"
#include "quor/quat.h"
#include "quor/vector.h"

namespace quor::detail {

// The kernels of one instruction set. Each takes `count` elements at every
// pointer (`count` floats for the component-wise sums, differences, mixes and
// lerps, which treat vectors of any size as their floats); the spans were checked by the caller.
// `last` is the fourth component the points are extended with.
struct MathBatchKernels {
    const char* name;
    void (*transform_points)(const Matrix<float, 4>& m, float last, const Vector<float, 3>* in,
                             Vector<float, 3>* out, u64 count);
    void (*transform)(const Matrix<float, 4>& m, const Vector<float, 4>* in, Vector<float, 4>* out, u64 count);
    void (*multiply)(const Matrix<float, 4>* a, const Matrix<float, 4>* b, Matrix<float, 4>* out, u64 count);
    void (*multiply_fixed_a)(const Matrix<float, 4>& a, const Matrix<float, 4>* b, Matrix<float, 4>* out, u64 count);
    void (*multiply_fixed_b)(const Matrix<float, 4>* a, const Matrix<float, 4>& b, Matrix<float, 4>* out, u64 count);
    void (*normalize3)(const Vector<float, 3>* in, Vector<float, 3>* out, u64 count);
    void (*normalize4)(const Vector<float, 4>* in, Vector<float, 4>* out, u64 count);
    void (*cross)(const Vector<float, 3>* a, const Vector<float, 3>* b, Vector<float, 3>* out, u64 count);
    void (*dot3)(const Vector<float, 3>* a, const Vector<float, 3>* b, float* out, u64 count);
    void (*dot4)(const Vector<float, 4>* a, const Vector<float, 4>* b, float* out, u64 count);
    void (*quat_multiply)(const Quat* a, const Quat* b, Quat* out, u64 count);
    void (*rotate)(const Quat* q, const Vector<float, 3>* v, Vector<float, 3>* out, u64 count);
    void (*rotate_fixed)(const Quat& q, const Vector<float, 3>* v, Vector<float, 3>* out, u64 count);
    void (*slerp)(const Quat* a, const Quat* b, float t, Quat* out, u64 count);
    void (*add)(const float* a, const float* b, float* out, u64 count);
    void (*subtract)(const float* a, const float* b, float* out, u64 count);
    void (*mix)(const float* a, const float* b, double t, float* out, u64 count);
    void (*lerp)(const float* a, const float* b, float t, float* out, u64 count);
};

// The portable kernels: the per-element kernels of quor/arch/portable.h in a
// loop, the reference the others are tested against (and the only ones of a
// QUOR_PORTABLE build).
QUOR_API const MathBatchKernels& PortableMathBatchKernels();

// The kernels of `level` (at most Cpu().offered): SSE2, AVX2 or AVX-512 on
// x86-64, NEON on aarch64 at Base, the portable ones elsewhere.
QUOR_API const MathBatchKernels& MathBatchKernelsOf(CpuLevel level);

}  // namespace quor::detail
