// tests/print_exec_location.cpp - prints the text and the byte form of
// ExecLocation, each followed by a newline, for tests that place this program
// at paths of chosen lengths.
#include <quor/platform.h>

#include <cstdio>

int main() {
    const std::string_view text = quor::ExecLocation<char>();
    const std::span<const quor::u8> bytes = quor::ExecLocation<quor::u8>();
    std::printf("%.*s\n%.*s\n", static_cast<int>(text.size()), text.data(), static_cast<int>(bytes.size()),
                reinterpret_cast<const char*>(bytes.data()));
    return 0;
}
