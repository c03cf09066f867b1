// Catching the library's failures: every one derives from quor::Failure and
// carries its own copies of the message and the source file.
#include <quor/util.h>

#include <cstdio>
#include <string>

int main() {
    quor::ResetScratch(quor::KB(4));
    bool caught = false;
    try {
        const std::string name = "a name far too long for a 32-byte buffer";
        quor::Scratchf("%s", name);
    } catch (const quor::FormatError& e) {
        // e.msg and e.file stay valid here, although `name` is gone.
        std::printf("%s at %.*s:%u: %.*s\n", e.type, static_cast<int>(e.file.size()), e.file.data(),
                    e.line, static_cast<int>(e.msg.size()), e.msg.data());
        caught = e.msg == quor::FORMAT_TOO_LONG_MSG;
    } catch (const quor::Failure& f) {
        // Any other failure of the library: AssertError, ...
        std::printf("%s: %.*s\n", f.type, static_cast<int>(f.msg.size()), f.msg.data());
    }
    return caught ? 0 : 1;
}
