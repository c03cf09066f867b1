// A camera: perspective × view × model, applied to points.
#include <quor/math.h>

#include <cstdio>
#include <vector>

int main() {
    using namespace quor;

    // World: a cube of side 2 centred on (0, 0, -5), turned 30 degrees about y.
    const Mat4 model = Translate(Vec3(0.0, 0.0, -5.0)) * Rotate(Vec3(0.0, 1.0, 0.0), 0.5236f);
    // Camera at (0, 2, 3) looking at the cube's centre, y up.
    const Mat4 view = LookAt(Vec3(0.0, 2.0, 3.0), Vec3(0.0, 0.0, -5.0), Vec3(0.0, 1.0, 0.0));
    // 60 degree vertical field of view, 16:9, depth 0..1 as Vulkan and Direct3D expect.
    const Mat4 projection = PerspectiveZO(1.0472f, 16.0f / 9.0f, 0.1f, 100.0f);
    const Mat4 clip_from_model = projection * view * model;

    // One point: to clip space with Mat4MulVec4, then divide by w.
    Vec4 clip;
    Mat4MulVec4(clip_from_model, Vec4(0.0f, 0.0f, 0.0f, 1.0f), &clip);
    const Vec3 centre = clip.xyz() / clip.w();

    // Many points in place: the batch Transform gives x, y, z of clip space (w dropped).
    std::vector<Vec3> corners;
    for (float x : {-1.0f, 1.0f}) {
        for (float y : {-1.0f, 1.0f}) {
            for (float z : {-1.0f, 1.0f}) corners.push_back(Vec3(x, y, z));
        }
    }
    Transform(std::span<Vec3>(corners), view * model, 1.0f);  // to view space
    bool in_front = true;
    for (const Vec3& p : corners) in_front = in_front && p.z() < 0.0f;  // the camera looks down -z

    const bool centred = Abs(centre.x()) < 1e-5f && Abs(centre.y()) < 1e-5f && centre.z() > 0.0f && centre.z() < 1.0f;
    std::printf("centre at (%g, %g, %g) in normalized device coordinates; cube %s the camera\n", centre.x(),
                centre.y(), centre.z(), in_front ? "in front of" : "not in front of");
    return centred && in_front ? 0 : 1;
}
