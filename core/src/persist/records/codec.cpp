/*
 * Turns a chunk into the blob stored in a world and back. Encoding takes the chunk's parts,
 * replaces runtime material ids with world ids, writes a payload, compresses it and puts two bytes
 * in front: the format version and the dictionary id. Decoding undoes these steps in reverse,
 * sends older versions through migration, and checks the mixed free list as well as building the
 * chunk. write_payload and read_payload must agree on the order of the fields. The first failing
 * step ends the work with a CodecError.
 */
#include "persist/records/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <tuple>
#include <variant>
#include <vector>

#include "base/bitpack.hpp"
#include "persist/records/migrate.hpp"
#include "proto/codec.hpp"

namespace ostrel_core::persist::codec {

namespace {

using chunk::ChunkParts;

// The palette content as the payload writes it.
struct WholeContent {
  std::uint16_t material = 0;
  static constexpr auto fields() { return std::tuple{&WholeContent::material}; }
};
struct PartialContent {
  std::uint16_t material = 0;
  std::uint32_t mask = 0;
  static constexpr auto fields() { return std::tuple{&PartialContent::material, &PartialContent::mask}; }
};
struct MixedContent {
  std::uint16_t slot = 0;
  static constexpr auto fields() { return std::tuple{&MixedContent::slot}; }
};
using BlockContent = std::variant<WholeContent, PartialContent, MixedContent>;
using MixedCells = std::array<std::uint16_t, 27>;

// The word's material field has two uses: for whole and partial content it holds a material id,
// for mixed content the index of a slot in mixed_cells. word_of is the inverse, and the two must
// change together or a stored palette would read back as other content.
BlockContent content_of(std::uint64_t word) {
  switch (block::word_kind(word)) {
    case block::Kind::Partial:
      return PartialContent{block::word_material(word), block::word_mask(word)};
    case block::Kind::Mixed:
      return MixedContent{block::word_material(word)};
    case block::Kind::Whole:
      break;
  }
  return WholeContent{block::word_material(word)};
}

std::uint64_t word_of(const BlockContent& c) {
  if (auto* w = std::get_if<WholeContent>(&c)) return block::whole_word(w->material);
  if (auto* p = std::get_if<PartialContent>(&c)) return block::partial_word(p->material, p->mask);
  return block::mixed_word(std::get<MixedContent>(c).slot);
}

// The most items each payload sequence may hold: a chunk has 4096 blocks (so at most 4096
// palette entries), 64 * 16 index words at the widest, and 65,536 mixed slots.
constexpr std::size_t kMaxPaletteEntries = chunk::kBlocks;
constexpr std::size_t kMaxIndexWords = bitpack::word_count(chunk::kBlocks, bitpack::kMaxWidth);
constexpr std::size_t kMaxMixedSlots = chunk::kMaxSlots;

// A sequence count whose items need at least `min_item_bytes` each: a count above `max_items`,
// or one the remaining bytes cannot hold, is refused before anything is allocated, so no payload
// makes the decoder reserve more than the largest chunk needs (3.4 MiB of mixed cells).
std::size_t bounded_count(proto::Reader& r, std::size_t min_item_bytes, std::size_t max_items) {
  const std::size_t n = r.count();
  // Dividing the remaining bytes, rather than multiplying the count, keeps a huge count from
  // overflowing the test. With 9 bytes left and 3 per item, a count of 3 passes and 4 fails the
  // reader.
  if (r.ok() && (n > max_items || n > r.remaining() / min_item_bytes)) {
    r.fail(proto::DecodeCode::CountTooLarge);
    return 0;
  }
  return n;
}

// Eight 7-bit groups (the low bits of each byte of `x`, first byte lowest) as one 56-bit value.
std::uint64_t gather7(std::uint64_t x) {
  // The continuation bits are dropped, then neighbours are closed up in three rounds, giving
  // groups of 14, 28 and 56 bits. The bytes AC 02 load as 0x02AC, masking gives 0x022C, and the
  // first round gives 0x2C | 0x100 = 300; the later rounds leave that as it is.
  x &= 0x7F7F7F7F7F7F7F7Full;
  x = (x & 0x007F007F007F007Full) | ((x & 0x7F007F007F007F00ull) >> 1);  // 4 x 14 bits
  x = (x & 0x00003FFF00003FFFull) | ((x & 0x3FFF00003FFF0000ull) >> 2);  // 2 x 28 bits
  return (x & 0x000000000FFFFFFFull) | ((x & 0x0FFFFFFF00000000ull) >> 4);
}

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&x, p, sizeof x);
  } else {
    for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  }
  return x;
}

