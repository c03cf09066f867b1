// The inputs of the golden-bits families (tests/golden_bits.cpp), for every
// test that wants the same kinds of values: a fixed sequence made from integer
// bits alone (so that no compiler flag can change it), with NaNs of every kind,
// zeros, subnormals, infinities and huge values among ordinary ones (about one
// value in eight is special).
#pragma once

#include <bit>
#include <iterator>
#include <type_traits>

#include "quor/math.h"

namespace golden {

using quor::Matrix;
using quor::Quat;
using quor::u32;
using quor::u64;
using quor::Vector;

// The state of the sequence; ResetInputs starts it again.
inline u64 g_state = 0x5eed;

inline void ResetInputs() { g_state = 0x5eed; }

inline u64 Next() {
    u64 z = (g_state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

inline constexpr u32 SPECIAL_FLOATS[] = {
    0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x00800000, 0x7f7fffff, 0xff7fffff, 0x7f800000,
    0xff800000, 0x7fc00000, 0xffc00000, 0x7fc12345, 0xff812345, 0x7f800001, 0x3f800000, 0xbf800000,
    0x7149f2ca, 0x0d000000,
};

// A float: special, of any exponent, or (mostly) of magnitude 2^-8 to 2^8.
inline float RandomFloat() {
    const u64 r = Next();
    const u32 bits = static_cast<u32>(r);
    switch ((r >> 32) % 8) {
        case 0:
            return std::bit_cast<float>(SPECIAL_FLOATS[(r >> 40) % std::size(SPECIAL_FLOATS)]);
        case 1:
            return std::bit_cast<float>(bits);
        default:
            return std::bit_cast<float>((bits & 0x807fffffu) | (119u + static_cast<u32>((r >> 40) % 16)) << 23);
    }
}

// A double: special, of any exponent, or (mostly) of magnitude 2^-8 to 2^8.
inline double RandomDouble() {
    const u64 r = Next();
    const u64 bits = Next();
    switch (r % 8) {
        case 0:
            return static_cast<double>(std::bit_cast<float>(SPECIAL_FLOATS[(r >> 8) % std::size(SPECIAL_FLOATS)]));
        case 1:
            return std::bit_cast<double>(bits);
        default:
            return std::bit_cast<double>((bits & 0x800fffffffffffffull) | (1015ull + (r >> 8) % 16) << 52);
    }
}

template <u32 N>
Vector<float, N> RandomVec() {
    Vector<float, N> x;
    for (float& c : x.v) c = RandomFloat();
    return x;
}

template <u32 N>
Vector<double, N> RandomDVec() {
    Vector<double, N> x;
    for (double& c : x.v) c = RandomDouble();
    return x;
}

template <typename T>
Matrix<T, 4> RandomMat() {
    Matrix<T, 4> m;
    for (u32 i = 0; i < 16; ++i) {
        // Each draw in its own type: a float through double would lose a signalling NaN's signal.
        if constexpr (std::is_same_v<T, float>) {
            m.v[i] = RandomFloat();
        } else {
            m.v[i] = RandomDouble();
        }
    }
    return m;
}

inline Quat RandomQuat() {
    Quat q;
    for (float& c : q.v) c = RandomFloat();
    return q;
}

}  // namespace golden
