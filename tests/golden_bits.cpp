// Prints, for every family of the library's computed results, one line: the
// family's name, how many results it has and XXH64 of their bits. The inputs
// are a fixed set made from integer bits alone (so that no compiler flag can
// change them), with NaNs of every kind, zeros, subnormals, infinities and huge
// values among ordinary ones; every draw is a statement of its own or in a
// braced list, whose order C++ fixes (function arguments have none). The
// program is built several ways (strict, contracting into FMA, for another
// processor) and every build must print tests/golden_bits.txt exactly.
#include <array>
#include <bit>
#include <cstdio>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quor/alloc.h"
#include "quor/elementary.h"
#include "quor/format.h"
#include "quor/math.h"
#include "quor/platform.h"
#include "quor/xxhash.h"
#include "golden_inputs.h"

namespace {

using namespace quor;
using namespace golden;

// Records per math family; the special values come up in about one in eight.
constexpr int RECORDS = 12000;

// The bits of one family's results.
struct Family {
    std::vector<u8> bytes;
    // Counts calls of Add, not single numbers: a record of six floats in one array counts as one.
    // FormatFamilies fills bytes directly and so has to keep this count itself.
    u64 count = 0;

    // A value's bytes; a pair adds its members, so that no padding is read.
    template <typename T>
    void Add(const T& value) {
        AddBytes(value);
        ++count;
    }

    // Copies the object representation as it lies in memory, so a type with padding of its own,
    // such as an array of pairs, would bring indeterminate bytes into the hash.
    template <typename T>
    void AddBytes(const T& value) {
        const u8* p = reinterpret_cast<const u8*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof value);
    }

    // Overload resolution prefers this more specialised template for a pair. It calls AddBytes
    // again on both members, so nested pairs come apart down to their leaves, first before second,
    // and that order is part of the hash.
    template <typename A, typename B>
    void AddBytes(const std::pair<A, B>& value) {
        AddBytes(value.first);
        AddBytes(value.second);
    }
};

void Print(std::string_view name, const Family& family) {
    // A string_view need not end in a zero byte, hence the explicit length. The hash is padded to
    // 16 digits so that leading zeros stay visible.
    std::printf("%.*s %llu %016llx\n", static_cast<int>(name.size()), name.data(),
                static_cast<unsigned long long>(family.count),
                static_cast<unsigned long long>(XXHash64(family.bytes.data(), family.bytes.size(), 0)));
}

// Runs `make` RECORDS times and prints the bits of its results as `name`. A
// call that raises AssertError (a projection or view of no camera) adds a
// marker instead.
template <typename F>
void Run(std::string_view name, F make) {
    Family family;
    for (int i = 0; i < RECORDS; ++i) {
        try {
            // make() finishes before Add starts, so a call that raises leaves no partial bytes
            // behind. If a record makes several calls and one raises, the results of the others
            // are dropped too and the marker stands for the whole record. Either way one result is
            // counted, so a family printed by Run shows a count of 12000.
            family.Add(make());
        } catch (const AssertError&) {
            family.Add(u64{0xa55e47});
        }
    }
    Print(name, family);
}

void HashFamilies() {
    std::vector<u8> data(5000);
    for (u8& byte : data) byte = static_cast<u8>(Next());
    Family hashes;
    // Both ends are included: 5001 lengths with two hashes each give 10002 results, the empty
    // input among them.
    for (u64 length = 0; length <= data.size(); ++length) {
        hashes.Add(XXHash64(data.data(), length, 0));
        // Starts three bytes in, for a differently aligned input, and shortens the length to match
        // so that the read ends within data. Length 5000 hashes the last 4997 bytes, length 4
        // hashes one byte, and lengths 0 to 3 hash none. The seed is the only draw among the
        // arguments, so their unspecified order does not matter.
        hashes.Add(XXHash64(data.data() + 3, length - (length > 3 ? 3 : length), Next()));
    }
    Print("XXHash64", hashes);
}