// `n` index words, u64 varints exactly as the record reader reads them, straight from `in`; the
// answer is the bytes used. Packed words are nearly all 9 or 10 bytes long, so the first eight
// bytes of each are gathered at once while ten or more bytes remain.
std::expected<std::size_t, proto::DecodeCode> read_words(std::span<const std::uint8_t> in, std::size_t n,
                                                         std::vector<std::uint64_t>& out) {
  out.resize(n);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Ten bytes is the longest u64 varint, so with that many left the reads of in[at + 8] and
    // in[at + 9] below need no bounds test of their own. The position never passes in.size(), so
    // the subtraction cannot wrap.
    if (in.size() - at >= 10) {
      const std::uint64_t x = load_le64(in.data() + at);
      const std::uint64_t ends = ~x & 0x8080808080808080ull;  // bytes without the "more" bit
      if (ends != 0) {
        // The lowest clear top bit marks the last byte of this word. For AC 02 it is bit 15, so 15
        // / 8 + 1 gives a length of 2.
        const unsigned len = static_cast<unsigned>(std::countr_zero(ends) / 8) + 1;
        // Bytes past the length belong to what follows and are masked off. A length of 8 is
        // handled apart because shifting a 64-bit value by 64 is undefined.
        out[i] = gather7(len == 8 ? x : x & ((std::uint64_t{1} << (8 * len)) - 1));
        at += len;
        continue;
      }
      std::uint64_t v = gather7(x) | (static_cast<std::uint64_t>(in[at + 8] & 0x7F) << 56);
      if ((in[at + 8] & 0x80) == 0) {
        out[i] = v;
        at += 9;
        continue;
      }
      // Nine bytes have filled bits 0 to 62, so the tenth may only be 0 or 1. Anything larger,
      // including a byte with the continuation bit set, would not fit in 64 bits.
      if (in[at + 9] > 0x01) return std::unexpected(proto::DecodeCode::VarintOverflow);
      out[i] = v | (static_cast<std::uint64_t>(in[at + 9]) << 63);
      at += 10;
      continue;
    }
    // Fewer than ten bytes remain, so each byte is tested against the end before it is read, and
    // input that stops inside a word is answered as Truncated.
    std::uint64_t v = 0;
    for (unsigned k = 0;; ++k) {
      if (at >= in.size()) return std::unexpected(proto::DecodeCode::Truncated);
      const std::uint8_t b = in[at++];
      if (k == 9) {
        if (b > 0x01) return std::unexpected(proto::DecodeCode::VarintOverflow);
        v |= static_cast<std::uint64_t>(b) << 63;
        break;
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
      if ((b & 0x80) == 0) break;
    }
    out[i] = v;
  }
  return at;
}

// Every material id of the parts through `translate`; the first failure is answered.
template <class F>
std::expected<void, idmap::IdMapError> translate_materials(ChunkParts& parts, F translate) {
  for (auto& e : parts.palette) {
    const auto kind = block::word_kind(e.content);
    // A mixed entry holds a slot index where the others hold a material id; translating it would
    // point the block at the wrong cells. The materials of mixed blocks are translated in the
    // second loop.
    if (kind == block::Kind::Mixed) continue;
    auto id = translate(block::word_material(e.content));
    // Entries before the failing one are already rewritten, so after an error the parts must be
    // thrown away, as both callers do.
    if (!id) return std::unexpected(id.error());
    e.content = kind == block::Kind::Whole ? block::whole_word(*id)
                                           : block::partial_word(*id, block::word_mask(e.content));
  }
  // This runs over all slots, those on the free list included, so their cells must hold ids that
  // translate too.
  for (auto& cells : parts.mixed_cells) {
    for (auto& m : cells) {
      auto id = translate(m);
      if (!id) return std::unexpected(id.error());
      m = *id;
    }
  }
  return {};
}

