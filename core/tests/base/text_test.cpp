/*
 * Checks the text helpers: classifying and trimming white space, decoding UTF-8, reading and
 * writing hex, and escaping control characters for display. Nearly all of it is driven by tables
 * with non-ASCII input spelled as raw bytes, so the tests do not depend on the source encoding.
 * Malformed UTF-8 appears in several tables, because the helpers must give a defined result for
 * it.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel_core::text {
namespace {

TEST(Text, SpaceIsUnicodeWhiteSpace) {
  constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                                  0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Many of these sit right beside a white space character, such as 0x84 and 0x86 around 0x85, to
  // catch a range that is one too wide. U+180E, U+200B and U+FEFF look like spaces but lack the
  // White_Space property.
  constexpr char32_t kOthers[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                                  0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0x2FFF, 0xFEFF};
  for (char32_t c : kSpaces) EXPECT_TRUE(is_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : kOthers) EXPECT_FALSE(is_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Text, AsciiSpaceIsTheCLocaleSet) {
  // Starting at -128 covers the bytes from 0x80 up, which are negative where char is signed. None
  // of them may count as space.
  for (int c = -128; c < 128; ++c) {
    const bool want = c == ' ' || (c >= '\t' && c <= '\r');
    EXPECT_EQ(is_ascii_space(static_cast<char>(c)), want) << c;
  }
}

TEST(Text, CodePointAtDecodesOneSequence) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t at;
    char32_t cp;
    std::size_t len;
  };
  // Two bytes join as the low five bits of the first and the low six of the second: C3 A9 gives 3
  // * 64 + 0x29 = 0xE9. A malformed sequence gives U+FFFD with length 1, so a caller can step on
  // by one byte. Overlong forms are decoded, not refused: C0 A0 gives 0x20 with length 2.
  const Case kCases[] = {
      {"ascii", "a", 0, U'a', 1},
      {"two bytes", "\xC3\xA9", 0, 0xE9, 2},
      {"three bytes", "x\xE2\x82\xAC", 1, 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"continuation byte", "\x80", 0, 0xFFFD, 1},
      {"truncated", "\xE2\x82", 0, 0xFFFD, 1},
      {"bad continuation", "\xC3\x41", 0, 0xFFFD, 1},
      {"overlong as it stands", "\xC0\xA0", 0, 0x20, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto [cp, len] = code_point_at(c.text, c.at);
    EXPECT_EQ(static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(c.cp));
    EXPECT_EQ(len, c.len);
  }
}

TEST(Text, TrimDropsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: an a or b
  // straight after \x83 or \xA0 would become part of the escape.
  const Case kCases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},  // U+3000, U+00A0
      {"\xE2\x80\x83"
       "a\xC2\xA0"
       "b\n",
       "a\xC2\xA0"
       "b"},                               // inner space kept
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // U+200B is not white space
      {"a \xC3", "a \xC3"},                // a truncated sequence is not space
      {" \xFF ", "\xFF"},
      {"\xC2\x85"
       "a\xC2\x85",
       "a"},  // U+0085
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim(c.in), c.want);
    // A text is blank exactly when trimming leaves nothing, so the wanted text serves for both
    // checks.
    EXPECT_EQ(is_blank(c.in), c.want.empty());
  }
}

TEST(Text, TrimBytesDropsOnlyTheGivenBytes) {
  struct Case {
    std::string in;
    std::string_view bytes;
    std::string want;
  };
  // The second column is a set of bytes in which order does not matter. Trimming stops at the
  // first byte outside the set, so the line breaks in the second row also protect what lies behind
  // them.
  const Case kCases[] = {
      {" \t a\t ", " \t", "a"},
      {"\r\nx\n", " \t", "\r\nx\n"},
      {"\r\nx\n", " \t\n\r", "x"},
      {" \t ", " \t", ""},
      {"", " ", ""},
      {"a b", " ", "a b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim_bytes(c.in, c.bytes), c.want);
  }
}

TEST(Text, BytesFromHexReadsExactly64Digits) {
  const std::string upper(64, 'F');
  auto all = bytes_from_hex(upper);
  ASSERT_TRUE(all);
  for (auto b : *all) EXPECT_EQ(b, 0xFF);
  // Both letter cases are accepted, and the first digit of a pair is the high half: 0a gives 0x0A
  // and B1 gives 0xB1.
  auto mixed = bytes_from_hex("0aB1" + std::string(60, '0'));
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)[0], 0x0A);
  EXPECT_EQ((*mixed)[1], 0xB1);
  EXPECT_FALSE(bytes_from_hex(std::string(63, '0')));
  EXPECT_FALSE(bytes_from_hex(std::string(65, '0')));
  // These last two have the right length of 64, so they must fail on the character itself. A plus
  // sign is refused even though some number parsers allow one.
  EXPECT_FALSE(bytes_from_hex(std::string(63, '0') + "g"));
  EXPECT_FALSE(bytes_from_hex("+f" + std::string(62, '0')));
}

TEST(Text, EscapedWritesWhatATerminalWouldActOn) {
  struct Case {
    const char* name;
    std::string in;
    std::string keep;    // Tab::Keep
    std::string escape;  // Tab::Escape, where it differs
  };
  const Case cases[] = {
      {"plain", "kick alice", "kick alice", ""},
      {"ansi_colour", "a\x1b[31mb", "a\\u{1b}[31mb", ""},
      {"line_breaks_and_nul", std::string("a\nb\rc\0d", 7), "a\\nb\\rc\\0d", ""},
      {"bell_and_del", "\x07x\x7f", "\\u{7}x\\u{7f}", ""},
      {"tab", "a\tb", "a\tb", "a\\tb"},
      {"c1_csi_and_nel",
       "\xc2\x9b"
       "2J\xc2\x85",
       "\\u{9b}2J\\u{85}", ""},
      {"bidi_overrides",
       "x\xe2\x80\xae"
       "evil\xe2\x81\xa6y\xe2\x80\x8f\xd8\x9c",
       "x\\u{202e}evil\\u{2066}y\\u{200f}\\u{61c}", ""},
      {"printable_neighbours_kept", "\xc2\xa0\xe2\x80\xaf\xe2\x81\xaa\xc3\xa9",
       "\xc2\xa0\xe2\x80\xaf\xe2\x81\xaa\xc3\xa9", ""},
      {"invalid_utf8_copied", "\xff\xc2", "\xff\xc2", ""},
      {"replacement_char_kept", "\xef\xbf\xbd", "\xef\xbf\xbd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.in), c.keep);
    EXPECT_EQ(escaped(c.in, Tab::Escape), c.escape.empty() ? c.keep : c.escape);
  }
}

TEST(Text, SpacedHexNamesStoredBytesAndCutsLongValues) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t shown;
    const char* want;
  };
  // The count is added only when bytes are left out: three bytes with two shown are cut, while two
  // bytes with two shown are written in full.
  const Case cases[] = {
      {{}, 32, "(none)"},
      {{0x01}, 32, "01"},
      {{0x00, 0xfe, 0x10}, 32, "00 fe 10"},
      {{0x01, 0x02, 0x03}, 2, "01 02 \u2026 (3 bytes)"},
      {{0x01, 0x02}, 2, "01 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(spaced_hex(c.bytes, c.shown), c.want);
  }
  // The default shows 32 bytes.
  const std::vector<std::uint8_t> forty(40, 0xab);
  const std::string shown = spaced_hex(forty);
  // 32 bytes take 64 digits and 31 spaces between them, which is 32 * 3 - 1 = 95 characters before
  // the suffix.
  EXPECT_EQ(shown.size(), 32 * 3 - 1 + std::string(" \u2026 (40 bytes)").size());
  EXPECT_TRUE(shown.ends_with("ab ab \u2026 (40 bytes)"));
}

}  // namespace
}  // namespace ostrel_core::text