void ElementaryFamilies() {
    Run("Sin/Cos/Tan/Acos float", [] {
        const float x = RandomFloat();
        const SinCosResult<float> sc = SinCos(x);
        return std::array<float, 6>{Sin(x), Cos(x), Tan(x), Acos(x), sc.sin, sc.cos};
    });
    Run("Sin/Cos/Tan/Acos double", [] {
        const double x = RandomDouble();
        const SinCosResult<double> sc = SinCos(x);
        return std::array<double, 6>{Sin(x), Cos(x), Tan(x), Acos(x), sc.sin, sc.cos};
    });
}

void VectorFamilies() {
    Run("Vec4 + - * / s*", [] {
        const Vec4 a = RandomVec<4>(), b = RandomVec<4>();
        const float s = RandomFloat();
        // The scalar stands once on the left as a double and once on the right as a float, so both
        // forms of the product are recorded.
        return std::array<Vec4, 6>{a + b, a - b, a * b, a / b, static_cast<double>(s) * a, a * s};
    });
    Run("Vec3 + - * / s*", [] {
        const Vec3 a = RandomVec<3>(), b = RandomVec<3>();
        const float s = RandomFloat();
        return std::array<Vec3, 6>{a + b, a - b, a * b, a / b, static_cast<double>(s) * a, a / s};
    });
    Run("DVec3 + - * /", [] {
        const DVec3 a = RandomDVec<3>(), b = RandomDVec<3>();
        return std::array<DVec3, 4>{a + b, a - b, a * b, a / b};
    });
    Run("Dot Length Distance", [] {
        const Vec2 a2 = RandomVec<2>(), b2 = RandomVec<2>();
        const Vec3 a3 = RandomVec<3>(), b3 = RandomVec<3>();
        const Vec4 a4 = RandomVec<4>(), b4 = RandomVec<4>();
        return std::array<float, 7>{Dot(a2, b2), Dot(a3, b3), Dot(a4, b4), Length(a3), Length(a4),
                                    Distance(a3, b3), LengthSquared(a2)};
    });
    Run("DVec Dot Length", [] {
        const DVec3 a = RandomDVec<3>(), b = RandomDVec<3>();
        const DVec4 c = RandomDVec<4>();
        return std::array<double, 3>{Dot(a, b), Length(a), Length(c)};
    });
    Run("Cross", [] {
        const Vec3 a = RandomVec<3>(), b = RandomVec<3>();
        return Cross(a, b);
    });
    Run("DCross", [] {
        const DVec3 a = RandomDVec<3>(), b = RandomDVec<3>();
        return Cross(a, b);
    });
    Run("Lerp Mix", [] {
        const Vec3 a = RandomVec<3>(), b = RandomVec<3>();
        const Vec4 c = RandomVec<4>(), d = RandomVec<4>();
        const float t = RandomFloat();
        // An array holds one type only, so the Vec3 and Vec4 results go into two arrays joined by
        // a pair.
        return std::pair(std::array<Vec3, 2>{Lerp(a, b, t), Mix(a, b, static_cast<double>(t))},
                         std::array<Vec4, 2>{Lerp(c, d, t), Mix(c, d, static_cast<double>(t))});
    });
    Run("Reflect", [] {
        const Vec3 i = RandomVec<3>(), n = RandomVec<3>();
        const DVec3 di = RandomDVec<3>(), dn = RandomDVec<3>();
        return std::pair(Reflect(i, n), Reflect(di, dn));
    });
    Run("Normalize", [] {
        // These draws may stand inside the expression because a braced list is evaluated from left
        // to right. The Vec3 result is widened with a constant 0 so that all three fit one array.
        return std::array<Vec4, 3>{Normalize(RandomVec<4>()), Vec4(Normalize(RandomVec<3>()), 0.0f),
                                   NormalizeOrZero(RandomVec<4>())};
    });
    Run("DNormalize", [] {
        const DVec3 a = RandomDVec<3>();
        const DVec4 b = RandomDVec<4>();
        return std::pair(Normalize(a), Normalize(b));
    });
    Run("Min Max Abs Floor Ceil Clamp", [] {
        const Vec4 a = RandomVec<4>(), b = RandomVec<4>();
        return std::array<Vec4, 5>{Min(a, b), Max(a, b), Abs(a), Floor(a), Ceil(a)};
    });
}

