// quor/arch/math_batch_neon.h - the moves of the NEON batch kernels: four
// vectors of three or four floats between their records and the registers that
// hold one component each, by NEON's structure loads and stores
// (quor/arch/math_batch.h has the formulas).
#pragma once

#include <arm_neon.h>

#include "quor/arch/math_batch.h"
#include "quor/base.h"

namespace quor::detail::batch {

[[gnu::always_inline]] inline float32x4_t Register(const Lanes<4>& x) { return (float32x4_t)x.v; }
[[gnu::always_inline]] inline Lanes<4> FromRegister(float32x4_t x) { return {(Lanes<4>::Floats)x}; }

template <>
[[gnu::always_inline]] inline Vec3Lanes<4> LoadVec3s<4>(const float* p) {
    const float32x4x3_t v = vld3q_f32(p);
    return {FromRegister(v.val[0]), FromRegister(v.val[1]), FromRegister(v.val[2])};
}

template <>
[[gnu::always_inline]] inline void StoreVec3s<4>(const Vec3Lanes<4>& v, float* p) {
    vst3q_f32(p, float32x4x3_t{{Register(v.x), Register(v.y), Register(v.z)}});
}

template <>
[[gnu::always_inline]] inline Vec4Lanes<4> LoadVec4s<4>(const float* p) {
    const float32x4x4_t v = vld4q_f32(p);
    return {FromRegister(v.val[0]), FromRegister(v.val[1]), FromRegister(v.val[2]), FromRegister(v.val[3])};
}

template <>
[[gnu::always_inline]] inline void StoreVec4s<4>(const Vec4Lanes<4>& v, float* p) {
    vst4q_f32(p, float32x4x4_t{{Register(v.x), Register(v.y), Register(v.z), Register(v.w)}});
}

template <>
[[gnu::always_inline]] inline bool ArePositiveNormal<4>(const Lanes<4>& x) {
    const uint32x4_t shifted = vsubq_u32(vreinterpretq_u32_f32(Register(x)), vdupq_n_u32(0x00800000u));
    return vminvq_u32(vcltq_u32(shifted, vdupq_n_u32(0x7F800000u - 0x00800000u))) != 0;
}

template <>
[[gnu::always_inline]] inline Lanes<4> Sqrt<4>(const Lanes<4>& x) {
    return FromRegister(vsqrtq_f32(Register(x)));
}

}  // namespace quor::detail::batch
