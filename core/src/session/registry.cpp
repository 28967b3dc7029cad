/*
 * Holds the players' key sets and names in memory, with an index from active key to identity and a
 * reverse map from identity to names. Key changes look up the set, let it accept or refuse the
 * change, then call `touched` to bring the index and the dirty marks in line. Name changes go
 * through `place_name` and `unplace_name`, which keep both name maps matched. The `_clean` methods
 * store without marking anything dirty, and the marks otherwise gather until `clear_dirty`.
 */
#include "session/registry.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/assert.hpp"

namespace ostrel_core::session::registry {

namespace {

// `held` is `asked`, or `asked`, one space and one or more ASCII digits.
bool is_form_of(std::string_view held, std::string_view asked) {
  if (held == asked) return true;
  // The 2 is the space and at least one digit, and it keeps the index within `held`. Asked "fox",
  // the held name "fox 12" matches, while "fox " and "foxy 2" do not.
  if (held.size() < asked.size() + 2 || !held.starts_with(asked) || held[asked.size()] != ' ') return false;
  for (char c : held.substr(asked.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string RegistryError::message() const {
  switch (kind_) {
    case RegistryErrorKind::NameTaken:
      return fmt::format("the name `{}` is held by another player", name_);
    case RegistryErrorKind::UnknownIdentity:
      return "unknown identity";
    case RegistryErrorKind::KeySet:
      return identity::keyset::message(key_set_);
  }
  return "unknown identity";
}

void IdentityRegistry::insert(KeySet set) {
  // The rows are marked before the set is moved away below.
  auto& rows = dirty_[set.uuid()];
  for (const auto& [bytes, k] : set.keys()) rows.insert(bytes);
  insert_clean(std::move(set));
}

void IdentityRegistry::insert_clean(KeySet set) {
  // Taken before `set` is moved into the map at the end.
  const PlayerUuid uuid = set.uuid();
  // Only the replaced set's active keys can point at `uuid`: drop those, not a scan of the index.
  if (auto old = identities_.find(uuid); old != identities_.end()) {
    for (const auto& [bytes, k] : old->second.keys()) {
      // The entry goes only if it still points here, since another identity stored later may have
      // taken the same key over.
      if (auto it = key_index_.find(bytes); it != key_index_.end() && it->second == uuid)
        key_index_.erase(it);
    }
  }
  for (const auto& [bytes, k] : set.keys()) {
    // Revoked keys stay out of the index, so they cannot identify anyone. An active key replaces
    // whatever identity the index had for it.
    if (!k.revoked_at) key_index_.insert_or_assign(bytes, uuid);
  }
  identities_.insert_or_assign(uuid, std::move(set));
}

std::expected<KeySet*, RegistryError> IdentityRegistry::registered(const PlayerUuid& uuid) {
  auto it = identities_.find(uuid);
  if (it == identities_.end()) return std::unexpected(RegistryError::unknown_identity());
  // Points at the stored set itself, so what callers change through it changes the registry.
  return &it->second;
}

void IdentityRegistry::touched(const PlayerUuid& uuid, const KeySet& set, const identity::KeyBytes& bytes) {
  // Reads the key's state after the change, so callers must alter the set first. `at` throws if
  // the set does not hold the key.
  const auto& key = set.keys().at(bytes);
  if (!key.revoked_at) {
    key_index_.insert_or_assign(bytes, uuid);
  } else if (auto it = key_index_.find(bytes); it != key_index_.end() && it->second == uuid) {
    key_index_.erase(it);
  }
  dirty_[uuid].insert(bytes);
}

std::expected<void, RegistryError> IdentityRegistry::add_key(
    const PlayerUuid& uuid, const PublicKey& signer, const PublicKey& key,
    std::optional<Commitment> next_key_hash,
    std::span<const std::uint8_t, identity::kSignatureBytes> signature, std::uint64_t now) {
  auto set = registered(uuid);
  if (!set) return std::unexpected(set.error());
  // A refusal returns before `touched`, so neither the index nor the dirty marks move.
  if (auto r = (*set)->add_key(signer, key, next_key_hash, signature, now); !r) {
    return std::unexpected(RegistryError::key_set(r.error()));
  }
  touched(uuid, **set, key.bytes());
  return {};
}

std::expected<void, RegistryError> IdentityRegistry::rotate_key(
    const PlayerUuid& uuid, const PublicKey& current, const PublicKey& key,
    std::optional<Commitment> next_key_hash,
    std::span<const std::uint8_t, identity::kSignatureBytes> signature, std::uint64_t now) {
  auto set = registered(uuid);
  if (!set) return std::unexpected(set.error());
  if (auto r = (*set)->rotate_key(current, key, next_key_hash, signature, now); !r) {
    return std::unexpected(RegistryError::key_set(r.error()));
  }
  // Both keys are passed on, and `touched` reads from the set which of them is active now.
  touched(uuid, **set, current.bytes());
  touched(uuid, **set, key.bytes());
  return {};
}

bool IdentityRegistry::commit(const KeyChange& change) {
  auto it = identities_.find(change.uuid);
  // Applies the change only if the stored set still equals the one it was worked out from. If
  // another change came in between, or the identity is unknown, nothing is written and the caller
  // gets false.
  if (it == identities_.end() || it->second != change.before) return false;
  it->second = change.after;
  for (const auto& bytes : change.touched) touched(change.uuid, it->second, bytes);
  return true;
}

std::expected<void, RegistryError> IdentityRegistry::admin_rebind(const PlayerUuid& uuid,
                                                                  const PublicKey& key, std::uint64_t now) {
  auto set = registered(uuid);
  if (!set) return std::unexpected(set.error());
  // Gathered before the rebind, because afterwards the set no longer tells which keys had been
  // active, and those are the ones whose index entries may need to go.
  std::vector<identity::KeyBytes> was_active;
  for (const auto& [bytes, k] : (*set)->keys()) {
    if (!k.revoked_at) was_active.push_back(bytes);
  }
  (*set)->admin_rebind(key, now);
  for (const auto& bytes : was_active) touched(uuid, **set, bytes);
  touched(uuid, **set, key.bytes());
  return {};
}

std::expected<void, RegistryError> IdentityRegistry::bind_name(std::string_view name,
                                                               const PlayerUuid& uuid) {
  if (auto it = names_.find(name); it != names_.end()) {
    // Binding a name to its present holder succeeds without a dirty mark, as nothing changes.
    if (it->second == uuid) return {};
    return std::unexpected(RegistryError::name_taken(std::string(name)));
  }
  if (auto held = name_of(uuid)) {
    // A copy, because `name_of` returns a view into the string that `unplace_name` erases. The
    // released name is marked dirty as well as the new one.
    std::string old(*held);
    unplace_name(names_.find(old));
    dirty_names_.insert(std::move(old));
  }
  place_name(std::string(name), uuid);
  dirty_names_.insert(std::string(name));
  return {};
}

void IdentityRegistry::put_name_clean(std::string name, const PlayerUuid& uuid) {
  // A name already held is taken from its holder first, since `place_name` asserts that it is
  // free. Other names of `uuid` stay, so one identity can hold several this way.
  if (auto it = names_.find(name); it != names_.end()) unplace_name(it);
  place_name(std::move(name), uuid);
}

void IdentityRegistry::place_name(std::string name, const PlayerUuid& uuid) {
  OSTREL_ASSERT(!names_.contains(name));
  // Copied into the reverse map first, as the next line moves the string away.
  names_held_[uuid].insert(name);
  names_.emplace(std::move(name), uuid);
}

void IdentityRegistry::unplace_name(std::map<std::string, PlayerUuid, std::less<>>::iterator it) {
  auto held = names_held_.find(it->second);
  held->second.erase(it->first);
  // No empty set may stay behind: `name_of` reads the first element without checking. `names_` is
  // erased last because `it` is still read above.
  if (held->second.empty()) names_held_.erase(held);
  names_.erase(it);
}

std::expected<std::string, RegistryError> IdentityRegistry::bind_name_or_next(std::string_view name,
                                                                              const PlayerUuid& uuid,
                                                                              std::uint32_t limit) {
  // A player holding "fox 3" who asks for "fox" keeps "fox 3", even if "fox" has become free.
  if (auto held = name_of(uuid); held && is_form_of(*held, name)) return std::string(*held);
  auto first = bind_name(name, uuid);
  if (first) return std::string(name);
  if (first.error().kind() != RegistryErrorKind::NameTaken) return std::unexpected(first.error());
  // Tries "fox 2", "fox 3" and so on up to `limit`; a limit below 2 allows only the plain name.
  for (std::uint32_t i = 2; i <= limit; ++i) {
    std::string candidate = fmt::format("{} {}", name, i);
    // Later numbers are never shorter, so once one is too long the rest would be too.
    if (candidate.size() > kMaxNameBytes) break;
    auto r = bind_name(candidate, uuid);
    if (r) return candidate;
    if (r.error().kind() != RegistryErrorKind::NameTaken) return std::unexpected(r.error());
  }
  return std::unexpected(RegistryError::name_taken(std::string(name)));
}

std::optional<std::string_view> IdentityRegistry::name_of(const PlayerUuid& uuid) const {
  auto it = names_held_.find(uuid);
  if (it == names_held_.end()) return std::nullopt;
  // The first name in the set's order. The view lasts only until that name is released.
  return std::string_view(*it->second.begin());
}

std::optional<PlayerUuid> IdentityRegistry::identity_of(const PublicKey& key) const {
  // Gives none for a revoked key as for an unknown one, since only active keys are indexed.
  auto it = key_index_.find(key.bytes());
  if (it == key_index_.end()) return std::nullopt;
  return it->second;
}

const KeySet* IdentityRegistry::find(const PlayerUuid& uuid) const {
  auto it = identities_.find(uuid);
  return it == identities_.end() ? nullptr : &it->second;
}

void IdentityRegistry::clear_dirty() {
  dirty_.clear();
  dirty_names_.clear();
}

}  // namespace ostrel_core::session::registry
