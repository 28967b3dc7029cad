/*
 * Builds the in-memory index of mod files offered to clients and computes the hashes that identify
 * them. add_mod_with gathers paths through collect, adds the extra ones, sorts them, then reads,
 * measures, hashes and records each file. Two maps work together: paths_ leads from a mod id and
 * path text to a hash, and files_ leads from that hash to the bytes, so hash_of followed by find
 * turns a name into content. Failures come back as ContentError values.
 */
#include "modload/content.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/text.hpp"
#include "modload/files.hpp"

namespace ostrel_core::content {

namespace fs = std::filesystem;

namespace {

// Each kind of hash starts from its own prefix, so equal bytes hashed as a file and as a mod do
// not give the same input. Changing a prefix changes every hash of that kind.
constexpr std::string_view kFileContext = "ostrel:content:v1";
constexpr std::string_view kModContext = "ostrel:mod-content:v1";
constexpr std::string_view kModSetContext = "ostrel:mod-set:v1";

// Entries must be lower case: is_distributable lowers the extension before it searches here.
constexpr std::array<std::string_view, 12> kDistributable = {"png",  "jpg", "jpeg", "ogg", "wav",  "glb",
                                                             "gltf", "ttf", "otf",  "ttc", "json", "toml"};

std::string with_forward_slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Component by component, each compared as bytes; a path that runs out first sorts first.
bool component_less(const fs::path& a, const fs::path& b) {
  // Comparing whole strings would put "a.b/c.png" before "a/z.png", since "." sorts below "/"; by
  // component, "a" runs out before "a.b" and comes first.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

bool is_distributable(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  const std::string& n = name.native();
  const auto dot = n.rfind('.');
  // ".png" has its only dot at 0 and is refused, while "icon.PNG" goes on with "PNG". A name
  // ending in a dot leaves an empty extension, which matches no entry.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = n.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kDistributable.begin(), kDistributable.end(), ext) != kDistributable.end();
}

std::expected<void, ContentError> collect(const fs::path& root, const fs::path& dir,
                                          std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ContentError::read(dir, IoError::from_code(ec)));
  // A failed increment also turns the iterator into the end iterator, so the loop can stop without
  // reaching the break. The check after the loop is what tells an error from a finished listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    // The status is that of the link itself, so a link counts as neither directory nor regular
    // file, and a link cycle cannot trap the recursion.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(ContentError::read(entry, IoError::from_code(ec)));
    if (fs::is_directory(st)) {
      if (auto r = collect(root, entry, out); !r) return r;
    } else if (fs::is_regular_file(st) && is_distributable(entry)) {
      // Relative to `root`, not `dir`: with root "m", the entry "m/a/b.png" is stored as "a/b.png"
      // at any depth.
      out.push_back(entry.lexically_relative(root));
    }
  }
  if (ec) return std::unexpected(ContentError::read(dir, IoError::from_code(ec)));
  return {};
}

ContentHash hash_bytes(std::span<const std::uint8_t> bytes) {
  return blake3::Hasher().update(kFileContext).update(bytes).finalize();
}

ContentHash mod_set_hash(std::span<const OfferedMod> mods) {
  blake3::Hasher h;
  h.update(kModSetContext);
  // List order is part of the hash: the same mods in another order give another result.
  for (const auto& m : mods) h.update(m.id).update(m.version).update(m.mod_hash);
  return h.finalize();
}

std::expected<ContentHash, ContentError> ContentIndex::add_mod_with(std::string_view mod_id,
                                                                    const fs::path& mod_dir,
                                                                    std::span<const std::string> extra) {
  std::vector<fs::path> list;
  if (auto r = collect(mod_dir, mod_dir, list); !r) return std::unexpected(std::move(r.error()));

  std::error_code ec;
  // resolve_within compares canonical paths component by component, so the root has to be
  // canonical too.
  const fs::path root = fs::canonical(mod_dir, ec);
  for (const auto& e : extra) {
    if (ec) break;  // no canonical directory: every extra file is refused
    // An absolute extra path replaces `root` in the join; the containment check then decides
    // whether it is accepted.
    auto file = modload::files::resolve_within(root, root / with_forward_slashes(e));
    std::error_code type_ec;
    if (!file || !fs::is_regular_file(*file, type_ec)) continue;
    // The extension is not tested for extras, so they can add file types that collect leaves out.
    // A link is listed under the path of its target, not under its own name.
    fs::path rel = file->lexically_relative(root);
    // A file that collect already found, or that is named twice in `extra`, must enter the mod
    // hash once only.
    if (std::find(list.begin(), list.end(), rel) == list.end()) list.push_back(std::move(rel));
  }
  // Directory listings come in no fixed order; sorting makes the mod hash depend on the files
  // alone.
  std::sort(list.begin(), list.end(), component_less);

  blake3::Hasher mod_hash;
  mod_hash.update(kModContext).update(mod_id);
  std::uint64_t total = 0;
  for (const auto& rel : list) {
    const fs::path full = mod_dir / rel;
    std::error_code size_ec;
    // Taking the size first refuses an oversized file or mod before its bytes are loaded.
    const std::uint64_t size = fs::file_size(full, size_ec);
    if (size_ec) return std::unexpected(ContentError::read(full, IoError::from_code(size_ec)));
    if (size > kMaxFileBytes) return std::unexpected(ContentError::file_too_large(full, size));
    total += size;
    if (total > kMaxModBytes) return std::unexpected(ContentError::mod_too_large(std::string(mod_id), total));
    auto bytes = modload::files::read_file(full, kMaxFileBytes);
    if (!bytes) return std::unexpected(ContentError::read(full, std::move(bytes.error())));
    // The file may have changed since its size was taken; the limits hold for what was read.
    if (bytes->size() > kMaxFileBytes)
      return std::unexpected(ContentError::file_too_large(full, bytes->size()));
    // Swaps the announced size for the one read: a total of 1000 that includes 300 becomes 1050
    // when 350 bytes arrive. `size` is already in `total`, so the subtraction cannot wrap.
    total = total - size + bytes->size();
    if (total > kMaxModBytes) return std::unexpected(ContentError::mod_too_large(std::string(mod_id), total));

    const ContentHash hash = hash_bytes(*bytes);
    std::string text = with_forward_slashes(text::lossy_utf8(rel.native()));
    mod_hash.update(text).update(hash);
    // The key takes a copy of `text`, which has to happen before the text is moved into files_
    // below.
    paths_[{std::string(mod_id), text}] = hash;
    // Equal bytes under a second path or in another mod add only a paths_ entry; the first item
    // and total_bytes_ stay as they are.
    if (!files_.contains(hash)) {
      total_bytes_ += bytes->size();
      files_.emplace(hash, ContentItem{std::move(text), std::string(mod_id), std::move(*bytes), hash});
    }
  }
  const ContentHash result = mod_hash.finalize();
  mods_.emplace_back(std::string(mod_id), result);
  return result;
}

std::optional<ContentHash> ContentIndex::hash_of(std::string_view mod_id, std::string_view path) const {
  // Applies the same separator change as indexing did, so "a\b.png" finds the key "a/b.png".
  auto it = paths_.find({std::string(mod_id), with_forward_slashes(std::string(path))});
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

const ContentItem* ContentIndex::find(const ContentHash& hash) const {
  auto it = files_.find(hash);
  // std::map nodes do not move when others are inserted, so adding more mods leaves this pointer
  // valid.
  return it == files_.end() ? nullptr : &it->second;
}

ContentError ContentError::read(fs::path path, IoError io) {
  return {.kind = ContentErrorKind::Read, .path = std::move(path), .cause = make_source(std::move(io))};
}

ContentError ContentError::file_too_large(fs::path path, std::uint64_t bytes) {
  return {.kind = ContentErrorKind::FileTooLarge, .path = std::move(path), .bytes = bytes};
}

ContentError ContentError::mod_too_large(std::string mod_id, std::uint64_t total) {
  return {.kind = ContentErrorKind::ModTooLarge, .mod_id = std::move(mod_id), .bytes = total};
}

// The text leaves out the operating system error of a Read; callers get that through source().
std::string ContentError::message() const {
  switch (kind) {
    case ContentErrorKind::Read:
      return fmt::format("could not read `{}`", path.string());
    case ContentErrorKind::FileTooLarge:
      return fmt::format(
          "`{}` is {} bytes, over the {}-byte per-file limit. Shipping it would make every joining "
          "player download it before they could play.",
          path.string(), bytes, kMaxFileBytes);
    case ContentErrorKind::ModTooLarge:
      return fmt::format("mod `{}` has {} bytes of content, over the {}-byte limit", mod_id, bytes,
                         kMaxModBytes);
  }
  return "unknown content error";
}

}  // namespace ostrel_core::content
