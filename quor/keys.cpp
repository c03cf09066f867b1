// quor/keys.cpp - key translation: X11 keysyms to `Input` (ConvertInput) and
// the character a key types (InputToChar).
#include "quor/keys.h"

#include <string_view>

namespace quor {

Input ConvertInput(u64 x_key) {
    switch (x_key) {
        case 0xFF08: return Input::Backspace;
        case 0xFF09: return Input::Tab;
        case 0xFF0D: return Input::Enter;
        case 0xFF13: return Input::Pause;
        case 0xFF14: return Input::ScrollLock;
        case 0xFF1B: return Input::Escape;
        case 0xFF50: return Input::Home;
        case 0xFF51: return Input::Left;
        case 0xFF52: return Input::Up;
        case 0xFF53: return Input::Right;
        case 0xFF54: return Input::Down;
        case 0xFF55: return Input::PageUp;
        case 0xFF56: return Input::PageDown;
        case 0xFF57: return Input::End;
        case 0xFF61: return Input::PrintScreen;
        case 0xFF63: return Input::Insert;
        case 0xFF7F: return Input::NumLock;
        case 0xFFAA: return Input::NumAsterisk;
        case 0xFFAB: return Input::NumPlus;
        case 0xFFAD: return Input::NumMinus;
        case 0xFFAE: return Input::NumPeriod;
        case 0xFFAF: return Input::NumSlash;
        case 0xFFE1: return Input::LeftShift;
        case 0xFFE2: return Input::RightShift;
        case 0xFFE3: return Input::LeftCtrl;
        case 0xFFE4: return Input::RightCtrl;
        case 0xFFE5: return Input::CapsLock;
        case 0xFFE7: return Input::LeftSuper;  // Meta_L
        case 0xFFE8: return Input::RightSuper;  // Meta_R
        case 0xFFE9: return Input::LeftAlt;
        case 0xFFEA: return Input::RightAlt;
        case 0xFFEB: return Input::LeftSuper;
        case 0xFFEC: return Input::RightSuper;
        case 0xFFFF: return Input::Delete;
        default:
            // The Latin keysyms carry the ASCII code, which is the member's value.
            if (x_key >= 0x20 && x_key <= 0x7E) return static_cast<Input>(x_key);
            if (x_key >= 0xFFB0 && x_key <= 0xFFB9) {
                return static_cast<Input>(static_cast<u32>(Input::NumZero) + (x_key - 0xFFB0));
            }
            if (x_key >= 0xFFBE && x_key <= 0xFFC9) {
                return static_cast<Input>(static_cast<u32>(Input::F1) + (x_key - 0xFFBE));
            }
            return Input::None;
    }
}

// The keys of a US layout that type another symbol with shift, and those symbols.
static constexpr std::string_view UNSHIFTED = "',-./0123456789;=[\\]`";
static constexpr std::string_view SHIFTED = "\"<_>?)!@#$%^&*(:+{|}~";
static_assert(UNSHIFTED.size() == SHIFTED.size());

// A keypad key's value is 256 plus the code of the character it types.
static bool IsKeypadKey(Input input) {
    return input == Input::NumEnter || (input >= Input::NumAsterisk && input <= Input::NumNine &&
                                        input != static_cast<Input>(300));  // 256 + ',' names no key
}

u8 InputToChar(Input input, bool modified) {
    const auto value = static_cast<u32>(input);
    if (IsKeypadKey(input)) return static_cast<u8>(value & 0xFF);
    if (input == Input::Tab || input == Input::Enter) return static_cast<u8>(value);
    if (value < 32 || value > 126) return 0;
    if (value >= 'a' && value <= 'z') return static_cast<u8>(modified ? value - 32 : value);
    // Capital letters and symbols typed with shift already are their own character.
    const size_t at = modified ? UNSHIFTED.find(static_cast<char>(value)) : std::string_view::npos;
    return at == std::string_view::npos ? static_cast<u8>(value) : static_cast<u8>(SHIFTED[at]);
}

}  // namespace quor
