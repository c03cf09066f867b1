// Scalar helpers, vectors and the matrix product.
#include <quor/math.h>

#include <cstdio>

int main() {
    // Floor rounds towards negative infinity, not zero; AlignPow2 rounds 13 up to the next
    // multiple of 8.
    const bool scalars = quor::Floor(-1.5) == -2.0 && quor::Ceil(10.5) == 11.0 &&
                         quor::Max(50, 33, 123.0) == 123 && quor::Clamp(55, 10, 40) == 40 &&
                         quor::AlignPow2(13, 8) == 16;
    try {
        // The lower bound 3 exceeds the upper bound 2, which raises the AssertError printed below.
        quor::Clamp(1, 3, 2);
    } catch (const quor::AssertError& e) {
        std::printf("%.*s\n", static_cast<int>(e.msg.size()), e.msg.data());
    }

    // A translation by (10, 20, 30): vec(3) is the fourth column.
    const quor::Matrix<float, 4> m(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1);
    quor::Vector<float, 3> p(1.0, 2.0, 3.0);
    // The 1.0f is w, so the translation applies: 1 + 10, 2 + 20, 3 + 30. These values are exact in
    // float, so == is enough.
    quor::Transform(&p, m, 1.0f);
    const quor::Vector<float, 4> half = quor::Mix(quor::Vector<float, 4>(0.0), quor::Vector<float, 4>(10.0), 0.5);
    const bool vectors = p == quor::Vector<float, 3>(11.0, 22.0, 33.0) && half == quor::Vector<float, 4>(5.0);

    std::printf("scalar helpers: %s, vectors: %s\n", scalars ? "ok" : "failed", vectors ? "ok" : "failed");
    return scalars && vectors ? 0 : 1;
}
