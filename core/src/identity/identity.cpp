/*
 * Derives player ids and key commitments from key bytes, admits raw bytes as public keys, and
 * checks login signatures. A login starts with random_challenge; the client's answer then goes
 * through SelfSovereign::verify, which has verify_challenge rebuild the signed bytes and check
 * them before any id is given out. The only state shared between calls is the remembered result of
 * starting libsodium, and a failed start makes the functions that depend on it refuse.
 */
#include "identity/identity.hpp"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/text.hpp"

namespace ostrel_core::identity {

namespace {

// libsodium must be initialised once before its random source is used; the answer is kept.
bool sodium_ready() {
  // sodium_init gives 0 on the first start, 1 when already started and -1 on failure, so both
  // non-negative answers count. A failure is kept too and is not retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Digest32 context_hash(std::string_view context, std::span<const std::uint8_t, kKeyBytes> key) {
  blake3::Hasher h;
  // The context goes in first, so one key yields unrelated digests as a player id and as a
  // commitment.
  h.update(context);
  h.update(key);
  return h.finalize();
}

}  // namespace

std::string IdentityError::message() const {
  switch (kind_) {
    case IdentityErrorKind::BadUuid:
      return fmt::format("`{}` is not a valid player UUID (expected 64 hex characters)", text_);
    case IdentityErrorKind::MalformedPublicKey:
      return "malformed public key";
    case IdentityErrorKind::VerificationFailed:
      return "signature verification failed";
  }
  return "signature verification failed";
}

std::string PlayerUuid::to_hex() const { return text::hex_bytes(bytes); }

// Twelve characters cover only the first 6 bytes, so two ids can share a short form.
std::string PlayerUuid::short_form() const { return to_hex().substr(0, 12); }

std::expected<PlayerUuid, IdentityError> PlayerUuid::from_hex(std::string_view text) {
  const auto bytes = text::bytes_from_hex(text);
  if (!bytes) return std::unexpected(IdentityError::bad_uuid(std::string(text)));
  return PlayerUuid{*bytes};
}

PlayerUuid uuid_of_root(std::span<const std::uint8_t, kKeyBytes> root) {
  return PlayerUuid{context_hash(kUuidContext, root)};
}

Digest32 commitment_of(std::span<const std::uint8_t, kKeyBytes> key) {
  return context_hash(kCommitmentContext, key);
}

std::expected<PublicKey, IdentityError> public_key_from_bytes(std::span<const std::uint8_t> bytes) {
  // The length must be tested first: the libsodium call below takes a bare pointer and reads 32
  // bytes from it.
  if (bytes.size() != kKeyBytes || !sodium_ready())
    return std::unexpected(IdentityError::malformed_public_key());
  // Canonical, on the curve, not of small order and in the prime-order subgroup.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return std::unexpected(IdentityError::malformed_public_key());
  }
  KeyBytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return PublicKey(b);
}

bool verify_strict(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, kSignatureBytes> signature) {
  // libsodium's verification refuses a non-reduced S, a small-order or non-canonical R or key,
  // and checks [S]B = R + [k]A without the cofactor.
  if (!sodium_ready()) return false;
  // libsodium answers 0 for a good signature and -1 for a bad one.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), key.data()) ==
         0;
}

std::vector<std::uint8_t> challenge_message(std::span<const std::uint8_t, kChallengeBytes> challenge,
                                            std::span<const std::uint8_t> fingerprint,
                                            std::uint32_t version) {
  // The copies below write through iterators and cannot grow the vector, so its size must be the
  // exact sum, the last 4 bytes being the version.
  std::vector<std::uint8_t> m(kChallengeContext.size() + challenge.size() + fingerprint.size() + 4);
  auto out = std::copy(kChallengeContext.begin(), kChallengeContext.end(), m.begin());
  out = std::copy(challenge.begin(), challenge.end(), out);
  out = std::copy(fingerprint.begin(), fingerprint.end(), out);
  // Shifting puts the low byte first on every host: version 300 (0x12c) becomes 2c 01 00 00.
  for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(version >> (8 * i));
  return m;
}

std::expected<void, IdentityError> verify_challenge(
    const PublicKey& key, std::span<const std::uint8_t, kChallengeBytes> challenge,
    std::span<const std::uint8_t> fingerprint, std::uint32_t version,
    std::span<const std::uint8_t, kSignatureBytes> signature) {
  // The message is rebuilt from the caller's values, so an answer signed over another challenge,
  // fingerprint or version fails.
  const auto m = challenge_message(challenge, fingerprint, version);
  if (!verify_strict(key.bytes(), m, signature)) return std::unexpected(IdentityError::verification_failed());
  return {};
}

std::optional<std::array<std::uint8_t, kChallengeBytes>> random_challenge() {
  // randombytes_buf returns nothing that could report a failure, so readiness is settled before
  // it.
  if (!sodium_ready()) return std::nullopt;
  std::array<std::uint8_t, kChallengeBytes> out;
  randombytes_buf(out.data(), out.size());
  return out;
}

std::expected<Verified, IdentityError> SelfSovereign::verify(
    const KeyLookup& lookup, const PublicKey& key, std::span<const std::uint8_t, kChallengeBytes> challenge,
    std::span<const std::uint8_t> fingerprint, std::uint32_t version,
    std::span<const std::uint8_t, kSignatureBytes> signature) const {
  // The signature comes before the lookup, so a caller without the private key cannot learn
  // whether the key is known.
  if (auto ok = verify_challenge(key, challenge, fingerprint, version, signature); !ok) {
    return std::unexpected(ok.error());
  }
  // The lookup must precede the derivation: a key added later belongs to an identity whose id
  // comes from a different root key, and hashing it would give another id.
  if (auto known = lookup.identity_of(key)) return Verified{false, *known};
  return Verified{true, uuid_of_root(key.bytes())};
}

}  // namespace ostrel_core::identity