CodecError error_with(CodecErrorKind kind, SourcePtr cause) {
  CodecError e{kind};
  e.cause = std::move(cause);
  return e;
}

// A decoding failure of a row this build can read: the row itself is at fault.
CodecError damaged(CodecError e) {
  // Every failure of decode_chunk ends up with this flag except FutureVersion, where the row may
  // be fine and only the build too old.
  e.damaged = true;
  return e;
}

// The mixed free list must name each slot once, below the table's end, and never a slot a live
// palette entry uses: any other list would later hand out a slot that is missing or in use.
std::optional<chunk::CorruptChunk> check_mixed_free(const ChunkParts& parts) {
  // One flag per slot serves both rules: it is set when a live palette entry uses the slot and
  // when the free list names it. With 3 slots and slot 1 in use, the list 0, 2 passes, while 1 (in
  // use), 3 (past the end) or a second 0 is refused.
  std::vector<bool> seen(parts.mixed_cells.size(), false);
  for (auto& e : parts.palette) {
    // An entry with no references no longer holds its slot, so that slot may be on the free list.
    if (e.refs > 0 && block::word_kind(e.content) == block::Kind::Mixed) {
      const auto slot = block::word_material(e.content);
      if (slot < seen.size()) seen[slot] = true;  // in use: may not be free
    }
  }
  for (std::uint16_t slot : parts.mixed_free) {
    if (slot >= seen.size() || seen[slot]) {
      chunk::CorruptChunk c{chunk::CorruptChunkKind::BadMixedFree};
      c.mixed = slot;
      c.len = parts.mixed_cells.size();
      return c;
    }
    seen[slot] = true;
  }
  return std::nullopt;
}

std::expected<ChunkParts, CodecError> parts_of_payload(std::uint8_t version,
                                                       std::span<const std::uint8_t> payload) {
  // decode_chunk has already refused higher versions, so whatever goes on to migrate_chunk is
  // older than the current format.
  if (version == kFormatVersion) {
    auto parts = read_payload(payload, true);
    if (!parts) return std::unexpected(error_with(CodecErrorKind::Payload, make_source(parts.error())));
    return std::move(*parts);
  }
  auto parts = migrate::migrate_chunk(version, payload);
  if (!parts) {
    CodecError e = error_with(CodecErrorKind::Migration, make_source(parts.error()));
    e.value = version;
    return std::unexpected(std::move(e));
  }
  return std::move(*parts);
}

// The message of the error's kind alone.
std::string message_of_kind(const CodecError& e) {
  const auto len = e.len;
  const auto value = e.value;
  switch (e.kind) {
    case CodecErrorKind::Truncated:
      return fmt::format("chunk blob is {} bytes, shorter than the {}-byte header", len, kBlobHeaderSize);
    case CodecErrorKind::FutureVersion:
      return fmt::format(
          "chunk blob claims format version {}, but this build understands at most {} — the world was "
          "written by a newer engine, or the row is damaged",
          value, kFormatVersion);
    case CodecErrorKind::MissingDictionary:
      return fmt::format("chunk blob references dictionary {}, which is not stored in this world", value);
    case CodecErrorKind::Decompress:
      return "could not decompress chunk blob";
    case CodecErrorKind::Compress:
      return "could not compress chunk blob";
    case CodecErrorKind::Payload:
      return "chunk blob payload is malformed";
    case CodecErrorKind::Materials:
      return "could not translate material ids";
    case CodecErrorKind::Invalid:
      return "chunk blob decoded but failed validation";
    case CodecErrorKind::Migration:
      return fmt::format("could not migrate chunk blob from format version {}", value);
  }
  return "chunk blob error";
}

