/*
 * Turns frame payloads back into server messages and names or encodes a message held in the
 * variant. Decoding takes one of two paths: decode_server yields the variant through the one
 * decode_message instance, while decode_server_as checks the index itself and reads a single type.
 * Both rest on the server message list, whose order ties variant positions to wire indices.
 */
#include "proto/server_message.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "proto/codec.hpp"

namespace ostrel_core::proto {

template std::expected<ServerMessage, ProtocolError> decode_message<ServerMessage>(
    std::span<const std::uint8_t> bytes);

std::string_view server_message_name(const ServerMessage& m) {
  return server_message_name(static_cast<std::uint32_t>(m.index()));
}

Frame encode(const ServerMessage& m) {
  // Each alternative has its own overload, an exact match that wins over converting back to
  // ServerMessage, so this call does not recurse.
  return std::visit([](const auto& message) { return encode(message); }, m);
}

std::expected<ServerMessage, ProtocolError> decode_server(std::span<const std::uint8_t> bytes) {
  return decode_message<ServerMessage>(bytes);
}

std::expected<ServerMessage, ProtocolError> decode_server(const Frame& frame) {
  return decode_server(frame.payload());
}

namespace {

// Compares T with each listed type at compile time: BlockEdit gives 7. T must be in the list,
// since no match leaves 0, which is ServerHello's index.
template <class T>
constexpr std::uint32_t kIndexOf = [] {
  std::uint32_t index = 0;
#define OSTREL_PROTO_INDEX(N, U) \
  if (std::is_same_v<T, server::U>) index = N;
  OSTREL_SERVER_MESSAGES(OSTREL_PROTO_INDEX)
#undef OSTREL_PROTO_INDEX
  return index;
}();

}  // namespace

// Reads only T: the same checks as decode_server, in its order, without the variant.
template <class T>
std::expected<T, ProtocolError> decode_server_as(const Frame& frame) {
  const std::span<const std::uint8_t> bytes = frame.payload();
  if (auto fits = check_message_size(bytes.size()); !fits) return std::unexpected(std::move(fits.error()));
  Reader r(bytes);
  const std::uint32_t index = r.u32();
  if (!r.ok()) return std::unexpected(ProtocolError::malformed(r.code()));
  if (index != kIndexOf<T>) {
    return std::unexpected(ProtocolError::invalid(fmt::format(
        "the frame holds {}, not {}", server_message_name(index), server_message_name(kIndexOf<T>))));
  }
  // The body is what remains after the index, however many bytes that took.
  return decode_exact<T>(bytes.last(r.remaining()));
}

#define OSTREL_PROTO_DECODE_AS(N, T) \
  template std::expected<server::T, ProtocolError> decode_server_as<server::T>(const Frame&);
OSTREL_SERVER_MESSAGES(OSTREL_PROTO_DECODE_AS)
#undef OSTREL_PROTO_DECODE_AS

}  // namespace ostrel_core::proto
