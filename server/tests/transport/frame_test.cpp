#include "transport/frame.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "proto/codec.hpp"
#include "proto/server.hpp"
#include "support/heap.hpp"
#include "support/hex.hpp"
#include "support/memory_stream.hpp"
#include "support/run.hpp"

namespace ostrel_server::transport::frame {

// Outside the anonymous namespace: the coroutine frames of write_record and read hold it, and
// a type with linkage must not hold one without.
struct Note {
  std::uint32_t id = 0;
  std::string text;
  static constexpr auto fields() { return std::tuple{&Note::id, &Note::text}; }
  friend bool operator==(const Note&, const Note&) = default;
};

namespace {

using ostrel_core::test::from_hex;
using ostrel_core::test::to_hex;
using test::heap_in_use;
using test::MemoryStream;
using test::run_sync;

using Blob = std::vector<std::uint8_t>;  // encodes as a count varint and the bytes

// Encodes any record and writes it as one frame.
template <class Msg>
asio::awaitable<std::expected<void, FrameError>> write_record(MemoryStream& stream, const Msg& message) {
  const std::vector<std::uint8_t> payload = ostrel_core::proto::encode(message);
  co_return co_await write_encoded(stream, payload);
}

// A byte string whose encoding is exactly `total` bytes (a 3-byte count for these sizes).
Blob blob_encoding_to(std::size_t total) { return Blob(total - 3, 0xab); }

TEST(FrameWrite, WritesHeaderThenPayload) {
  asio::io_context io;
  MemoryStream s(io.get_executor());
  s.set_max_write(1);  // every partial write is continued
  auto r = run_sync(io, write_record(s, Note{7, "hi"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_hex(s.written()), "00 00 00 04 07 02 68 69");
}

TEST(FrameWrite, RefusesOversizeMessagesWithoutWriting) {
  struct Case {
    const char* name;
    std::size_t encoded;
    bool sent;
  };
  const Case cases[] = {{"at_limit", kMaxPayloadBytes, true}, {"one_over", kMaxPayloadBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryStream s(io.get_executor());
    auto r = run_sync(io, write_record(s, blob_encoding_to(c.encoded)));
    if (c.sent) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(s.written().size(), kHeaderBytes + c.encoded);
      EXPECT_EQ(to_hex({s.written().begin(), s.written().begin() + 4}), "00 10 00 00");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), FrameErrorKind::Protocol);
      EXPECT_EQ(r.error().message(), "message is 1048577 bytes, over the 1048576-byte limit");
      EXPECT_TRUE(s.written().empty());
    }
  }
}

TEST(FrameWrite, WritesServerFramesAsEncodedAndRefusesOversizeOnes) {
  namespace proto = ostrel_core::proto;
  asio::io_context io;
  MemoryStream s(io.get_executor());
  auto r = run_sync(io, write(s, proto::encode(proto::server::ChatLine{std::nullopt, "hi"})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_hex(s.written()), "00 00 00 05 09 00 02 68 69");

  // ChunkData: index, pos (3 bytes), count varint (3 bytes), data, tint (3), fog (1).
  proto::server::ChunkData over{{0, 0, 0}, std::vector<std::uint8_t>(kMaxPayloadBytes - 10), {}, {}};
  MemoryStream refused(io.get_executor());
  r = run_sync(io, write(refused, proto::encode(over)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "message is 1048577 bytes, over the 1048576-byte limit");
  EXPECT_TRUE(refused.written().empty());
}

TEST(FrameWrite, StreamTakingNothingIsWriteZero) {
  asio::io_context io;
  MemoryStream s(io.get_executor());
  s.set_write_budget(6);  // the header and two payload bytes fit
  auto r = run_sync(io, write_record(s, Note{7, "hi"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), FrameErrorKind::Stream);
  EXPECT_EQ(ostrel_core::report(r.error()), "connection stream failed\n  caused by: write zero");
  EXPECT_EQ(r.error().io().code(), make_error_code(StreamErrc::WriteZero));
}

struct BadFrame {
  const char* name;
  const char* hex;  // the whole stream, which then ends
  FrameErrorKind kind;
  const char* report;    // message and sources
  std::size_t consumed;  // bytes read before the error
};

const BadFrame kBadFrames[] = {
    {"declared_empty", "00 00 00 00 07 02 68 69", FrameErrorKind::DeclaredEmpty,
     "peer declared an empty message", 4},
    {"declared_too_large", "00 10 00 01 07 02 68 69", FrameErrorKind::DeclaredTooLarge,
     "peer declared a 1048577-byte message, over the 1048576-byte limit", 4},
    {"declared_max_u32", "ff ff ff ff 00", FrameErrorKind::DeclaredTooLarge,
     "peer declared a 4294967295-byte message, over the 1048576-byte limit", 4},
    {"eof_in_header", "00 00", FrameErrorKind::Stream, "connection stream failed\n  caused by: early eof", 2},
    {"eof_before_header", "", FrameErrorKind::Stream, "connection stream failed\n  caused by: early eof", 0},
    {"eof_in_payload", "00 00 00 04 07 02", FrameErrorKind::Stream,
     "connection stream failed\n  caused by: early eof", 6},
    {"trailing_bytes", "00 00 00 07 07 02 68 69 01 02 03", FrameErrorKind::Protocol,
     "message decoded with 3 trailing bytes", 11},
    {"malformed_utf8", "00 00 00 04 07 02 ff fe", FrameErrorKind::Protocol, "malformed message", 8},
    {"malformed_short", "00 00 00 02 07 05", FrameErrorKind::Protocol, "malformed message", 6},
};

TEST(FrameRead, RefusesBadFrames) {
  for (const auto& c : kBadFrames) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryStream s(io.get_executor());
    s.push(from_hex(c.hex));
    s.finish();
    auto r = run_sync(io, read<Note>(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(ostrel_core::report(r.error()), c.report);
    EXPECT_EQ(s.consumed(), c.consumed);
    EXPECT_EQ(r.error().is_early_eof(), c.kind == FrameErrorKind::Stream);
  }
}

// Bytes already received, handed over without a wait (as a QUIC stream holds them).
struct Received {
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;  // taken so far
  std::size_t unread() const { return bytes.size() - at; }
  std::size_t peek(std::span<std::uint8_t> out) const {
    const std::size_t n = std::min(out.size(), unread());
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    return n;
  }
  std::size_t try_read(std::span<std::uint8_t> out) {
    const std::size_t n = peek(out);
    at += n;
    return n;
  }
};
static_assert(ReadsAtOnce<Received>);

// What read_ready makes of what has arrived: a frame whose header and payload are all there is
// refused as read() refuses it, taking as much; one still arriving (the cases where read() would
// meet the stream's end) is left whole for read().
TEST(FrameRead, ReadyFramesAreDecodedAtOnceAndPartOnesLeftWhole) {
  for (const auto& c : kBadFrames) {
    SCOPED_TRACE(c.name);
    Received r{from_hex(c.hex)};
    auto got = read_ready<Note>(r);
    if (c.kind == FrameErrorKind::Stream) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(r.at, 0u);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().kind(), c.kind);
    EXPECT_EQ(ostrel_core::report(got->error()), c.report);
    EXPECT_EQ(r.at, c.consumed);
  }
  // Two whole frames and the first byte of a third: two messages, then nothing taken.
  asio::io_context io;
  MemoryStream out(io.get_executor());
  const std::vector<Note> notes = {{1, "a"}, {0xffffffff, std::string(200, 'x')}};
  for (const auto& n : notes) ASSERT_TRUE(run_sync(io, write_record(out, n)).has_value());
  Received r{out.written()};
  r.bytes.push_back(0x00);
  for (const auto& n : notes) {
    auto got = read_ready<Note>(r);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().message();
    EXPECT_EQ(**got, n);
  }
  const std::size_t before = r.at;
  EXPECT_FALSE(read_ready<Note>(r).has_value());
  EXPECT_EQ(r.at, before);
}

TEST(FrameRead, StreamErrorIsPassedOn) {
  asio::io_context io;
  MemoryStream s(io.get_executor());
  s.push(from_hex("00 00 00 04 07"));
  s.fail(ostrel_core::IoError("stream reset by peer", make_error_code(StreamErrc::Reset)));
  auto r = run_sync(io, read<Note>(s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ostrel_core::report(r.error()), "connection stream failed\n  caused by: stream reset by peer");
  EXPECT_FALSE(r.error().is_early_eof());
}

TEST(FrameRead, ReadsFramesSplitAnywhere) {
  // The same stream read in pieces of every size from 1 to 9 bytes gives the same messages.
  const std::vector<Note> notes = {{1, "a"}, {300, ""}, {0xffffffff, std::string(200, 'x')}};
  for (std::size_t piece = 1; piece <= 9; ++piece) {
    SCOPED_TRACE(piece);
    asio::io_context io;
    MemoryStream out(io.get_executor());
    for (const auto& n : notes) ASSERT_TRUE(run_sync(io, write_record(out, n)).has_value());
    MemoryStream in(io.get_executor());
    in.push(out.written());
    in.finish();
    in.set_max_read(piece);
    for (const auto& n : notes) {
      auto r = run_sync(io, read<Note>(in));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, n);
    }
    auto end = run_sync(io, read<Note>(in));
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().is_early_eof());
  }
}

TEST(FrameRead, AcceptsPayloadAtTheLimit) {
  asio::io_context io;
  MemoryStream s(io.get_executor());
  Blob big = blob_encoding_to(kMaxPayloadBytes);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(run_sync(io, write_record(s, big)).has_value());
  MemoryStream in(io.get_executor());
  in.push(s.written());
  in.finish();
  auto r = run_sync(io, read<Blob>(in));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, big);
  EXPECT_EQ(in.consumed(), kHeaderBytes + kMaxPayloadBytes);
}

TEST(FrameRead, BufferGrowsInBoundedSteps) {
  struct Case {
    const char* name;
    std::size_t declared, held, want;
  };
  constexpr std::size_t kMiB = 1 << 20;
  const Case cases[] = {
      {"small_frame_at_once", 30, 0, 30},
      {"first_step", kMiB, 0, 1024},
      {"doubling", kMiB, 1024, 2048},
      {"doubling_up_to_the_step", kMiB, 32 * 1024, 64 * 1024},
      {"then_by_the_step", kMiB, 64 * 1024, 128 * 1024},
      {"step_never_more", kMiB, 512 * 1024, 576 * 1024},
      {"never_past_declared", kMiB, kMiB - 100, kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grown_size(c.declared, c.held), c.want);
  }
}

// Reads that have the header of a 1 MiB frame and nothing more hold the first step of their
// buffer, not the declared length; further bytes grow it step by step; the whole frame still
// arrives byte for byte.
TEST(FrameRead, PayloadBufferGrowsOnlyAsBytesArrive) {
  constexpr int kReads = 200;
  asio::io_context io;
  std::vector<MemoryStream> streams;
  for (int i = 0; i < kReads; ++i) streams.emplace_back(io.get_executor());
  std::vector<std::vector<std::uint8_t>> got(kReads);
  for (int i = 0; i < kReads; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await read_payload(streams[i]);
          if (r) got[i] = std::move(*r);
        },
        asio::detached);
  }
  io.poll();
  // Signed per-read differences: a heap that shrank shows as a negative count, never as a
  // wrapped one.
  const auto waiting = static_cast<std::ptrdiff_t>(heap_in_use());  // every read waits for its header
  const auto held_since = [&] { return (static_cast<std::ptrdiff_t>(heap_in_use()) - waiting) / kReads; };
  for (auto& s : streams) s.push(from_hex("00 10 00 00"));
  io.poll();
  const std::ptrdiff_t header_only = held_since();
  EXPECT_LT(header_only, 2048) << "each read holds " << header_only << " bytes more after its header";
  const std::vector<std::uint8_t> few(1500, 0x5a);
  for (auto& s : streams) s.push(few);
  io.poll();
  // The buffer goes from the first step, 1 KiB, to 2 KiB; the stream holds its own copy of the
  // pushed bytes besides.
  const std::ptrdiff_t grown = held_since() - header_only - std::ssize(few);
  EXPECT_GE(grown, 1024);
  EXPECT_LT(grown, 1024 + 256);

