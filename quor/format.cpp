// quor/format.cpp - scratch formatting: FormatInto, the writer behind Scratchf,
// and the FormatError it raises.
#include "quor/format.h"

#include <charconv>
#include <cstring>

namespace quor {

using namespace detail;

[[noreturn]] static void RaiseFormatError(std::string_view msg, const char* file, u32 line) {
    throw detail::MakeFailure<FormatError>("quor::FormatError", msg, file, line);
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
    // An empty text may have a null start (an absent name), which memcpy must not get.
    if (text.empty()) return;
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
        case FormatArg::Kind::NULL_TEXT: RaiseFormatError(FORMAT_NULL_TEXT_MSG, out->file, out->line);
    }
}

u64 detail::FormatInto(std::span<char> buf, std::string_view fmt, std::span<const FormatArg> args,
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

}  // namespace quor