// Indexed by the numeric value of the kind in debug, so the names must keep the order of
// CodecErrorKind, and a new kind needs its name at the same place.
constexpr const char* kKindNames[] = {"Truncated",  "FutureVersion", "MissingDictionary",
                                      "Decompress", "Compress",      "Payload",
                                      "Materials",  "Invalid",       "Migration"};

}  // namespace

std::string CodecError::message() const {
  std::string text = message_of_kind(*this);
  if (damaged) text += "; the row is damaged";
  return text;
}

std::string CodecError::debug() const {
  const char* name = kKindNames[static_cast<int>(kind)];
  switch (kind) {
    case CodecErrorKind::Truncated:
      return fmt::format("{} {{ len: {} }}", name, len);
    case CodecErrorKind::FutureVersion:
      return fmt::format("{} {{ found: {} }}", name, value);
    case CodecErrorKind::MissingDictionary:
      return fmt::format("{} {{ id: {} }}", name, value);
    case CodecErrorKind::Migration:
      return fmt::format("{} {{ from: {} }}", name, value);
    default:
      return fmt::format("{}({})", name, cause ? cause->message() : std::string());
  }
}

std::vector<std::uint8_t> write_payload(const ChunkParts& parts) {
  std::vector<std::uint8_t> out;
  // An estimate to save reallocations, not a limit: a mixed array is counted as 40 bytes though it
  // may take as few as 27 or well over 40. The vector grows when the guess is short.
  out.reserve(64 + parts.palette.size() * 8 + parts.index_words.size() * 9 + parts.mixed_cells.size() * 40);
  proto::Writer w(out);
  // The order here is the one read_payload follows: palette, index width, index words, mixed
  // cells, free list. Changing it calls for a new format version, or rows already stored would be
  // misread.
  w.varint(parts.palette.size());
  for (const auto& e : parts.palette) {
    proto::write_value(w, content_of(e.content));
    proto::write_value(w, e.refs);
  }
  proto::write_value(w, parts.index_width);
  proto::write_value(w, parts.index_words);
  w.varint(parts.mixed_cells.size());
  for (const auto& cells : parts.mixed_cells) proto::write_value(w, static_cast<const MixedCells&>(cells));
  proto::write_value(w, parts.mixed_free);
  return out;
}

std::expected<ChunkParts, proto::ProtocolError> read_payload(std::span<const std::uint8_t> payload,
                                                             bool has_mixed_free) {
  proto::Reader r(payload);
  ChunkParts parts;
  // Smallest encodings: a palette entry 3 bytes, a word 1, a mixed array 27, a free slot 1.
  std::size_t n = bounded_count(r, 3, kMaxPaletteEntries);
  parts.palette.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    BlockContent content;
    std::uint32_t refs = 0;
    proto::read_value(r, content);
    proto::read_value(r, refs);
    parts.palette.push_back({word_of(content), refs});
  }
  proto::read_value(r, parts.index_width);
  n = bounded_count(r, 1, kMaxIndexWords);
  if (r.ok()) {
    // The words are read from the bytes that remain, and the reader goes on after them.
    const std::size_t left = r.remaining();
    const std::span<const std::uint8_t> rest(r.take(left), left);
    auto used = read_words(rest, n, parts.index_words);
    if (!used) return std::unexpected(proto::ProtocolError::malformed(used.error()));
    // The reader is replaced only while it is still good, so no earlier failure is lost.
    r = proto::Reader(rest.subspan(*used));
  }
  n = bounded_count(r, 27, kMaxMixedSlots);
  parts.mixed_cells.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    MixedCells cells{};
    proto::read_value(r, cells);
    parts.mixed_cells.push_back(cells);
  }
  if (has_mixed_free) {
    n = bounded_count(r, 1, kMaxMixedSlots);
    parts.mixed_free.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) proto::read_value(r, parts.mixed_free.emplace_back());
  }
  // The loops above stop once the reader has failed, and its code is reported here for all of
  // them.
  if (!r.ok()) return std::unexpected(proto::ProtocolError::malformed(r.code()));
  return parts;
}

