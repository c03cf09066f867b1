// tests/random_float.h - random floats for arithmetic tests.
#pragma once

#include <cmath>
#include <random>

// A float spread over many binades, of either sign, never zero.
inline float RandomFloat(std::mt19937& rng) {
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(-30, 30);
    const float magnitude = std::ldexp(mantissa(rng), exponent(rng));
    return (rng() & 1) ? -magnitude : magnitude;
}
