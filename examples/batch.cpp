// The batch forms: one call over a whole array, every element the bits of the
// per-element operation.
#include <quor/math.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

int main() {
    using namespace quor;

    // A crowd of 1000 instances, each with its orientation and a point to move.
    std::vector<Quat> from(1000), to(1000), orientation(1000);
    std::vector<Vec3> forward(1000, Vec3(0.0, 0.0, -1.0)), heading(1000), points(1000), moved(1000);
    for (std::size_t i = 0; i < 1000; ++i) {
        from[i] = QuatFromAxisAngle(Vec3(0.0, 1.0, 0.0), 0.001f * static_cast<float>(i));
        to[i] = QuatFromAxisAngle(Vec3(1.0, 1.0, 0.0), 0.002f * static_cast<float>(i));
        points[i] = Vec3(static_cast<float>(i), 1.0f, 0.0f);
    }
    const Mat4 view = LookAt(Vec3(0.0, 2.0, 3.0), Vec3(0.0, 0.0, -5.0), Vec3(0.0, 1.0, 0.0));

    Slerp(from, to, 0.25f, orientation);        // every instance a quarter of the way
    Rotate(orientation, forward, heading);      // where each one faces
    TransformPoints(view, points, moved);       // to view space, w = 1
    Normalize(heading, heading);                // in place: the output may be the input

    // The same results, bit for bit, element by element.
    const auto same_bits = [](const Vec3& a, const Vec3& b) { return std::memcmp(a.v, b.v, sizeof a.v) == 0; };
    bool same = true;
    for (std::size_t i = 0; i < 1000; ++i) {
        const Vec3 one = Normalize(Slerp(from[i], to[i], 0.25f) * forward[i]);
        Vec3 point = points[i];
        Transform(&point, view, 1.0f);
        same = same && same_bits(one, heading[i]) && same_bits(point, moved[i]);
    }
    std::printf("1000 instances turned and moved; the batch forms %s the per-element ones\n",
                same ? "agree with" : "differ from");
    return same ? 0 : 1;
}
