// Scalar helpers: exact floor and ceiling, variadic min and max, checked clamp.
#include <quor/math.h>

#include <cstdio>

int main() {
    const bool ok = quor::Floor(-1.5) == -2.0 && quor::Ceil(10.5) == 11.0 &&
                    quor::Max(50, 33, 123.0) == 123 && quor::Clamp(55, 10, 40) == 40 &&
                    quor::AlignPow2(13, 8) == 16;
    try {
        quor::Clamp(1, 3, 2);
    } catch (const quor::AssertError& e) {
        std::printf("%.*s\n", static_cast<int>(e.msg.size()), e.msg.data());
    }
    std::printf("scalar helpers: %s\n", ok ? "ok" : "failed");
    return ok ? 0 : 1;
}
