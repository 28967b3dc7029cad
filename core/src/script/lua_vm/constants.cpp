// The scan reads the text as Lua's lexer does, far enough to find its numerals: comments, short
// and long strings and names are skipped; a numeral is read as read_numeral reads it, turned
// into its value (an integer, a float, a decimal integer too large for 64 bits as a float) and
// keyed as the compiler keys a constant (an integral float by a float just above it). The
// distinct keys, in the order they first appear, fill the constant table: at each power-of-two
// size the table passes through it holds at most that many keys, so the first that many are
// counted by main position (an integer's bits, a float's frexp hash, modulo the size less one,
// made odd). Constants the compiler makes by folding more than a unary minus (`2 * 131071`) are
// not seen; the watchdog bounds such a compile as it bounds a rehash.

#include "script/lua_vm/constants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/num.hpp"

namespace ostrel_core::script::constants {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_xdigit(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_alpha(unsigned char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_'; }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }

// A numeral's value: an integer, or a float.
struct Value {
  bool integer = true;
  std::int64_t i = 0;
  double f = 0;
};

// The value of the numeral `n` as the compiler reads it, or nothing for a malformed one (which
// fails the compile).
std::optional<Value> value_of(std::string_view n) {
  const bool hex = n.size() > 1 && n[0] == '0' && (n[1] | 0x20) == 'x';
  const std::string_view digits = hex ? n.substr(2) : n;
  const bool is_float = digits.find_first_of(hex ? ".pP" : ".eE") != std::string_view::npos;
  if (digits.empty()) return std::nullopt;
  if (!is_float) {
    std::uint64_t a = 0;
    bool overflow = false;
    for (const char c : digits) {
      const auto u = static_cast<unsigned char>(c);
      if (hex) {
        if (!is_xdigit(u)) return std::nullopt;
        a = a * 16 + static_cast<std::uint64_t>(is_digit(u) ? u - '0' : (u | 0x20) - 'a' + 10);  // wraps
      } else {
        if (!is_digit(u)) return std::nullopt;
        const std::uint64_t d = u - '0';
        if (a > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) overflow = true;
        a = a * 10 + d;
      }
    }
    if (!overflow) return Value{true, static_cast<std::int64_t>(a), 0};
  }
  double f = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), f,
                                 hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ptr != digits.data() + digits.size() && r.ec != std::errc::result_out_of_range) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) f = HUGE_VAL;
  return Value{false, 0, f};
}

// l_hashfloat of Lua 5.4.
std::uint64_t float_hash(double n) {
  int e = 0;
  const double m = std::frexp(n, &e) * -static_cast<double>(INT_MIN);
  if (!std::isfinite(m)) return 0;
  const auto ni = num::saturate<std::int64_t>(m);
  const auto u = static_cast<std::uint32_t>(e) + static_cast<std::uint32_t>(ni);
  return u <= static_cast<std::uint32_t>(INT_MAX) ? u : ~u;
}

// What the table's main position is taken modulo: an integer's bits, or a float's hash; and
// whether the key is a float, so that an integer and a float of one hash stay two keys.
struct Key {
  bool is_float;
  std::uint64_t bits;  // the integer, or the float's bits
  std::uint64_t hash;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    return std::hash<std::uint64_t>()(k.bits ^ (k.is_float ? 1 : 0));
  }
};

// The compiler's key of a constant: an integer as itself; a float with an integral value by a
// float just above it (so it stays apart from the integer); any other float as itself.
Key key_of(const Value& v) {
  if (v.integer) {
    const auto u = static_cast<std::uint64_t>(v.i);
    return {false, u, u};
  }
  double k = v.f;
  if (std::isfinite(v.f) && std::trunc(v.f) == v.f && v.f >= -0x1p63 && v.f < 0x1p63) {
    const double q = std::ldexp(1.0, -52);
    k = v.f == 0 ? q : v.f + v.f * q;
  }
  return {true, std::bit_cast<std::uint64_t>(k), float_hash(k)};
}

Value negated(const Value& v) {
  if (v.integer) return {true, static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v.i)), 0};
  return {false, 0, -v.f};
}

// Skips a long bracket at `at` ("[", "=" * level, "["): answers the offset after its closing
// bracket, or `at` when no long bracket starts there.
std::size_t skip_long(std::string_view t, std::size_t at) {
  std::size_t p = at + 1;
  while (p < t.size() && t[p] == '=') ++p;
  if (p >= t.size() || t[p] != '[') return at;
  const std::size_t level = p - at - 1;
  std::string close = "]" + std::string(level, '=') + "]";
  const std::size_t end = t.find(close, p + 1);
  return end == std::string_view::npos ? t.size() : end + close.size();
}