std::expected<std::vector<std::uint8_t>, CodecError> encode_chunk(const chunk::Chunk& chunk,
                                                                  const idmap::MaterialMap& map,
                                                                  const Dictionary* dict) {
  // These parts are separate from the chunk, so translating them leaves the chunk with its runtime
  // ids.
  ChunkParts parts = chunk.to_parts();
  if (!map.identity) {
    auto r = translate_materials(parts, [&](std::uint16_t id) { return map.to_world(id); });
    if (!r) return std::unexpected(error_with(CodecErrorKind::Materials, make_source(r.error())));
  }
  const auto payload = write_payload(parts);
  auto frame = compress(payload, dict);
  if (!frame) return std::unexpected(error_with(CodecErrorKind::Compress, make_source(frame.error())));
  std::vector<std::uint8_t> blob;
  blob.reserve(kBlobHeaderSize + frame->size());
  blob.push_back(kFormatVersion);
  // 0 stands for no dictionary, so a dictionary must have a nonzero id: decode_chunk does not look
  // one up when this byte is 0.
  blob.push_back(dict ? dict->id : 0);
  blob.insert(blob.end(), frame->begin(), frame->end());
  return blob;
}

std::expected<chunk::Chunk, CodecError> decode_chunk(coords::ChunkPos pos, std::span<const std::uint8_t> blob,
                                                     const idmap::MaterialMap& map,
                                                     std::span<const Dictionary> dictionaries) {
  if (blob.size() < kBlobHeaderSize) {
    CodecError e{CodecErrorKind::Truncated};
    e.len = blob.size();
    e.damaged = true;
    return std::unexpected(std::move(e));
  }
  const std::uint8_t version = blob[0];
  if (version > kFormatVersion) {
    CodecError e{CodecErrorKind::FutureVersion};
    e.value = version;
    return std::unexpected(std::move(e));
  }
  const Dictionary* dict = nullptr;
  if (blob[1] != 0) {
    auto it = std::find_if(dictionaries.begin(), dictionaries.end(),
                           [&](const Dictionary& d) { return d.id == blob[1]; });
    if (it == dictionaries.end()) {
      CodecError e{CodecErrorKind::MissingDictionary};
      e.value = blob[1];
      return std::unexpected(damaged(std::move(e)));
    }
    dict = &*it;
  }
  auto payload = decompress(blob.subspan(kBlobHeaderSize), kMaxPayloadBytes, dict);
  if (!payload)
    return std::unexpected(damaged(error_with(CodecErrorKind::Decompress, make_source(payload.error()))));
  auto parts = parts_of_payload(version, *payload);
  if (!parts) return std::unexpected(damaged(std::move(parts.error())));
  // The parts hold their own copies, so the decompressed bytes are given up before the chunk is
  // built instead of being kept beside it.
  payload->clear();
  payload->shrink_to_fit();
  if (!map.identity) {
    // The table lookup inline (a chunk has hundreds of mixed cells); to_runtime makes the error.
    const auto& table = map.reverse_table;
    auto r =
        translate_materials(*parts, [&](std::uint16_t id) -> std::expected<std::uint16_t, idmap::IdMapError> {
          // An empty table fails the size test and leads to to_runtime, which then searches the
          // reverse map, so a map without build_lookup still decodes, only with a tree search per
          // id.
          if (id < table.size() && table[id] != idmap::MaterialMap::kNoRuntime)
            return static_cast<std::uint16_t>(table[id]);
          return map.to_runtime(id);
        });
    if (!r) return std::unexpected(damaged(error_with(CodecErrorKind::Materials, make_source(r.error()))));
  }
  // This check must run before from_parts, because that call takes the parts away by move. Its
  // result waits until from_parts has answered, so an error found there is reported first.
  auto bad_free = check_mixed_free(*parts);
  auto chunk = chunk::Chunk::from_parts(pos, std::move(*parts));
  if (!chunk)
    return std::unexpected(damaged(error_with(CodecErrorKind::Invalid, make_source(chunk.error()))));
  if (bad_free) return std::unexpected(damaged(error_with(CodecErrorKind::Invalid, make_source(*bad_free))));
  return std::move(*chunk);
}

}  // namespace ostrel_core::persist::codec
