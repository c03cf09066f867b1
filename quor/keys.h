// quor/keys.h - translation of X11 key symbols into the library's key
// identifiers, and the ASCII character a key types. The functions are pure.
#pragma once

#include "quor/base.h"
#include "quor/bit_set.h"

namespace quor {


// Keys and pointer buttons. A key that types a printable ASCII character has
// that code; a keypad key has 256 plus the code of the character it types.
enum class Input : u32 {
    None = 0,
    Backspace = 8, Tab = 9, Enter = 10, Escape = 27,
    Space = 32, Exclamation, DoubleQuote, Hash, Dollar, Percent, Ampersand, SingleQuote,
    LeftParen, RightParent, Asterisk, Plus, Comma, Minus, Period, Slash,
    Zero = 48, One, Two, Three, Four, Five, Six, Seven, Eight, Nine,
    Colon = 58, Semicolon, LessThan, Equals, GreaterThan, Question, At,
    A = 65, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    LeftBracket = 91, BackSlash, RightBracket, Caret, Underscore, Grave,
    a = 97, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z,
    LeftBrace = 123, VerticalBar, RightBrace, Tilde, Delete,
    NumEnter = 266,
    PrintScreen = 268, ScrollLock, Pause, Insert, Home, End, PageUp, PageDown, NumLock,
    NumAsterisk = 298, NumPlus = 299,
    NumMinus = 301, NumPeriod, NumSlash,
    NumZero = 304, NumOne, NumTwo, NumThree, NumFour, NumFive, NumSix, NumSeven, NumEight, NumNine,
    LeftCtrl = 314, RightCtrl, LeftShift, RightShift, LeftSuper, RightSuper, LeftAlt, RightAlt,
    CapsLock,
    Left = 323, Right, Up, Down,
    MouseMotion = 327, LeftClick, MiddleClick, RightClick, ScrollUp, ScrollDown,
    F1 = 336, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// Held modifier keys, for input-event records.
enum class Modifier : u32 {
    None = 0,
    LeftShift = 1,
    RightShift = 2,
    LeftCtrl = 4,
    RightCtrl = 8,
    LeftAlt = 16,
    RightAlt = 32,
};
template <>
inline constexpr bool detail::IS_BIT_SET<Modifier> = true;

// The `Input` for the X11 keysym `x_key`; `None` for one it does not know.
QUOR_API Input ConvertInput(u64 x_key);

// The ASCII character `input` types on a US keyboard, shifted when `modified`; 0 for none.
QUOR_API u8 InputToChar(Input input, bool modified);

}  // namespace quor