// Names after which a minus is binary: those that end an expression.
bool ends_expression(std::string_view name) {
  static constexpr std::string_view kOpeners[] = {"and",    "break",  "do",   "else",  "elseif", "for",
                                                  "goto",   "if",     "in",   "local", "not",    "or",
                                                  "repeat", "return", "then", "until", "while"};
  return std::find(std::begin(kOpeners), std::end(kOpeners), name) == std::end(kOpeners);
}

// The distinct keys of the text's numerals, in the order they first appear.
std::vector<Key> keys_of(std::string_view t) {
  std::vector<Key> keys;
  std::unordered_set<Key, KeyHash> seen;
  bool binary = false;  // a minus here would be binary: the token before ends an expression
  bool minus = false;   // a unary minus comes just before
  std::size_t i = 0;
  const auto add = [&](const Value& v) {
    const Key k = key_of(v);
    if (seen.insert(k).second) keys.push_back(k);
  };
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < t.size() && t[i + 1] == '-') {  // a comment
      i += 2;
      if (i < t.size() && t[i] == '[') {
        const std::size_t after = skip_long(t, i);
        if (after != i) {
          i = after;
          continue;
        }
      }
      while (i < t.size() && t[i] != '\n' && t[i] != '\r') ++i;
      continue;
    }
    const bool unary_minus = minus;
    minus = false;
    if (is_digit(c) || (c == '.' && i + 1 < t.size() && is_digit(static_cast<unsigned char>(t[i + 1])))) {
      const std::size_t start = i;
      const bool hex = c == '0' && i + 1 < t.size() && (t[i + 1] | 0x20) == 'x';
      const char* expo = hex ? "Pp" : "Ee";
      i += hex ? 2 : 1;
      while (i < t.size()) {
        const auto d = static_cast<unsigned char>(t[i]);
        if (d == static_cast<unsigned char>(expo[0]) || d == static_cast<unsigned char>(expo[1])) {
          ++i;
          if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        } else if (is_xdigit(d) || d == '.') {
          ++i;
        } else {
          break;
        }
      }
      if (const auto v = value_of(t.substr(start, i - start))) add(unary_minus ? negated(*v) : *v);
      binary = true;
      continue;
    }
    if (is_alpha(c)) {
      const std::size_t start = i;
      while (i < t.size() && is_alnum(static_cast<unsigned char>(t[i]))) ++i;
      binary = ends_expression(t.substr(start, i - start));
      continue;
    }
    if (c == '"' || c == '\'') {
      ++i;
      while (i < t.size() && t[i] != static_cast<char>(c) && t[i] != '\n') i += t[i] == '\\' ? 2 : 1;
      ++i;
      binary = true;
      continue;
    }
    if (c == '[') {
      const std::size_t after = skip_long(t, i);
      if (after != i) {
        i = after;
        binary = true;
        continue;
      }
    }
    if (c == '-') minus = !binary;
    binary = c == ')' || c == ']' || c == '}' || (c == '.' && i >= 2 && t[i - 1] == '.' && t[i - 2] == '.');
    ++i;
  }
  return keys;
}

}  // namespace

std::optional<std::string> refusal(std::string_view text) {
  const std::vector<Key> keys = keys_of(text);
  if (keys.size() <= kMaxShared) return std::nullopt;
  // The table holds at most as many keys as the text has bytes; its node part is a power of two.
  const std::size_t largest = std::bit_ceil(std::max<std::size_t>(text.size(), 2));
  std::vector<std::uint8_t> counts;
  for (std::size_t size = 128; size <= largest; size *= 2) {
    const std::uint64_t modulo = (size - 1) | 1;
    const std::size_t present = std::min(keys.size(), size);
    counts.assign(static_cast<std::size_t>(modulo), 0);
    for (std::size_t k = 0; k < present; ++k) {
      std::uint8_t& n = counts[static_cast<std::size_t>(keys[k].hash % modulo)];
      if (++n > kMaxShared) {
        return fmt::format(
            "more than {} numeric constants of the text share one slot of the compiler's constant table: its "
            "compile would take time that grows with their square",
            kMaxShared);
      }
    }
  }
  return std::nullopt;
}

}  // namespace ostrel_core::script::constants