  std::vector<std::uint8_t> rest((1 << 20) - few.size());
  for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<std::uint8_t>(i * 13);
  // Two frames are completed in odd-sized pieces; the others end early.
  for (int i = 0; i < kReads; ++i) {
    if (i < 2) {
      streams[i].set_max_read(70000);
      streams[i].push(rest);
    }
    streams[i].finish();
  }
  io.run();
  std::vector<std::uint8_t> want(few);
  want.insert(want.end(), rest.begin(), rest.end());
  for (int i = 0; i < kReads; ++i) ASSERT_EQ(got[i], i < 2 ? want : std::vector<std::uint8_t>{}) << i;
}

// --- The skim: whole frames taken from the front of a stream's unread bytes without decoding.

// A frame of `payload`.
std::vector<std::uint8_t> framed(std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  const auto h = header_for(payload.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

constexpr std::uint8_t kGoodbye = 9;  // the kept message's first byte
const std::vector<std::uint8_t> kGoodbyePayload = {kGoodbye};
constexpr std::uint32_t kTakeAllBut9 = 0x3fffffu & ~(std::uint32_t{1} << kGoodbye);

// Flood frames with the goodbye among them: at every budget the skim takes whole frames from the
// front, as many as fit, and never the goodbye: it stops before it, saying so, whatever is left of
// the budget; cut anywhere short of the goodbye's end, the bytes stop it for want of more.
TEST(FrameSkim, TakesWholeFramesWithinItsBudgetAndNeverTheMarkedOne) {
  std::vector<std::vector<std::uint8_t>> frames = {framed({4, 1, 2, 3}),    framed({6, 'h', 'i'}),
                                                   framed({21, 0}),         framed({4, 9, 9, 9, 9, 9}),
                                                   framed(kGoodbyePayload), framed({6, 'l', 'a', 't', 'e'})};
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;  // where each frame ends
  for (const auto& f : frames) {
    bytes.insert(bytes.end(), f.begin(), f.end());
    ends.push_back(bytes.size());
  }
  const std::size_t before_goodbye = ends[3];
  for (std::size_t budget = 0; budget <= bytes.size() + 1; ++budget) {
    SCOPED_TRACE(budget);
    const Skim s = skim(bytes, budget, kTakeAllBut9, kGoodbyePayload);
    // The most whole frames before the goodbye that fit.
    std::size_t fits = 0, count = 0;
    while (count < 4 && ends[count] <= budget) fits = ends[count++];
    EXPECT_EQ(s.bytes, fits);
    EXPECT_EQ(s.frames, count);
    if (count == 4) {
      EXPECT_EQ(s.stop, Skim::Stop::Kept);
      EXPECT_TRUE(s.marked);
    } else {
      EXPECT_EQ(s.stop, Skim::Stop::Budget);
      EXPECT_EQ(s.needs, ends[count] - fits);
      EXPECT_FALSE(s.marked);
    }
    const std::uint32_t firsts[] = {1u << 4, 1u << 4 | 1u << 6, 1u << 4 | 1u << 6 | 1u << 21,
                                    1u << 4 | 1u << 6 | 1u << 21};
    EXPECT_EQ(s.firsts, count == 0 ? 0u : firsts[count - 1]);
  }
  for (std::size_t cut = 0; cut < ends[4]; ++cut) {
    SCOPED_TRACE(cut);
    const Skim s = skim(std::span(bytes).first(cut), bytes.size(), kTakeAllBut9, kGoodbyePayload);
    std::size_t whole = 0;
    for (std::size_t i = 0; i < 4; ++i)
      if (ends[i] <= cut) whole = ends[i];
    EXPECT_EQ(s.bytes, whole);
    EXPECT_LE(s.bytes, before_goodbye);
    EXPECT_EQ(s.stop, Skim::Stop::Short);
    EXPECT_FALSE(s.marked);
  }
}

// Where the reader must decide, the skim stops and takes nothing more: a header no frame can
// have, a first byte no message has, the marked message's byte with more after it (a malformed
// goodbye, which the reader refuses), an empty span. A frame past the budget says its size.
TEST(FrameSkim, StopsWhereTheReaderMustDecide) {
  const auto input = framed({4, 1, 2});
  const auto join = [&](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> out = input;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Skim::Stop stop;
    std::size_t frames;
  };
  const Case cases[] = {
      {"empty", {}, Skim::Stop::Short, 0},
      {"declared empty", join(from_hex("00000000")), Skim::Stop::Kept, 1},
      {"declared too large", join(from_hex("00100001")), Skim::Stop::Kept, 1},
      {"no such message", join(framed({22, 0})), Skim::Stop::Kept, 1},
      {"a byte past 31", join(framed({200})), Skim::Stop::Kept, 1},
      {"a goodbye with more", join(framed({kGoodbye, 0})), Skim::Stop::Kept, 1},
      {"half a header", join({0, 0}), Skim::Stop::Short, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Skim s = skim(c.bytes, 1 << 20, kTakeAllBut9, kGoodbyePayload);
    EXPECT_EQ(s.stop, c.stop);
    EXPECT_EQ(s.frames, c.frames);
    EXPECT_EQ(s.bytes, c.frames * input.size());
    EXPECT_FALSE(s.marked);
  }
  const auto big = join(framed(std::vector<std::uint8_t>(5000, 4)));
  const Skim s = skim(big, 4000, kTakeAllBut9, kGoodbyePayload);
  EXPECT_EQ(s.stop, Skim::Stop::Budget);
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(s.needs, 5004u);
}

}  // namespace
}  // namespace ostrel_server::transport::frame
