// Key translation: an X11 keysym to an Input, and the character it types.
#include <quor/platform.h>

#include <cstdio>

int main() {
    quor::u8 typed = quor::InputToChar(quor::ConvertInput(0x61), true);   // 'A'

    std::printf("XK_a with shift types '%c': %s\n", typed, typed == 'A' ? "ok" : "failed");
    return typed == 'A' ? 0 : 1;
}
