#pragma once
// The numbers that bound what one client can make the server hold or wait for, in one place.
// (A player's key set has its own caps beside the key set: keyset::kMaxActiveKeys, kMaxKeys.)
//
// An address is an IPv4 address, or the /64 prefix of an IPv6 one (what one host is usually
// given). A connection is half-open until its handshake completes; it is unproven when its
// Initial carried no Retry token, so its source address may be forged.
//
//   new Initial ──> all connections >= kMaxConnections ........... refused (CONNECTION_REFUSED)
//               ──> token present: valid ─> proven; invalid ........ refused (INVALID_TOKEN)
//               ──> no token and (half-open in all >= kRetryAbove
//                   or the address's unproven >= kMaxUnprovenPerAddress) ... Retry, nothing kept
//               ──> the address's connections >= kMaxPerAddress ..... refused (CONNECTION_REFUSED)
//               ──> admitted
//
// After the handshake a connection has kHelloWithin to send its first message and kWorldWithin
// to reach the world, both counted from the end of the handshake.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrel_server::transport::limits {

// QUIC
inline constexpr std::chrono::milliseconds kIdleTimeout{30'000};       // a silent peer is dropped
inline constexpr std::chrono::milliseconds kKeepAlive{10'000};         // a ping after this much quiet
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};  // a handshake not done by then fails
inline constexpr std::size_t kMaxConnections = 4096;                   // every address together
inline constexpr std::size_t kMaxPerAddress = 8;                       // connections of one address
inline constexpr std::size_t kMaxUnprovenPerAddress = 4;               // half-open without a Retry token
inline constexpr std::size_t kRetryAbove = 64;                         // half-open in all: Retry for all
inline constexpr std::chrono::milliseconds kRetryTokenLifetime{10'000};

// Login
inline constexpr std::chrono::milliseconds kHelloWithin{5'000};    // stream opened and Hello read
inline constexpr std::chrono::milliseconds kWorldWithin{120'000};  // JoinWorld accepted

// Frames: a payload buffer grows as its bytes arrive, from the first step, doubling, by at most
// the grow step at a time; a header alone holds the first step, whatever length it declares.
inline constexpr std::size_t kFrameFirstStep = 1024;
inline constexpr std::size_t kFrameGrowStep = 64 * 1024;

// Messages that make the server work for everyone, metered per connection (transport/meters.hpp):
// each kind a bucket of `burst` that gains one message every `every`. A message past its bucket
// waits in a buffer of its own kind (transport/held.hpp, a burst's worth and at most
// held::kMaxHeldBytes) while the connection goes on reading the others, and is handed on once its
// bucket has room; a message past that buffer is refused (logged through a limit naming the
// player), and the refusals are metered in their turn (kRefusals). A real player never meets these: a click
// or key press, a slider dragged in a dialog or the settings, a view distance changed in the options, a key
// added or rotated now and then.
struct Rate {
  std::chrono::milliseconds every{0};  // one more message in the bucket per this
  std::uint32_t burst = 0;
};
enum class Metered : std::uint8_t {
  Use,
  Place,
  StartDig,
  Punch,
  Action,
  DialogEvent,
  ViewDistance,
  Setting,
  KeyChange  // AddKey and RotateKey: each a signature check
};
inline constexpr std::size_t kMeteredKinds = 9;
inline constexpr std::array<Rate, kMeteredKinds> kRates = {{
    {std::chrono::milliseconds(50), 20},   // Use: 20 a second
    {std::chrono::milliseconds(50), 20},   // Place
    {std::chrono::milliseconds(50), 20},   // StartDig
    {std::chrono::milliseconds(50), 20},   // Punch
    {std::chrono::milliseconds(25), 40},   // Action: a press and a release each, 40 a second
    {std::chrono::milliseconds(25), 40},   // DialogEvent
    {std::chrono::milliseconds(250), 8},   // ViewDistance: each change resizes the window and unloads
    {std::chrono::milliseconds(50), 40},   // Setting: 20 a second
    {std::chrono::milliseconds(1000), 4},  // KeyChange: one a second
}};

// Messages refused past their buffers, of every kind together: a connection past this bucket is
// read only as it refills, its other messages waiting with it (the session kept). A real client
// never comes near it; a flood of refused messages costs the server what this rate lets in.
inline constexpr Rate kRefusals{std::chrono::milliseconds(16), 1024};  // about 64 a second

// While a connection's reader waits past kRefusals, its stream is skimmed (transport/meters.hpp):
// whole frames taken unread and dropped as refused, a Disconnect told apart, so that a flooder's
// goodbye behind a full stream (its own 1 MiB of kSendLimit and the server's 256 KiB window) is
// reached within a second. Per connection, and for the connections of one network thread together
// (8 flooders at the full rate), each bytes a second with a burst.
struct ByteBudget {
  std::uint64_t per_second = 0;
  std::uint64_t burst = 0;
};
inline constexpr ByteBudget kSkim{2 << 20, 256 << 10};
inline constexpr ByteBudget kShardSkim{16 << 20, 2 << 20};

}  // namespace ostrel_server::transport::limits
