// The per-thread scratch arena and formatting into it.
#include <quor/alloc.h>
#include <quor/util.h>

#include <algorithm>
#include <cstdio>

int main() {
    quor::ResetScratch(quor::MB(4));
    std::span<char> tmp = quor::ScratchAlloc<char>(100);          // zero-filled
    std::string_view s = quor::Scratchf("%s testing %s", 55, "testing");
    // s == "55 testing testing", valid until this thread's next ResetScratch

    const bool ok = tmp.size() == 100 && std::all_of(tmp.begin(), tmp.end(), [](char c) { return c == 0; }) &&
                    s == "55 testing testing";
    std::printf("scratch text \"%.*s\": %s\n", static_cast<int>(s.size()), s.data(), ok ? "ok" : "failed");
    return ok ? 0 : 1;
}
