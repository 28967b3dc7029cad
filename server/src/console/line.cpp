/*
 * Turns received bytes into console lines and lines into words, and checks the login line. A
 * caller alternates next() and feed() on a LineBuffer until a line comes out, then passes it
 * through line_text() before splitting or checking it; finish() yields what is left at the end of
 * the stream.
 */
#include "console/line.hpp"

#include <algorithm>

#include "base/assert.hpp"
#include "base/text.hpp"
#include "script/lua_vm/convert.hpp"

namespace ostrel_server::rcon {

namespace {
// The most bytes of one line held before its line feed: the byte after them, whatever it is,
// brings the line to kMaxLineBytes and refuses it.
constexpr std::size_t kHeldMax = kMaxLineBytes - 1;
}  // namespace

// With 8190 bytes held and 4 offered, one is taken. If it is no line feed, the next call takes
// none and marks the line as too long.
std::size_t LineBuffer::feed(std::span<const char> bytes) {
  OSTREL_ASSERT(pending_.find('\n') == std::string::npos && pending_.size() <= kHeldMax);
  if (pending_.size() == kHeldMax && !bytes.empty()) overflowed_ = true;
  const std::size_t take = std::min(bytes.size(), kHeldMax - pending_.size());
  pending_.append(bytes.data(), take);
  return take;
}

LineBuffer::Status LineBuffer::next(std::string& line) {
  const auto lf = pending_.find('\n');
  // Nothing clears the overflow mark, so TooLong is final for this buffer.
  if (lf == std::string::npos) return overflowed_ ? Status::TooLong : Status::NeedMore;
  line.assign(pending_, 0, lf);
  pending_.erase(0, lf + 1);
  return Status::Line;
}

std::optional<std::string> LineBuffer::finish() {
  if (pending_.empty()) return std::nullopt;
  // The exchange empties the buffer, so a second call answers nothing.
  return std::exchange(pending_, std::string());
}

std::string line_text(std::string_view bytes) {
  return std::string(ostrel_core::text::trim(ostrel_core::script::convert::valid_utf8(bytes)));
}

// The words are views into the text, which must outlive them. Stepping by whole code points lets
// multi-byte white space separate words too.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = ostrel_core::text::code_point_at(text, i);
    if (ostrel_core::text::is_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool token_matches(std::string_view offered, std::string_view token) {
  // Equal lengths also keep offered[i] in range below.
  if (offered.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(offered[i] ^ token[i]);
  }
  // Read through a volatile so the loop above cannot be cut short on the first difference.
  volatile unsigned char result = diff;
  return result == 0;
}

AuthOutcome check_auth_line(std::string_view text, std::string_view token) {
  constexpr std::string_view kAuth = "auth ";
  // A bare "auth" lacks the space, so it counts as NotAuth rather than a wrong token.
  if (!text.starts_with(kAuth)) return AuthOutcome::NotAuth;
  const auto offered = ostrel_core::text::trim(text.substr(kAuth.size()));
  return token_matches(offered, token) ? AuthOutcome::Accepted : AuthOutcome::BadToken;
}

}  // namespace ostrel_server::rcon