void MatrixFamilies() {
    Run("Mat4 * Vec4, Transform", [] {
        const Mat4 m = RandomMat<float>();
        Vec3 p = RandomVec<3>();
        // Transform changes p in place, so p is a result by the time the pair below is built. That
        // pair holds a single draw, which leaves nothing for the argument order to change.
        Transform(&p, m, RandomFloat());
        return std::pair(m * RandomVec<4>(), p);
    });
    Run("Transform span", [] {
        const Mat4 m = RandomMat<float>();
        std::array<Vec3, 7> points;
        for (Vec3& p : points) p = RandomVec<3>();
        Transform(std::span<Vec3>(points), m, 1.0f);
        return points;
    });
    Run("Mat4 * Mat4", [] {
        const Mat4 a = RandomMat<float>(), b = RandomMat<float>();
        return a * b;
    });
    Run("DMat4 * DMat4, DMat4 * DVec4", [] {
        const DMat4 a = RandomMat<double>(), b = RandomMat<double>();
        const DVec4 x = RandomDVec<4>();
        return std::pair(a * b, a * x);
    });
    Run("Mat3 Mat2 products", [] {
        Mat3 a, b;
        Mat2 c, d;
        for (u32 i = 0; i < 9; ++i) {
            // The draws for a and b alternate element by element. Filling one matrix after the
            // other would give both different values and change the printed hash.
            a.v[i] = RandomFloat();
            b.v[i] = RandomFloat();
        }
        for (u32 i = 0; i < 4; ++i) {
            c.v[i] = RandomFloat();
            d.v[i] = RandomFloat();
        }
        const Vec3 x = RandomVec<3>();
        const Vec2 y = RandomVec<2>();
        return std::pair(std::pair(a * b, a * x), std::pair(c * d, c * y));
    });
    Run("Determinant", [] {
        const Mat4 m = RandomMat<float>();
        const DMat4 d = RandomMat<double>();
        return std::pair(Determinant(m), Determinant(d));
    });
    Run("Inverse", [] {
        const Mat4 m = RandomMat<float>();
        const DMat4 d = RandomMat<double>();
        return std::pair(Inverse(m), Inverse(d));
    });
    Run("InverseAffine InverseRigid", [] {
        // Only the bits of the results are recorded; nothing here multiplies back to see whether
        // they are inverses of m or d.
        const Mat4 m = RandomMat<float>();
        const DMat4 d = RandomMat<double>();
        return std::pair(std::pair(InverseAffine(m), InverseRigid(m)), std::pair(InverseAffine(d), InverseRigid(d)));
    });
    Run("Rotate Translate Scale", [] {
        const Vec3 axis = RandomVec<3>();
        const float angle = RandomFloat();
        // The double rotation gets the same axis and angle as the float one, since widening a
        // float to double is exact.
        return std::pair(std::pair(Rotate(axis, angle), Rotate(DVec3(axis.x(), axis.y(), axis.z()), double{angle})),
                         std::pair(Translate(axis), Scale(Vec3(angle, axis.x(), 1.0f))));
    });
    Run("Perspective", [] {
        // Each declarator is complete before the next begins, so the four draws come in this
        // order. Written as arguments of the call they could come in any order. They also precede
        // both calls, so a call that raises does not change how many values are drawn.
        const float fovy = RandomFloat(), aspect = RandomFloat(), near = RandomFloat(), far = RandomFloat();
        return std::array<Mat4, 2>{PerspectiveNO(fovy, aspect, near, far), PerspectiveZO(fovy, aspect, near, far)};
    });
    Run("DPerspective", [] {
        const double fovy = RandomDouble(), aspect = RandomDouble(), near = RandomDouble(), far = RandomDouble();
        return std::array<DMat4, 2>{PerspectiveNO(fovy, aspect, near, far), PerspectiveZO(fovy, aspect, near, far)};
    });
    Run("Orthographic", [] {
        const Vec3 lo = RandomVec<3>(), hi = RandomVec<3>();
        return std::array<Mat4, 2>{OrthographicNO(lo.x(), hi.x(), lo.y(), hi.y(), lo.z(), hi.z()),
                                   OrthographicZO(lo.x(), hi.x(), lo.y(), hi.y(), lo.z(), hi.z())};
    });
    Run("LookAt", [] {
        const Vec3 eye = RandomVec<3>(), target = RandomVec<3>(), up = RandomVec<3>();
        const DVec3 deye = RandomDVec<3>(), dtarget = RandomDVec<3>(), dup = RandomDVec<3>();
        return std::pair(LookAt(eye, target, up), LookAt(deye, dtarget, dup));
    });
}

