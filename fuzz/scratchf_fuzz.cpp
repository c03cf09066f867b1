// Scratchf with arbitrary formats and up to three values of arbitrary types and
// contents, checked against a plain reference formatter: either the complete
// output, at the start of a fresh 32- or 128-byte scratch buffer, or the
// FormatError the reference predicts. The rest of the scratch pool is poisoned
// under AddressSanitizer, so a write past the buffer stops the run.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quor/util.h"

namespace {

using quor::u64;

[[noreturn]] void Fail(const char* what, std::string_view fmt) {
    std::fprintf(stderr, "Scratchf: %s; format of %zu bytes\n", what, fmt.size());
    std::abort();
}

template <typename T>
std::string Natural(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        return std::string(1, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_floating_point_v<T>) {
        char text[64];
        return {text, std::to_chars(text, text + sizeof text, value).ptr};
    } else {
        return std::to_string(value);
    }
}

struct Expected {
    std::string text;
    std::string_view error;  // empty when the call succeeds
};

// "%s" takes the next value, "%%" is "%", any other '%' is malformed; the first
// failure met from left to right wins, and output may never pass `capacity`.
Expected ReferenceFormat(std::string_view fmt, const std::vector<std::string>& values, u64 capacity) {
    Expected e;
    u64 next = 0;
    auto put = [&](std::string_view piece) {
        e.text += piece;
        return e.text.size() <= capacity;
    };
    for (u64 i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            if (!put(fmt.substr(i, 1))) return {{}, quor::FORMAT_TOO_LONG_MSG};
            continue;
        }
        const char conversion = i + 1 < fmt.size() ? fmt[i + 1] : '\0';
        ++i;
        if (conversion == '%') {
            if (!put("%")) return {{}, quor::FORMAT_TOO_LONG_MSG};
        } else if (conversion == 's') {
            if (next == values.size()) return {{}, quor::FORMAT_MISSING_VALUE_MSG};
            if (!put(values[next++])) return {{}, quor::FORMAT_TOO_LONG_MSG};
        } else {
            return {{}, quor::FORMAT_BAD_CONVERSION_MSG};
        }
    }
    if (next != values.size()) return {{}, quor::FORMAT_EXTRA_VALUE_MSG};
    return e;
}

template <typename... Vs>
void Check(std::string_view fmt, const Vs&... values) {
    quor::ResetScratch(quor::KB(64));
    const u64 capacity = fmt.size() < 16 ? 32 : 128;
    const Expected expected = ReferenceFormat(fmt, {Natural(values)...}, capacity);
    const quor::ArenaPool* pool = quor::g_scratch.arena.first;
    try {
        const std::string_view text = quor::Scratchf(fmt, values...);
        if (!expected.error.empty()) Fail("output where the reference fails", fmt);
        if (text != expected.text) Fail("output differs from the reference", fmt);
        if (text.data() != reinterpret_cast<const char*>(pool->mem)) Fail("output not at the buffer's start", fmt);
    } catch (const quor::FormatError& e) {
        if (e.msg != expected.error) Fail("failure differs from the reference", fmt);
    }
    // The call took exactly its buffer from the scratch arena, nothing more.
    if (quor::g_scratch.arena.first != pool || pool->pos != capacity) Fail("buffer of the wrong size", fmt);
}

// Draws up to `DEPTH` more values of the types Scratchf writes, then checks.
template <int DEPTH, typename... Vs>
void FormatWith(FuzzedDataProvider* in, std::string_view fmt, const Vs&... values) {
    if constexpr (DEPTH > 0) {
        if (in->ConsumeBool()) {
            switch (in->ConsumeIntegralInRange(0, 6)) {
                case 0: return FormatWith<DEPTH - 1>(in, fmt, values..., in->ConsumeIntegral<int>());
                case 1: return FormatWith<DEPTH - 1>(in, fmt, values..., in->ConsumeIntegral<u64>());
                case 2: return FormatWith<DEPTH - 1>(in, fmt, values..., in->ConsumeIntegral<char>());
                case 3: return FormatWith<DEPTH - 1>(in, fmt, values..., in->ConsumeBool());
                case 4: {
                    const auto bits = in->ConsumeIntegral<quor::u32>();
                    return FormatWith<DEPTH - 1>(in, fmt, values..., std::bit_cast<float>(bits));
                }
                case 5: {
                    const auto bits = in->ConsumeIntegral<u64>();
                    return FormatWith<DEPTH - 1>(in, fmt, values..., std::bit_cast<double>(bits));
                }
                default:
                    return FormatWith<DEPTH - 1>(in, fmt, values..., in->ConsumeRandomLengthString(160));
            }
        }
    }
    Check(fmt, values...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string fmt = input.ConsumeRandomLengthString(200);
    FormatWith<3>(&input, fmt);
    return 0;
}
