// Checks and failures: a failed Assert throws quor::AssertError, and every
// failure the library raises can be caught as quor::Failure.
#include <quor/base.h>

#include <cstdio>

int main() {
    bool reported = false;
    try {
        quor::Assert(1 + 1 == 3, "arithmetic is broken");
    } catch (const quor::Failure& f) {   // or the concrete type, quor::AssertError
        // f.type: "quor::AssertError"; f.file and f.line: where the Assert is
        std::fprintf(stderr, "%s: %.*s (%.*s:%u)\n", f.type, static_cast<int>(f.msg.size()), f.msg.data(),
                     static_cast<int>(f.file.size()), f.file.data(), f.line);
        reported = f.msg == "arithmetic is broken";
    }
    std::printf("a failed check is caught with its message: %s\n", reported ? "ok" : "failed");
    return reported ? 0 : 1;
}
