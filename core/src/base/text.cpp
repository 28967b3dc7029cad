/*
 * Decodes, trims, repairs, escapes and hex-encodes text, with no state kept between calls. trim
 * and append_escaped step by the length code_point_at returns, which is at least 1, so their loops
 * end on malformed input too. lossy_utf8 checks sequences against its own stricter ranges, as
 * code_point_at lets overlong forms and surrogates through. Functions returning a string_view give
 * a part of the caller's text, which must outlive the result.
 */
#include "base/text.hpp"

#include <algorithm>

#include "base/assert.hpp"

namespace ostrel_core::text {

std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  OSTREL_ASSERT(i < s.size());
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Length 0 marks a continuation byte (0x80..0xBF), which cannot start a sequence.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // The shift leaves the lead byte's payload bits: mask 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For C3 A9, 3 << 6 | 0x29 gives U+00E9.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

std::string_view prefix_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte cut off, and readable because max < s.size() here.
  std::size_t n = max;
  // A continuation byte at the cut: the sequence it belongs to starts before it.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;                // continuation bytes after the lead
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    // Leads 0xC0, 0xC1 and 0xF5 upward match no branch and keep need at 0, so they are invalid
    // alone. The raised lower bounds after E0 and F0 shut out overlong forms; the lowered upper
    // bound after F4 stops at U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;  // no surrogates
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    }
    std::size_t j = i + 1;
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k, ++j) {
      const auto c = j < s.size() ? static_cast<unsigned char>(s[j]) : 0;
      ok = j < s.size() && c >= (k == 0 ? lo : 0x80) && c <= (k == 0 ? hi : 0xBF);
      if (!ok) break;
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // On failure j rests on the offending byte, which is then examined afresh: E2 82 41 gives one
    // U+FFFD and keeps the "A".
    i = j;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = code_point_at(s, 0);
    if (!is_space(cp)) break;
    s.remove_prefix(len);
  }
  // Trailing: find the start of the last code point and test it.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    auto [cp, len] = code_point_at(s, start);
    // The decoded sequence must reach the very end. In a blank followed by a stray 0x80, the step
    // back lands on the blank, whose length 1 falls short, so trimming stops.
    if (start + len != s.size() || !is_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trim_bytes(std::string_view s, std::string_view bytes) {
  const auto first = s.find_first_not_of(bytes);
  // The empty result still points into s, at its end.
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(bytes) - first + 1);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

namespace {

// U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069.
constexpr bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void append_code_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  // Starts at the highest of eight hex digits and skips leading zeros, but never the last digit:
  // 0x1b starts at shift 4 and gives "1b".
  int shift = 28;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  out += '}';
}

}  // namespace

void append_escaped(std::string& out, std::string_view s, Tab tab) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\0') {
        out += "\\0";
      } else if (c == '\t') {
        out += tab == Tab::Keep ? "\t" : "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        append_code_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // An undecodable byte comes back as U+FFFD with length 1; the copy below takes the source
    // byte, not the replacement character.
    const auto [cp, len] = code_point_at(s, i);
    if ((cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp)) {
      append_code_escape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

std::string escaped(std::string_view s, Tab tab) {
  std::string out;
  append_escaped(out, s, tab);
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> bytes_from_hex(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  // With the length settled first, each index 2 * i + 1 below stays inside the text.
  if (text.size() != 2 * out.size()) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    // Must precede the shift, since -1 marks a character that is no hex digit.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string hex_bytes(std::span<const std::uint8_t, 32> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string spaced_hex(std::span<const std::uint8_t> bytes, std::size_t shown) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (bytes.empty()) return "(none)";
  std::string out;
  const std::size_t n = std::min(bytes.size(), shown);
  out.reserve(3 * n + 24);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  // The count is the full size, not the number left out: 40 bytes with 32 shown end in "(40
  // bytes)".
  if (n < bytes.size()) out += " … (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace ostrel_core::text
