// quor/keys.cpp - key translation: X11 keysyms to `Input` (ConvertInput) and
// the character a key types (InputToChar).
#include "quor/platform.h"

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

// Assumes a US layout: the shifted symbol is the one above the key there.
u8 InputToChar(Input input, bool modified) {
    const auto value = static_cast<u32>(input);
    auto shifted = [modified, value](char with_shift) {
        return modified ? static_cast<u8>(with_shift) : static_cast<u8>(value);
    };
    switch (input) {
        case Input::Tab:
        case Input::Enter:
        case Input::Space: return static_cast<u8>(value);
        case Input::SingleQuote: return shifted('"');
        case Input::Comma: return shifted('<');
        case Input::Minus: return shifted('_');
        case Input::Period: return shifted('>');
        case Input::Slash: return shifted('?');
        case Input::Zero: return shifted(')');
        case Input::One: return shifted('!');
        case Input::Two: return shifted('@');
        case Input::Three: return shifted('#');
        case Input::Four: return shifted('$');
        case Input::Five: return shifted('%');
        case Input::Six: return shifted('^');
        case Input::Seven: return shifted('&');
        case Input::Eight: return shifted('*');
        case Input::Nine: return shifted('(');
        case Input::Semicolon: return shifted(':');
        case Input::Equals: return shifted('+');
        case Input::LeftBracket: return shifted('{');
        case Input::BackSlash: return shifted('|');
        case Input::RightBracket: return shifted('}');
        case Input::Grave: return shifted('~');
        // A keypad key's low byte is the character it types.
        case Input::NumEnter:
        case Input::NumAsterisk:
        case Input::NumPlus:
        case Input::NumMinus:
        case Input::NumPeriod:
        case Input::NumSlash:
        case Input::NumZero:
        case Input::NumOne:
        case Input::NumTwo:
        case Input::NumThree:
        case Input::NumFour:
        case Input::NumFive:
        case Input::NumSix:
        case Input::NumSeven:
        case Input::NumEight:
        case Input::NumNine: return static_cast<u8>(value & 0xFF);
        default:
            if (value >= 'a' && value <= 'z') return static_cast<u8>(modified ? value - 32 : value);
            // Capital letters and already shifted symbols type themselves.
            if (value >= 32 && value <= 126) return static_cast<u8>(value);
            return 0;
    }
}

}  // namespace quor
