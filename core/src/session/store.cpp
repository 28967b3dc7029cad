/*
 * Moves the identity registry between memory and the world database. load rebuilds a registry from
 * key rows and name bindings, listing unusable entries as skipped, while a database error ends it.
 * In the other direction, changes_of turns the registry's dirty marks into rows and write stores
 * them in one transaction. flush does both and clears the marks only after the commit;
 * take_changes clears them at once, so that the caller can write later without the registry.
 */
#include "session/store.hpp"

#include <span>
#include <string_view>

#include <fmt/format.h>

#include "identity/keyset.hpp"
#include "persist/rows/identity_rows.hpp"
#include "persist/sqlite.hpp"
#include "persist/world_db.hpp"

namespace ostrel_core::session::store {

namespace rows = persist::identity_rows;
using identity::keyset::AuthorisedKey;
using identity::keyset::KeySet;

namespace {

std::unexpected<StoreError> world_error(persist::WorldError e) {
  return std::unexpected(StoreError::world(std::move(e)));
}

// Stored times are signed columns; the registry's are unsigned seconds, stored unchanged.
std::int64_t to_column(std::uint64_t t) { return static_cast<std::int64_t>(t); }
// Both casts wrap modulo 2^64, so each value survives the round trip: 2^64 - 1 is stored as -1 and
// reads back as 2^64 - 1.
std::uint64_t from_column(std::int64_t t) { return static_cast<std::uint64_t>(t); }

// Optional fields stay empty in the row when the key lacks them; to_authorised_keys reads them
// back the same way.
rows::StoredPlayerKey to_row(const AuthorisedKey& k) {
  rows::StoredPlayerKey row;
  row.pubkey.assign(k.key.bytes().begin(), k.key.bytes().end());
  if (k.next_key_hash) row.next_key_hash.emplace(k.next_key_hash->begin(), k.next_key_hash->end());
  row.added_at = to_column(k.added_at);
  if (k.added_by) row.added_by_pubkey.emplace(k.added_by->bytes().begin(), k.added_by->bytes().end());
  if (k.revoked_at) row.revoked_at = to_column(*k.revoked_at);
  return row;
}

// The rows of the registry's changes, in the order they are written.
Changes changes_of(const registry::IdentityRegistry& registry) {
  Changes out;
  for (const auto& [uuid, changed] : registry.dirty()) {
    const KeySet* set = registry.find(uuid);
    // A mark without a key set, or without that key in it, yields no row. Key rows are only
    // written, never deleted: a revoked key keeps its row with revoked_at set.
    if (set == nullptr) continue;
    const std::string text = uuid.to_hex();
    for (const auto& bytes : changed) {
      auto k = set->keys().find(bytes);
      if (k == set->keys().end()) continue;
      out.keys.emplace_back(text, to_row(k->second));
    }
  }
  // A marked name that nobody holds any more gets no holder, which write_changes takes as a
  // deletion. If "Miner" was given up for "Digger" and both are marked, the result is "Miner"
  // without a holder and "Digger" with the uuid.
  for (const auto& name : registry.dirty_names()) {
    auto it = registry.names().find(name);
    out.names.emplace_back(name,
                           it != registry.names().end() ? std::optional(it->second.to_hex()) : std::nullopt);
  }
  return out;
}

// Stops at the first error with earlier rows already written, so it must run inside a transaction
// that the caller rolls back.
std::expected<void, persist::WorldError> write_changes(persist::WorldDb& db, const Changes& changes) {
  for (const auto& [uuid, row] : changes.keys) {
    if (auto r = rows::put_player_key(db, uuid, row); !r) return r;
  }
  for (const auto& [name, holder] : changes.names) {
    auto r = holder ? rows::set_name(db, name, *holder) : rows::release_name(db, name);
    if (!r) return r;
  }
  return {};
}

// The length is tested first so that the error can give it, as in "expected 32 bytes, found 31";
// 32 bytes can still be refused as a key.
std::expected<identity::PublicKey, StoreError> to_key(std::string_view uuid,
                                                      std::span<const std::uint8_t> bytes) {
  if (bytes.size() != identity::kKeyBytes) {
    return std::unexpected(
        StoreError::bad_key(std::string(uuid), fmt::format("expected 32 bytes, found {}", bytes.size())));
  }
  auto key = identity::public_key_from_bytes(bytes);
  if (!key) return std::unexpected(StoreError::bad_key(std::string(uuid), key.error().message()));
  return *key;
}

// One bad row fails the whole list, so an identity is never loaded with some of its keys missing.
std::expected<std::vector<AuthorisedKey>, StoreError> to_authorised_keys(
    std::string_view uuid, std::span<const rows::StoredPlayerKey> stored) {
  std::vector<AuthorisedKey> out;
  out.reserve(stored.size());
  for (const auto& row : stored) {
    auto key = to_key(uuid, row.pubkey);
    if (!key) return std::unexpected(key.error());
    std::optional<identity::keyset::Commitment> next;
    if (row.next_key_hash) {
      // Must come before the copy below, which writes as many bytes as the row holds into a
      // commitment that does not grow.
      if (row.next_key_hash->size() != 32) {
        return std::unexpected(StoreError::bad_key(
            std::string(uuid),
            fmt::format("pre-rotation commitment is {} bytes, expected {}", row.next_key_hash->size(), 32)));
      }
      next.emplace();
      std::copy(row.next_key_hash->begin(), row.next_key_hash->end(), next->begin());
    }
    std::optional<identity::PublicKey> added_by;
    if (row.added_by_pubkey) {
      auto adder = to_key(uuid, *row.added_by_pubkey);
      if (!adder) return std::unexpected(adder.error());
      added_by = *adder;
    }
    std::optional<std::uint64_t> revoked_at;
    if (row.revoked_at) revoked_at = from_column(*row.revoked_at);
    // Revoked keys are kept in the list too, so from_stored sees the identity's full set of rows.
    out.push_back(AuthorisedKey{added_by, revoked_at, *key, from_column(row.added_at), next});
  }
  return out;
}

// One identity's rows as a key set, or the reason it is skipped.
std::expected<KeySet, StoreError> load_identity(const std::string& uuid,
                                                std::span<const rows::StoredPlayerKey> stored) {
  // A fault in a single row is reported as a bad key, and rows that are fine singly but do not fit
  // together as a bad key set.
  auto keys = to_authorised_keys(uuid, stored);
  if (!keys) return std::unexpected(keys.error());
  auto set = KeySet::from_stored(*keys);
  if (!set) return std::unexpected(StoreError::bad_key_set(uuid, identity::keyset::message(set.error())));
  return std::move(*set);
}

}  // namespace

// Takes both the text and the cause from the error, so message() can later return the database's
// own words.
StoreError StoreError::world(persist::WorldError e) {
  StoreError s(StoreErrorKind::World, {}, e.message());
  s.world_source_ = e.cause;
  return s;
}

std::string StoreError::message() const {
  switch (kind_) {
    case StoreErrorKind::World:
      return reason_;
    case StoreErrorKind::BadUuid:
      return fmt::format("stored identity `{}` has an unreadable UUID: {}", uuid_, reason_);
    case StoreErrorKind::BadKey:
      return fmt::format(
          "stored identity `{}` has an unusable public key: {}. The row is kept; the identity is skipped so the "
          "rest of the server can start.",
          uuid_, reason_);
    case StoreErrorKind::BadKeySet:
      return fmt::format("stored identity `{}` does not form a valid key set: {}", uuid_, reason_);
  }
  return reason_;
}

// Key sets are loaded before names, because a binding is accepted only for an identity already in
// the registry.
std::expected<LoadReport, StoreError> load(persist::WorldDb& db) {
  LoadReport report;
  auto uuids = rows::all_player_uuids(db);
  if (!uuids) return world_error(std::move(uuids.error()));
  for (const auto& uuid : *uuids) {
    auto stored = rows::all_player_keys(db, uuid);
    if (!stored) return world_error(std::move(stored.error()));
    auto set = load_identity(uuid, *stored);
    if (!set) {
      // Faulty data costs only this identity, whereas the database errors above return at once and
      // drop the partial report.
      report.skipped.push_back(std::move(set.error()));
      continue;
    }
    // The clean variants mark nothing, so a freshly loaded registry has no changes to flush.
    report.registry.insert_clean(std::move(*set));
    ++report.identity_count;
  }
  auto names = rows::all_name_bindings(db);
  if (!names) return world_error(std::move(names.error()));
  for (auto& [name, text] : *names) {
    auto id = identity::PlayerUuid::from_hex(text);
    if (!id) {
      report.skipped.push_back(StoreError::bad_uuid(text, id.error().message()));
    } else if (report.registry.contains(*id)) {
      report.registry.put_name_clean(std::move(name), *id);
      ++report.name_count;
    } else {
      // An identity skipped above lands here again for each name it holds, so `skipped` can have
      // several entries for one identity. `name` is still intact, as only the branch above moves
      // it.
      report.skipped.push_back(StoreError::bad_key_set(
          text, fmt::format("holds the name `{}` but has no loadable key set", name)));
    }
  }
  return report;
}

// If the write fails, the marks stay and the next flush tries the same rows again.
std::expected<void, StoreError> flush(persist::WorldDb& db, registry::IdentityRegistry& registry) {
  if (!registry.has_changes()) return {};
  if (auto w = write(db, changes_of(registry)); !w) return w;
  registry.clear_dirty();
  return {};
}

// Once the marks are cleared, the returned rows are the only record of these changes: if writing
// them fails, the caller must keep them and try again, since a later flush will not include them.
Changes take_changes(registry::IdentityRegistry& registry) {
  Changes out = changes_of(registry);
  registry.clear_dirty();
  return out;
}

// Stores all the changes or none. An empty set opens no transaction.
std::expected<void, StoreError> write(persist::WorldDb& db, const Changes& changes) {
  if (changes.empty()) return {};
  auto& conn = db.connection();
  if (auto b = conn.begin(); !b) return world_error(persist::WorldError::sql(b.error()));
  if (auto w = write_changes(db, changes); !w) {
    conn.rollback();
    return world_error(std::move(w.error()));
  }
  // SQLite can leave the transaction open when a commit fails, for example while the database is
  // busy; without the rollback the next begin would fail.
  if (auto c = conn.commit(); !c) {
    conn.rollback();
    return world_error(persist::WorldError::sql(c.error()));
  }
  return {};
}

}  // namespace ostrel_core::session::store