void QuatFamilies() {
    Run("Quat Dot Length * Inverse Normalize", [] {
        const Quat a = RandomQuat(), b = RandomQuat();
        return std::pair(std::array<float, 2>{Dot(a, b), Length(a)}, std::array<Quat, 3>{a * b, Inverse(a), Normalize(b)});
    });
    Run("Quat * Vec3", [] {
        const Quat q = RandomQuat();
        const Vec3 v = RandomVec<3>();
        return q * v;
    });
    Run("QuatFromAxisAngle", [] {
        const Vec3 axis = RandomVec<3>();
        const float angle = RandomFloat();
        return QuatFromAxisAngle(axis, angle);
    });
    Run("QuatToMat4 QuatFromMat4", [] {
        const Quat q = RandomQuat();
        return std::pair(QuatToMat4(q), QuatFromMat4(RandomMat<float>()));
    });
    Run("Slerp Nlerp", [] {
        const Quat a = RandomQuat(), b = RandomQuat();
        const float t = RandomFloat();
        return std::array<Quat, 2>{Slerp(a, b, t), Nlerp(a, b, t)};
    });
    Run("Slerp of unit quaternions", [] {
        const Quat a = Normalize(RandomQuat()), b = Normalize(RandomQuat());
        // The shift leaves 23 random bits, exactly a float's fraction field. Under the exponent of
        // 1.0 they give a value in [1, 2), and subtracting 1 is exact, so t lies in [0, 1) in
        // steps of 2^-23. Fraction bits 0x400000, for example, make 1.5 and then t = 0.5.
        const float t = std::bit_cast<float>(0x3f800000u | static_cast<u32>(Next() >> 41)) - 1.0f;
        return Slerp(a, b, t);
    });
}

void KeyFamilies() {
    Family inputs, chars;
    // These loops enumerate their inputs instead of drawing them: 65536 keys here and 256 more
    // from 0x1000000 make 65792 results, and the 400 inputs below give two characters each, 800 in
    // all.
    for (u64 key = 0; key < 0x10000; ++key) inputs.Add(ConvertInput(key));
    for (u64 key = 0x1000000; key < 0x1000100; ++key) inputs.Add(ConvertInput(key));
    for (u32 input = 0; input < 400; ++input) {
        chars.Add(InputToChar(static_cast<Input>(input), false));
        chars.Add(InputToChar(static_cast<Input>(input), true));
    }
    Print("ConvertInput", inputs);
    Print("InputToChar", chars);
}

void FormatFamilies() {
    ResetScratch(1 << 20);
    Family text;
    for (int i = 0; i < 40000; ++i) {
        // Starts the scratch memory afresh every 256 rounds, that is after 512 formatted strings,
        // so that the text of all 40000 rounds need not fit at once.
        if (i % 256 == 0) ResetScratch(1 << 20);
        const std::string_view f = Scratchf("%s", RandomFloat());
        const std::string_view d = Scratchf("%s", RandomDouble());
        // The characters are copied, and before the next reset, because a string_view owns no
        // text. Passing the view to Add would hash its pointer and length instead, and a pointer
        // can differ from run to run.
        text.bytes.insert(text.bytes.end(), f.begin(), f.end());
        // The newline marks where a text ends; without it "1" then "23" would give the same bytes
        // as "12" then "3".
        text.bytes.push_back('\n');
        text.bytes.insert(text.bytes.end(), d.begin(), d.end());
        text.bytes.push_back('\n');
        // Two texts per round, 80000 in the end, counted by hand because Add is bypassed.
        text.count += 2;
    }
    Print("Scratchf float double", text);
}

}  // namespace

// The draws take no generator argument, so the families share one sequence and each one's inputs
// depend on the draws made before it. Reordering these calls, or adding a draw to a family,
// changes the lines of later families that draw. A new family that draws disturbs nothing else
// only after the last one.
int main() {
    HashFamilies();
    ElementaryFamilies();
    VectorFamilies();
    MatrixFamilies();
    QuatFamilies();
    KeyFamilies();
    FormatFamilies();
}
