#include "proto/server.hpp"

#include <limits>

#include "proto/codec.hpp"
#include "proto/sky_size.hpp"

namespace ostrel_core::proto {
namespace {

OSTREL_PROTO_NAMES(kServerNames, OSTREL_SERVER_MESSAGES);
static_assert(std::size(kServerNames) == kServerMessages);

// The index as its one-byte varint, then the fields.
static_assert(kServerMessages <= 0x80, "every index is a one-byte varint");
template <class T>
Frame frame_of(std::uint8_t index, const T& m) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  w.varint(index);
  write_value(w, m);
  return Frame(std::move(out));
}

}  // namespace

std::string_view server_message_name(std::uint32_t index) {
  return index < kServerMessages ? kServerNames[index] : std::string_view("?");
}

std::size_t sky_table_bytes(std::size_t keyframes) {
  // Every field of a keyframe is a float: its size is fixed. The widest header has the largest
  // day length and places whose zigzag varints take ten bytes each.
  static const std::size_t kFrame = encode(SkyFrame{}).size();
  static const std::size_t kRest = [] {
    const std::int64_t far = std::numeric_limits<std::int64_t>::min();
    // The message's own encoder: the index byte included, less the empty list's count.
    return encode(server::SkyTable{std::numeric_limits<std::uint32_t>::max(), {}, {far, far, far}, {}})
               .size() -
           1;
  }();
  std::vector<std::uint8_t> count;
  Writer w(count);
  w.varint(keyframes);
  return kRest + count.size() + keyframes * kFrame;
}

std::size_t max_sky_keyframes() {
  static const std::size_t kMost = [] {
    std::size_t n = kMaxMessageBytes / sky_table_bytes(1);
    while (sky_table_bytes(n + 1) <= kMaxMessageBytes) ++n;
    while (n > 0 && sky_table_bytes(n) > kMaxMessageBytes) --n;
    return n;
  }();
  return kMost;
}

#define OSTREL_PROTO_ENCODER(N, T) \
  Frame encode(const server::T& m) { return frame_of((N), m); }
OSTREL_SERVER_MESSAGES(OSTREL_PROTO_ENCODER)
#undef OSTREL_PROTO_ENCODER

}  // namespace ostrel_core::proto
