// Vectors, their named components, and a matrix applied to points.
#include <quor/math.h>

#include <cstdio>

int main() {
    quor::Vector<float, 4> a(1.0, 2.0, 3.0, 4.0);   // each argument converted to T
    quor::Vector<float, 4> b(0.5);                   // broadcast
    a.w() = 1.0f;
    quor::Vector<float, 3> p = a.xyz();              // a copy
    quor::Vector<float, 4> c = quor::Mix(a, b, 0.25);  // a + t * (b - a), t in double
    quor::Vector<float, 4> d = quor::Clamp(c, quor::Vector<float, 4>(0.0), b);

    const bool vectors = a == quor::Vector<float, 4>(1.0, 2.0, 3.0, 1.0) &&
                         p == quor::Vector<float, 3>(1.0, 2.0, 3.0) &&
                         c == quor::Vector<float, 4>(0.875, 1.625, 2.375, 0.875) && d == b;

    quor::Matrix<float, 4> m(1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  10, 20, 30, 1);
    quor::Vector<float, 4> q = m * quor::Vector<float, 4>(1.0, 2.0, 3.0, 1.0);  // (11, 22, 33, 1)
    quor::Transform(&p, m, 1.0f);   // p = xyz of m * (p, 1); 0.0f drops the translation

    const bool matrices = q == quor::Vector<float, 4>(11.0, 22.0, 33.0, 1.0) &&
                          p == quor::Vector<float, 3>(11.0, 22.0, 33.0);
    std::printf("vectors: %s, matrices: %s\n", vectors ? "ok" : "failed", matrices ? "ok" : "failed");
    return vectors && matrices ? 0 : 1;
}
