#include "quor/util.h"

#include <charconv>

namespace quor {

// ---------------------------------------------------------------------------
// Failures

void RaiseAssert(std::string_view msg, const char* file, u32 line) {
    throw AssertError{{"quor::AssertError", msg, file, line, {}}};
}

// ---------------------------------------------------------------------------
// Byte helpers, views and scratch formatting

[[noreturn]] static void RaiseFormatError(std::string_view msg, const char* file, u32 line) {
    throw FormatError{{"quor::FormatError", msg, file, line, {}}};
}

// The output side of FormatInto: appends to a fixed buffer and raises
// FormatError rather than write past its end.
struct FormatOutput {
    char* pos;
    char* end;
    const char* file;
    u32 line;
};

static void PutText(FormatOutput* out, std::string_view text) {
    if (text.size() > static_cast<u64>(out->end - out->pos)) {
        RaiseFormatError(FORMAT_TOO_LONG_MSG, out->file, out->line);
    }
    std::memcpy(out->pos, text.data(), text.size());
    out->pos += text.size();
}

// Writes a number with std::to_chars, which fails instead of truncating when the
// room left is too small.
template <typename T>
static void PutNumber(FormatOutput* out, T value) {
    const std::to_chars_result result = std::to_chars(out->pos, out->end, value);
    if (result.ec != std::errc{}) RaiseFormatError(FORMAT_TOO_LONG_MSG, out->file, out->line);
    out->pos = result.ptr;
}

static void PutValue(FormatOutput* out, const FormatArg& arg) {
    switch (arg.kind) {
        case FormatArg::Kind::SIGNED: PutNumber(out, arg.i); break;
        case FormatArg::Kind::UNSIGNED: PutNumber(out, arg.u); break;
        case FormatArg::Kind::FLOAT: PutNumber(out, arg.f); break;
        case FormatArg::Kind::DOUBLE: PutNumber(out, arg.d); break;
        case FormatArg::Kind::TEXT: PutText(out, arg.text); break;
    }
}

u64 FormatInto(std::span<char> buf, std::string_view fmt, std::span<const FormatArg> args,
               const char* file, u32 line) {
    FormatOutput out{buf.data(), buf.data() + buf.size(), file, line};
    u64 next_arg = 0;
    u64 i = 0;
    while (i < fmt.size()) {
        // Everything up to the next '%' is copied as it is.
        const u64 percent = Min(fmt.find('%', i), fmt.size());
        PutText(&out, fmt.substr(i, percent - i));
        if (percent == fmt.size()) break;
        const char conversion = percent + 1 < fmt.size() ? fmt[percent + 1] : '\0';
        if (conversion == '%') {
            PutText(&out, "%");
        } else if (conversion == 's') {
            if (next_arg == args.size()) RaiseFormatError(FORMAT_MISSING_VALUE_MSG, file, line);
            PutValue(&out, args[next_arg++]);
        } else {
            RaiseFormatError(FORMAT_BAD_CONVERSION_MSG, file, line);
        }
        i = percent + 2;
    }
    if (next_arg != args.size()) RaiseFormatError(FORMAT_EXTRA_VALUE_MSG, file, line);
    return static_cast<u64>(out.pos - buf.data());
}

// ---------------------------------------------------------------------------
// XXH64 hashing

constinit thread_local XXHash XXHASH = {};

// Consumes every whole stripe of the `length` bytes at `input` into the
// accumulators, reading them in place; returns where the remaining 0 to 31
// bytes start. Callers pass local accumulators: stores to the thread's state
// could alias the input bytes and would stay inside the loop.
[[gnu::always_inline]] static inline const u8* ConsumeStripes(u64 (&state)[4], const u8* input,
                                                              u64 length) {
    const u8* const end = input + (length - length % HASH_MAX_BUFFER_SIZE);
    for (; input != end; input += HASH_MAX_BUFFER_SIZE) {
        ProcessHash(input, state[0], state[1], state[2], state[3]);
    }
    return input;
}

bool HashAdd(const u8* input, u64 length) {
    if (input == nullptr || length == 0) return false;
    XXHASH.total_length += length;
    const u64 buffered = XXHASH.buffer_size;
    // Written as a difference so that no length can wrap the comparison.
    if (length < HASH_MAX_BUFFER_SIZE - buffered) {
        std::memcpy(XXHASH.buffer + buffered, input, length);
        XXHASH.buffer_size = buffered + length;
        return true;
    }
    u64 state[4];
    std::memcpy(state, XXHASH.state, sizeof(state));
    if (buffered > 0) {
        const u64 fill = HASH_MAX_BUFFER_SIZE - buffered;
        std::memcpy(XXHASH.buffer + buffered, input, fill);
        ProcessHash(XXHASH.buffer, state[0], state[1], state[2], state[3]);
        input += fill;
        length -= fill;
    }
    const u8* tail = ConsumeStripes(state, input, length);
    std::memcpy(XXHASH.state, state, sizeof(state));
    XXHASH.buffer_size = length % HASH_MAX_BUFFER_SIZE;
    std::memcpy(XXHASH.buffer, tail, XXHASH.buffer_size);
    return true;
}

u64 GetHash() {
    u64 state[4];
    std::memcpy(state, XXHASH.state, sizeof(state));
    const u64 total = XXHASH.total_length;
    // Before the first stripe, state[2] still holds the seed.
    const u64 h = total >= HASH_MAX_BUFFER_SIZE ? MergeHashState(state) : state[2] + PRIME_5;
    return FinishHash(h + total, XXHASH.buffer, XXHASH.buffer_size);
}

u64 XXHash64Stripes(const u8* input, u64 length, u64 seed) {
    // Hashed in locals, the thread's state written once at the end.
    u64 state[4] = {seed + PRIME_1 + PRIME_2, seed + PRIME_2, seed, seed - PRIME_1};
    const u8* tail = ConsumeStripes(state, input, length);
    const u64 tail_length = length % HASH_MAX_BUFFER_SIZE;
    const u64 h = MergeHashState(state) + length;
    std::memcpy(XXHASH.state, state, sizeof(state));
    CopyPartialStripe(XXHASH.buffer, tail, tail_length);
    XXHASH.buffer_size = tail_length;
    XXHASH.total_length = length;
    return FinishHash(h, tail, tail_length);
}

}  // namespace quor
