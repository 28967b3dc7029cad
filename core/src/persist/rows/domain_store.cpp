/*
 * Reads and writes three lists of domain state held as values in the world's meta table, and
 * deletes a domain's rows. Instances and positions are text and go through stored_lines and
 * set_text; skies are one encoded value with a path of its own. Readers and writers are tied by
 * the kept mark in WorldDb: a reader that finds damage sets it, and the writer of the same key
 * then skips its write. A reader therefore has to run before its writer, or the damaged value is
 * overwritten.
 */
#include "persist/rows/domain_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "persist/sqlite.hpp"
#include "persist/world_db.hpp"
#include "proto/codec.hpp"

namespace ostrel_core::domain_store {
namespace {

// These are the keys of values already stored in worlds; under a changed key an old value reads as
// absent, which gives an empty list and no damage.
constexpr std::string_view kInstancesKey = "domain_instances";
constexpr std::string_view kPositionsKey = "domain_positions";
constexpr std::string_view kSkiesKey = "domain_skies";

// The entries of a stored text, one per line, each line read alone by `parse`: a line that is not
// UTF-8, does not give exactly one entry, or that `written` says the writer would not have
// written damages the row; the lines that can be read are used all the same.
template <class Parse>
using EntryOf = typename std::invoke_result_t<Parse, std::string_view>::value_type;

template <class Parse, class Written>
std::expected<Stored<EntryOf<Parse>>, WorldError> stored_lines(WorldDb& db, std::string_view key,
                                                               std::string_view what, Parse parse,
                                                               Written written) {
  Stored<EntryOf<Parse>> out;
  auto v = db.meta(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return out;
  std::optional<std::string> fault;
  // The view borrows the bytes held by v, so v has to outlive the loop.
  std::string_view text(reinterpret_cast<const char*>((*v)->data()), (*v)->size());
  // Lines as the parsers split them: at "\n", a "\r" before it dropped. A line that is not
  // UTF-8 spoils only itself.
  for (std::size_t n = 1; !text.empty(); ++n) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    // A line that is not UTF-8 becomes an empty parse result, which fails the size test below like
    // any line that does not parse.
    auto got = proto::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()})
                   ? parse(line)
                   : decltype(parse(line)){};
    if (got.size() == 1 && written(line, got.front())) {
      out.items.push_back(std::move(got.front()));
    } else if (!fault) {
      // Only the first fault is worded, but n counts good and bad lines alike, so it is the line's
      // place in the stored text.
      fault = fmt::format("line {} is not {}", n, what);
    }
    if (nl == std::string_view::npos) break;
    // A newline at the very end leaves the text empty and ends the loop, so it does not count as
    // one more line.
    text.remove_prefix(nl + 1);
  }
  if (fault) {
    // Without this mark the next save would write back just the readable items and lose the bad
    // lines for good.
    db.keep_meta(key);
    out.damage = WorldError::meta_damaged(std::string(key), std::move(*fault));
  }
  return out;
}

std::expected<void, WorldError> set_text(WorldDb& db, std::string_view key, const std::string& text) {
  if (db.meta_kept(key)) return {};
  return db.set_meta(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::expected<Stored<std::pair<std::string, std::string>>, WorldError> domain_instances(WorldDb& db) {
  // The writer writes "{template}/{key}\t{template}".
  auto written = [](std::string_view, const std::pair<std::string, std::string>& entry) {
    const auto& [id, tmpl] = entry;
    // The length test comes first so that the index is in range and the key is not empty. With
    // template "cave", "cave/7" passes (6 > 5) and "cave/" does not (5 > 5 is false).
    return id.size() > tmpl.size() + 1 && id.starts_with(tmpl) && id[tmpl.size()] == '/';
  };
  return stored_lines(db, kInstancesKey, "an instance line", domain::parse_instances, written);
}

std::expected<void, WorldError> set_domain_instances(
    WorldDb& db, const std::vector<std::pair<std::string, std::string>>& v) {
  return set_text(db, kInstancesKey, domain::format_instances(v));
}

std::expected<Stored<std::pair<std::string, domain::UniversalPos>>, WorldError> domain_positions(
    WorldDb& db) {
  // The writer writes exactly four fields.
  auto written = [](std::string_view line, const auto&) {
    // The raw line is counted because the parsed entry does not show how many fields it came from;
    // three tabs separate four fields.
    return std::count(line.begin(), line.end(), '\t') == 3;
  };
  return stored_lines(db, kPositionsKey, "a position line", domain::parse_positions, written);
}

std::expected<void, WorldError> set_domain_positions(
    WorldDb& db, const std::vector<std::pair<std::string, domain::UniversalPos>>& v) {
  return set_text(db, kPositionsKey, domain::format_positions(v));
}

std::expected<Stored<std::pair<std::string, domain::DomainSky>>, WorldError> domain_skies(WorldDb& db) {
  Stored<std::pair<std::string, domain::DomainSky>> out;
  auto v = db.meta(kSkiesKey);
  if (!v) return std::unexpected(v.error());
  if (!*v) return out;
  auto got = proto::decode_exact<std::vector<std::pair<std::string, domain::DomainSky>>>(**v);
  if (got) {
    out.items = std::move(*got);
    return out;
  }
  // One record: nothing of it can be trusted once it does not decode.
  db.keep_meta(kSkiesKey);
  out.damage = WorldError::meta_damaged(std::string(kSkiesKey),
                                        fmt::format("it does not decode: {}", got.error().message()));
  return out;
}

std::expected<void, WorldError> set_domain_skies(
    WorldDb& db, const std::vector<std::pair<std::string, domain::DomainSky>>& v) {
  // Skies do not pass through set_text, so the kept mark is tested here as well.
  if (db.meta_kept(kSkiesKey)) return {};
  return db.set_meta(kSkiesKey, domain::encode_skies(v));
}

std::expected<void, WorldError> remove_domain(WorldDb& db, std::string_view id) {
  if (id == domain::kOverworld) return std::unexpected(WorldError::overworld_is_not_destroyable());
  auto& conn = db.connection();
  auto fail = [&](const persist::sqlite::SqliteError& e) {
    conn.rollback();
    return std::unexpected(WorldError::sql(e));
  };
  if (auto r = conn.begin(); !r) return fail(r.error());
  std::int64_t summaries = 0;
  for (const char* table : {"chunks", "chunk_fluid", "entities", "chunk_summaries"}) {
    // SQL cannot bind a table name as a parameter, so it is formatted in from the fixed list
    // above; the domain id is bound.
    auto stmt = conn.prepare(fmt::format("DELETE FROM {} WHERE domain = ?1", table));
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind_text(1, id); !r) return fail(r.error());
    if (auto r = stmt->run(); !r) return fail(r.error());
    // changes() speaks of the latest statement, so it is read right after this table's delete.
    if (std::string_view(table) == "chunk_summaries") summaries = conn.changes();
  }
  if (auto r = conn.commit(); !r) return fail(r.error());
  // Told only after the commit, so a rolled-back delete does not alter the count of summaries.
  db.note_summaries_deleted(summaries);
  return {};
}

}  // namespace ostrel_core::domain_store
