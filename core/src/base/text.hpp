#pragma once
// Small text helpers shared by the readers of manifests, versions, configurations, filters and
// PEM files: white space (Unicode's and C's) and trimming; 32-byte ids as hexadecimal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel_core::text {

// The White_Space property of Unicode: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// White space in the C locale (std::isspace): ' ', '\t', '\n', '\v', '\f', '\r'.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The code point starting at `s[i]` and its length in bytes; {U+FFFD, 1} for a byte that does
// not start a complete sequence. Overlong forms are decoded as they stand. REQUIRES: i < s.size().
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i);

// The longest prefix of `s` of at most `max` bytes that does not end inside a UTF-8 sequence:
// ("añb", 2) -> "a".
std::string_view prefix_utf8(std::string_view s, std::size_t max);

// `s` with each invalid UTF-8 sequence replaced by U+FFFD, one per maximal ill-formed subpart:
// "a\xffb" -> "a\u{fffd}b". A valid text comes back unchanged.
std::string lossy_utf8(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
// `s` without leading and trailing bytes found in `bytes` (" \t" for spaces and tabs).
std::string_view trim_bytes(std::string_view s, std::string_view bytes);
// Empty, or nothing but Unicode white space.
bool is_blank(std::string_view s);

// What a terminal would act on, written as escapes, the way log lines show texts: a line feed,
// a carriage return and NUL as \n \r \0; every other C0 control, DEL, the C1 controls
// (U+0080..U+009F) and the bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) as \u{1b}, \u{9b}, \u{202e}. A tab is kept or written \t. Everything else,
// invalid UTF-8 included, is copied unchanged.
//   "a\x1b[31mb"  -> "a\u{1b}[31mb"        "x\u202Ey" -> "x\u{202e}y"
enum class Tab : std::uint8_t { Keep, Escape };
void append_escaped(std::string& out, std::string_view s, Tab tab);
std::string escaped(std::string_view s, Tab tab = Tab::Keep);

// 64 lower-case hexadecimal digits, two per byte in order, high digit first: the text form of
// player ids and content hashes.
std::string hex_bytes(std::span<const std::uint8_t, 32> bytes);
// The inverse: exactly 64 hexadecimal digits (either case) as 32 bytes, byte i from characters
// 2i and 2i+1; nothing for any other text.
std::optional<std::array<std::uint8_t, 32>> bytes_from_hex(std::string_view text);
// Bytes as log lines name a stored value: two lower-case digits a byte, one blank between,
// at most `shown` bytes and then "… ({n} bytes)"; "(none)" for no bytes.
//   {0x01, 0xfe} -> "01 fe"
std::string spaced_hex(std::span<const std::uint8_t> bytes, std::size_t shown = 32);

}  // namespace ostrel_core::text
