/*
 * Hashes player ids with libsodium's keyed short hash, under one random key per process.
 */
#include "hub/player_map.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace ostrel_server::transport::endpoint {

namespace {

std::array<unsigned char, crypto_shorthash_KEYBYTES> draw_key() {
  std::array<unsigned char, crypto_shorthash_KEYBYTES> key{};
  if (sodium_init() >= 0) randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace

std::size_t PlayerIdHash::operator()(const PlayerUuid& id) const {
  // Drawn on the first hash and then kept: entries hashed under another key could not be found
  // again.
  static const auto key = draw_key();
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), id.bytes.data(), id.bytes.size(), key.data());
  // The hash is 8 bytes long and fills h exactly.
  std::uint64_t h = 0;
  std::memcpy(&h, out.data(), sizeof h);
  return static_cast<std::size_t>(h);
}

}  // namespace ostrel_server::transport::endpoint
