// The chunks rows of WorldDb: one blob per chunk, keyed by domain and position.

#include "persist/records/codec.hpp"
#include "persist/world_db.hpp"

namespace ostrel_core::persist {

std::expected<std::vector<std::uint8_t>, WorldError> WorldDb::encode(std::string_view domain,
                                                                     coords::ChunkPos pos,
                                                                     const chunk::Chunk& chunk) const {
  // Writing uses the front dictionary, or none when the list is empty, while load_chunk_in hands
  // the decoder the whole list. Reordering dictionaries_ therefore changes what new blobs are
  // encoded with.
  const Dictionary* dict = dictionaries_.empty() ? nullptr : &dictionaries_.front();
  auto blob = codec::encode_chunk(chunk, materials_, dict);
  if (!blob) return std::unexpected(WorldError::chunk(pos, std::string(domain), make_source(blob.error())));
  return std::move(*blob);
}

std::expected<std::optional<chunk::Chunk>, WorldError> WorldDb::load_chunk_in(std::string_view domain,
                                                                              coords::ChunkPos pos) {
  auto stmt = db_.cached("SELECT data FROM chunks WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4");
  if (!stmt) return sql_error(stmt.error());
  if (auto r = bind_chunk(*stmt, domain, pos); !r) return sql_error(r.error());
  auto row = stmt->step();
  if (!row) return sql_error(row.error());
  // A missing row is a success without a value, so a caller can tell a chunk that is not stored
  // from one that failed to read.
  if (!*row) return std::nullopt;
  // SQLite keeps column memory only until the statement is stepped, reset or finalized, so the
  // blob is decoded while its row is current.
  auto chunk = codec::decode_chunk(pos, stmt->column_blob(0), materials_, dictionaries_);
  if (!chunk) return std::unexpected(WorldError::chunk(pos, std::string(domain), make_source(chunk.error())));
  return std::move(*chunk);
}

}  // namespace ostrel_core::persist
