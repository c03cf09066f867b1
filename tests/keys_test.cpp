/*
 * Checks the path from an X11 keysym to a typed character in its two halves: ConvertInput turns a
 * keysym into an Input, and InputToChar turns an Input and a shift flag into a character, or 0
 * when nothing is typed. Two tables of expected pairs drive the conversion tests, and the same
 * tables tell a third test which keysyms must give None. The later tests pin the numeric values of
 * Input and what its members type with and without shift, and the last one chains both halves. The
 * tests share only the constant tables, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "quor/platform.h"

// The X11 keysym values, as the reference for the numbers the translation uses.
#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

namespace {

using quor::Input;
using quor::InputToChar;
using quor::u32;
using quor::u64;

// One expected conversion. Several keysyms may share an input, as XK_Meta_L and XK_Super_L both
// give LeftSuper, so rows can be looked up by keysym but not by input.
struct KeysymCase {
    // Held in 64 bits, the width the None test needs for its keysyms above 32 bits.
    u64 keysym;
    Input input;
};

// Every printable Latin keysym and the member that carries its ASCII code.
const std::vector<KeysymCase> LATIN = {
    {XK_space, Input::Space}, {XK_exclam, Input::Exclamation}, {XK_quotedbl, Input::DoubleQuote},
    {XK_numbersign, Input::Hash}, {XK_dollar, Input::Dollar}, {XK_percent, Input::Percent},
    {XK_ampersand, Input::Ampersand}, {XK_apostrophe, Input::SingleQuote},
    {XK_parenleft, Input::LeftParen}, {XK_parenright, Input::RightParent},
    {XK_asterisk, Input::Asterisk}, {XK_plus, Input::Plus}, {XK_comma, Input::Comma},
    {XK_minus, Input::Minus}, {XK_period, Input::Period}, {XK_slash, Input::Slash},
    {XK_0, Input::Zero}, {XK_1, Input::One}, {XK_2, Input::Two}, {XK_3, Input::Three},
    {XK_4, Input::Four}, {XK_5, Input::Five}, {XK_6, Input::Six}, {XK_7, Input::Seven},
    {XK_8, Input::Eight}, {XK_9, Input::Nine}, {XK_colon, Input::Colon},
    {XK_semicolon, Input::Semicolon}, {XK_less, Input::LessThan}, {XK_equal, Input::Equals},
    {XK_greater, Input::GreaterThan}, {XK_question, Input::Question}, {XK_at, Input::At},
    {XK_A, Input::A}, {XK_B, Input::B}, {XK_C, Input::C}, {XK_D, Input::D}, {XK_E, Input::E},
    {XK_F, Input::F}, {XK_G, Input::G}, {XK_H, Input::H}, {XK_I, Input::I}, {XK_J, Input::J},
    {XK_K, Input::K}, {XK_L, Input::L}, {XK_M, Input::M}, {XK_N, Input::N}, {XK_O, Input::O},
    {XK_P, Input::P}, {XK_Q, Input::Q}, {XK_R, Input::R}, {XK_S, Input::S}, {XK_T, Input::T},
    {XK_U, Input::U}, {XK_V, Input::V}, {XK_W, Input::W}, {XK_X, Input::X}, {XK_Y, Input::Y},
    {XK_Z, Input::Z}, {XK_bracketleft, Input::LeftBracket}, {XK_backslash, Input::BackSlash},
    {XK_bracketright, Input::RightBracket}, {XK_asciicircum, Input::Caret},
    {XK_underscore, Input::Underscore}, {XK_grave, Input::Grave}, {XK_a, Input::a},
    {XK_b, Input::b}, {XK_c, Input::c}, {XK_d, Input::d}, {XK_e, Input::e}, {XK_f, Input::f},
    {XK_g, Input::g}, {XK_h, Input::h}, {XK_i, Input::i}, {XK_j, Input::j}, {XK_k, Input::k},
    {XK_l, Input::l}, {XK_m, Input::m}, {XK_n, Input::n}, {XK_o, Input::o}, {XK_p, Input::p},
    {XK_q, Input::q}, {XK_r, Input::r}, {XK_s, Input::s}, {XK_t, Input::t}, {XK_u, Input::u},
    {XK_v, Input::v}, {XK_w, Input::w}, {XK_x, Input::x}, {XK_y, Input::y}, {XK_z, Input::z},
    {XK_braceleft, Input::LeftBrace}, {XK_bar, Input::VerticalBar},
    {XK_braceright, Input::RightBrace}, {XK_asciitilde, Input::Tilde},
};

// The non-Latin rows of the conversion table.
const std::vector<KeysymCase> MISCELLANY = {
    {XK_BackSpace, Input::Backspace}, {XK_Tab, Input::Tab}, {XK_Return, Input::Enter},
    {XK_Pause, Input::Pause}, {XK_Scroll_Lock, Input::ScrollLock}, {XK_Escape, Input::Escape},
    {XK_Home, Input::Home}, {XK_Left, Input::Left}, {XK_Up, Input::Up}, {XK_Right, Input::Right},
    {XK_Down, Input::Down}, {XK_Page_Up, Input::PageUp}, {XK_Page_Down, Input::PageDown},
    {XK_End, Input::End}, {XK_Print, Input::PrintScreen}, {XK_Insert, Input::Insert},
    {XK_Num_Lock, Input::NumLock}, {XK_KP_Multiply, Input::NumAsterisk},
    {XK_KP_Add, Input::NumPlus}, {XK_KP_Subtract, Input::NumMinus},
    {XK_KP_Decimal, Input::NumPeriod}, {XK_KP_Divide, Input::NumSlash},
    {XK_KP_0, Input::NumZero}, {XK_KP_1, Input::NumOne}, {XK_KP_2, Input::NumTwo},
    {XK_KP_3, Input::NumThree}, {XK_KP_4, Input::NumFour}, {XK_KP_5, Input::NumFive},
    {XK_KP_6, Input::NumSix}, {XK_KP_7, Input::NumSeven}, {XK_KP_8, Input::NumEight},
    {XK_KP_9, Input::NumNine}, {XK_F1, Input::F1}, {XK_F2, Input::F2}, {XK_F3, Input::F3},
    {XK_F4, Input::F4}, {XK_F5, Input::F5}, {XK_F6, Input::F6}, {XK_F7, Input::F7},
    {XK_F8, Input::F8}, {XK_F9, Input::F9}, {XK_F10, Input::F10}, {XK_F11, Input::F11},
    {XK_F12, Input::F12}, {XK_Shift_L, Input::LeftShift}, {XK_Shift_R, Input::RightShift},
    {XK_Control_L, Input::LeftCtrl}, {XK_Control_R, Input::RightCtrl},
    {XK_Caps_Lock, Input::CapsLock}, {XK_Meta_L, Input::LeftSuper},
    {XK_Meta_R, Input::RightSuper}, {XK_Alt_L, Input::LeftAlt}, {XK_Alt_R, Input::RightAlt},
    {XK_Super_L, Input::LeftSuper}, {XK_Super_R, Input::RightSuper}, {XK_Delete, Input::Delete},
};

// Gives the number behind a member, so that it can be compared with keysyms and character codes
// and is printed as a number when a check fails.
u32 Value(Input input) { return static_cast<u32>(input); }

TEST(Keys, LatinMembersCarryTheirKeysymAndAsciiCode) {
    // Space to tilde is 0x20 to 0x7E, which makes 95 rows. A forgotten row stops the test here
    // instead of going unnoticed in the loop below.
    ASSERT_EQ(LATIN.size(), static_cast<size_t>(XK_asciitilde - XK_space + 1));
    for (const KeysymCase& c : LATIN) {
        // For Latin keys the member's value, the keysym and the ASCII code are one number: XK_A,
        // Input::A and 'A' are all 65. Other tests rely on this when they cast a character
        // straight to Input.
        EXPECT_EQ(Value(c.input), c.keysym);
        EXPECT_EQ(quor::ConvertInput(c.keysym), c.input) << std::hex << c.keysym;
    }
}

TEST(Keys, EveryOtherRowOfTheConversionTable) {
    // Only the conversion is checked, since these members do not carry their keysym as value:
    // XK_BackSpace is 0xFF08 but Input::Backspace is 8.
    for (const KeysymCase& c : MISCELLANY) {
        EXPECT_EQ(quor::ConvertInput(c.keysym), c.input) << std::hex << c.keysym;
    }
}

// Every keysym below 2^17, and some far above, that is in neither table gives None.
TEST(Keys, KeysymsOutsideTheTableGiveNone) {
    // Keyed by keysym for the lookup below. A keysym that ConvertInput learns must also get a row
    // in one of the two tables, or the loop below still expects None for it.
    std::map<u64, Input> known;
    for (const auto* table : {&LATIN, &MISCELLANY}) {
        for (const KeysymCase& c : *table) known[c.keysym] = c.input;
    }
    // The limit lies above the 0xFFxx block that holds the function, keypad and modifier keysyms,
    // so the gaps between those rows are tried too.
    for (u64 keysym = 0; keysym < 0x20000; ++keysym) {
        if (!known.contains(keysym)) {
            EXPECT_EQ(quor::ConvertInput(keysym), Input::None) << std::hex << keysym;
        }
    }
    // The keypad's Enter has a member, NumEnter, but this keysym does not lead to it.
    EXPECT_EQ(quor::ConvertInput(XK_KP_Enter), Input::None);
    EXPECT_EQ(quor::ConvertInput(XK_Shift_Lock), Input::None);
    // The full 64 bits count: these are not the Latin keysyms of their low bits.
    EXPECT_EQ(quor::ConvertInput(0x100000041ull), Input::None);
    // The low 16 bits are 0xFF08, the keysym of BackSpace, so a conversion that looked only at
    // those would give Backspace instead of None.
    EXPECT_EQ(quor::ConvertInput(0xFFFFFFFFFFFFFF08ull), Input::None);
}

TEST(Keys, MemberValuesAboveTheAsciiRange) {
    struct Case {
        Input input;
        u32 value;
    };
    // Samples from each group of members, mostly at the ends of a run, such as NumZero 304 and
    // NumNine 313 or F1 336 and F12 347. A member inserted in between shifts the later numbers and
    // fails here.
    const Case cases[] = {
        {Input::None, 0}, {Input::Backspace, 8}, {Input::Tab, 9}, {Input::Enter, 10},
        {Input::Escape, 27}, {Input::Delete, 127}, {Input::NumEnter, 266},
        {Input::PrintScreen, 268}, {Input::NumLock, 276}, {Input::NumAsterisk, 298},
        {Input::NumPlus, 299}, {Input::NumMinus, 301}, {Input::NumSlash, 303},
        {Input::NumZero, 304}, {Input::NumNine, 313}, {Input::LeftCtrl, 314},
        {Input::CapsLock, 322}, {Input::Left, 323}, {Input::Down, 326},
        {Input::MouseMotion, 327}, {Input::ScrollDown, 332}, {Input::F1, 336}, {Input::F12, 347},
    };
    for (const Case& c : cases) EXPECT_EQ(Value(c.input), c.value);
    // Keypad keys are 256 plus the code of the character they type.
    EXPECT_EQ(Value(Input::NumEnter), 256u + '\n');
    // '*' is 42, so the sum is 298, the number listed for NumAsterisk above.
    EXPECT_EQ(Value(Input::NumAsterisk), 256u + '*');
    EXPECT_EQ(Value(Input::NumPeriod), 256u + '.');
    EXPECT_EQ(Value(Input::NumSeven), 256u + '7');
    // 33 is 32 + 1, so the combined value has bits 0 and 5 set and no other.
    EXPECT_EQ(static_cast<u32>(quor::Modifier::LeftShift | quor::Modifier::RightAlt), 33u);
}

TEST(Keys, ShiftedPairs) {
    struct Case {
        Input input;
        char plain;
        char shifted;
    };
    // The pairs follow the US keyboard layout, where shift with 2 types '@' and shift with the
    // single quote types the double quote.
    const Case cases[] = {
        {Input::SingleQuote, '\'', '"'}, {Input::Comma, ',', '<'}, {Input::Minus, '-', '_'},
        {Input::Period, '.', '>'}, {Input::Slash, '/', '?'}, {Input::Zero, '0', ')'},
        {Input::One, '1', '!'}, {Input::Two, '2', '@'}, {Input::Three, '3', '#'},
        {Input::Four, '4', '$'}, {Input::Five, '5', '%'}, {Input::Six, '6', '^'},
        {Input::Seven, '7', '&'}, {Input::Eight, '8', '*'}, {Input::Nine, '9', '('},
        {Input::Semicolon, ';', ':'}, {Input::Equals, '=', '+'},
        {Input::LeftBracket, '[', '{'}, {Input::BackSlash, '\\', '|'},
        {Input::RightBracket, ']', '}'}, {Input::Grave, '`', '~'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InputToChar(c.input, false), c.plain) << Value(c.input);
        EXPECT_EQ(InputToChar(c.input, true), c.shifted) << Value(c.input);
        // The shifted symbol is a member of its own that types itself.
        EXPECT_EQ(InputToChar(static_cast<Input>(c.shifted), false), c.shifted);
    }
}

TEST(Keys, LettersWhitespaceAndKeypad) {
    // The letters are contiguous in ASCII, so letter - 'a' + 'A' gives the capital: for 'b', 98 -
    // 97 + 65 = 66, which is 'B'.
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        const auto small = static_cast<Input>(letter);
        const auto capital = static_cast<Input>(letter - 'a' + 'A');
        EXPECT_EQ(InputToChar(small, false), letter);
        EXPECT_EQ(InputToChar(small, true), letter - 'a' + 'A');
        EXPECT_EQ(InputToChar(capital, false), letter - 'a' + 'A');
        // Shift leaves a capital as it is; it does not turn it back into a small letter.
        EXPECT_EQ(InputToChar(capital, true), letter - 'a' + 'A');
    }
    struct Case {
        Input input;
        char typed;
    };
    const Case cases[] = {
        {Input::Tab, '\t'}, {Input::Enter, '\n'}, {Input::Space, ' '}, {Input::NumEnter, '\n'},
        {Input::NumAsterisk, '*'}, {Input::NumPlus, '+'}, {Input::NumMinus, '-'},
        {Input::NumPeriod, '.'}, {Input::NumSlash, '/'}, {Input::NumZero, '0'},
        {Input::NumOne, '1'}, {Input::NumTwo, '2'}, {Input::NumThree, '3'},
        {Input::NumFour, '4'}, {Input::NumFive, '5'}, {Input::NumSix, '6'},
        {Input::NumSeven, '7'}, {Input::NumEight, '8'}, {Input::NumNine, '9'},
        {Input::Tilde, '~'}, {Input::At, '@'}, {Input::DoubleQuote, '"'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InputToChar(c.input, false), c.typed) << Value(c.input);
        // Shift changes none of these. NumFour still types '4', whereas Four with shift types '$'.
        EXPECT_EQ(InputToChar(c.input, true), c.typed) << Value(c.input);
    }
}

TEST(Keys, KeysThatTypeNothingAndValuesThatNameNothing) {
    // Single values at the edges and in the gaps: 267 follows NumEnter, 300 lies between NumPlus
    // and NumMinus, 333 to 335 lie between ScrollDown and F1, and 348 is one past F12. The ranges
    // below leave out 9, 10, 266 and the keypad values that type something.
    std::vector<u32> values = {0, 8, 27, 127, 267, 300, 333, 334, 335, 348, 1000, 0xFFFFFFFFu};
    for (u32 v = 1; v <= 7; ++v) values.push_back(v);
    for (u32 v = 11; v <= 26; ++v) values.push_back(v);
    for (u32 v = 28; v <= 31; ++v) values.push_back(v);
    for (u32 v = 128; v <= 265; ++v) values.push_back(v);
    for (u32 v = 268; v <= 297; ++v) values.push_back(v);  // lock, navigation, unnamed
    for (u32 v = 314; v <= 347; ++v) values.push_back(v);  // modifiers, arrows, pointer, F keys
    for (u32 v : values) {
        // 0 is the answer for "types nothing", the same for a named key such as Escape and for a
        // number without a member, so a caller cannot tell the two apart by it.
        EXPECT_EQ(InputToChar(static_cast<Input>(v), false), 0) << v;
        EXPECT_EQ(InputToChar(static_cast<Input>(v), true), 0) << v;
    }
}

TEST(Keys, TranslationRoundTrips) {
    EXPECT_EQ(InputToChar(quor::ConvertInput(0x7E), false), 126);
    EXPECT_EQ(InputToChar(quor::ConvertInput(0x60), false), 96);
    // The tilde is reached in two ways: from its own keysym without shift, as above, and here from
    // the grave key with shift.
    EXPECT_EQ(InputToChar(quor::ConvertInput(0x60), true), 126);
    // The keypad digit ignores shift even after conversion; '*' would mean that XK_KP_8 had been
    // taken for the 8 of the main row.
    EXPECT_EQ(InputToChar(quor::ConvertInput(XK_KP_8), true), '8');
    EXPECT_EQ(InputToChar(quor::ConvertInput(XK_b), true), 'B');
}

}  // namespace
