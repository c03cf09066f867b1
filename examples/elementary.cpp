// The library's own sine, cosine, tangent and arc cosine: the same bits on
// every processor and C library, whatever flags this program is built with.
#include <quor/elementary.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>

int main() {
    // A huge argument is reduced exactly: as accurate as a small one.
    const double s = quor::Sin(1e300);
    const quor::SinCosResult<float> sc = quor::SinCos(0.5f);
    const float t = quor::Tan(0.785398f);
    const double a = quor::Acos(-1.0);  // pi, rounded
    // NaNs made from numbers are the positive default quiet NaN.
    const bool nan = std::bit_cast<std::uint64_t>(quor::Acos(2.0)) == 0x7ff8000000000000 &&
                     std::bit_cast<std::uint32_t>(quor::Sin(std::numeric_limits<float>::infinity())) == 0x7fc00000;
    const bool zeros = std::bit_cast<std::uint64_t>(quor::Sin(-0.0)) == 0x8000000000000000;
    // A span in, a span out: each element bit for bit the per-element result.
    const std::array<float, 5> angles = {0.0f, 0.5f, 1.0f, 2.0f, 100.0f};
    std::array<float, 5> sines, cosines;
    quor::SinCos(angles, sines, cosines);
    std::array<float, 5> arcs = {1.0f, 0.5f, 0.0f, -0.5f, -1.0f};
    quor::Acos(arcs, arcs);  // in place

    std::printf("sin(1e300) = %.17g\nsincos(0.5f) = %.9g %.9g\ntan(0.785398f) = %.9g\nacos(-1) = %.17g\n", s,
                static_cast<double>(sc.sin), static_cast<double>(sc.cos), static_cast<double>(t), a);
    const bool values = s == -0x1.a2c16b010e385p-1 && a == 0x1.921fb54442d18p+1;
    const bool spans = sines[3] == quor::Sin(2.0f) && cosines[4] == quor::Cos(100.0f) && arcs[4] == quor::Acos(-1.0f);
    return values && nan && zeros && spans ? 0 : 1;
}
