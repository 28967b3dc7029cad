/*
 * Builds a new mod directory from embedded templates and holds the plain directory copy beside it.
 * Creation checks the id and the text fields first, claims the directory with one mkdir, then
 * writes the templates in table order, passing text ones through substitution. Failures travel
 * back as a ScaffoldError whose kind decides which of its fields are filled. The copy works on its
 * own and reports bare I/O errors.
 */
#include "mods/scaffold.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "modload/manifest.hpp"
#include "script/lua_vm/convert.hpp"

namespace ostrel_server::scaffold {

namespace fs = std::filesystem;
using ostrel_core::IoError;

std::string ScaffoldError::message() const {
  switch (kind) {
    case ScaffoldErrorKind::BadId:
      return fmt::format(
          "`{}` is not a mod id: lowercase letters, digits and underscores, starting with a letter", id);
    case ScaffoldErrorKind::LongId:
      return fmt::format("`{}` is {} bytes: mod ids are at most {} bytes, because {}", id, id.size(),
                         ostrel_core::modload::manifest::kMaxIdBytes,
                         ostrel_core::modload::manifest::kIdBoundReason);
    case ScaffoldErrorKind::BadField:
      return fmt::format("the {} must be one line, not empty, with no double quote in it", field);
    case ScaffoldErrorKind::Exists:
      return fmt::format("`{}` already exists; a template never overwrites", path.string());
    case ScaffoldErrorKind::Write:
      return fmt::format("cannot write `{}`: {}", path.string(), cause ? cause->message() : std::string());
  }
  return {};
}

std::string title_of(std::string_view id) {
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive because substr accepts a start equal to the size and gives an empty
  // piece, which is skipped. For "my_mod" the pieces are 0..2 and 3..6; start then becomes 7, past
  // the size of 6, and the loop ends.
  while (start <= id.size()) {
    const auto end = std::min(id.find('_', start), id.size());
    auto piece = id.substr(start, end - start);
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      const char first = piece.front();
      // Only ASCII a to z is raised, independent of the locale; a digit or other byte is kept as
      // it is.
      out += (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
      out.append(piece.substr(1));
    }
    start = end + 1;
  }
  return out;
}

NewMod NewMod::with_defaults(std::string id, std::optional<std::string> name,
                             std::optional<std::string> license, std::optional<std::string> copyright) {
  NewMod mod;
  mod.name = name ? std::move(*name) : title_of(id);
  mod.license = license ? std::move(*license) : "MIT";
  mod.copyright = copyright ? std::move(*copyright) : fmt::format("{} authors", mod.name);
  mod.id = std::move(id);
  return mod;
}

namespace {

// Hits are searched in the untouched input and the result is gathered apart, so inserted text is
// not scanned again within one call, even when `to` contains `from`. `from` must not be empty: the
// position would then never advance.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(text, at);
  text = std::move(out);
}

// One line of text, not blank. Besides the line feed and the double quote, control characters
// and the backslash are refused too: the name and licence are written into the manifest's quoted
// strings, where either would make the new mod unreadable or change the value.
bool acceptable_field(std::string_view value) {
  bool blank = true;
  // The unsigned type matters: with a signed char, the bytes of non-ASCII UTF-8 would be negative,
  // compare below 0x20 and be refused.
  for (unsigned char c : value) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    if (c != ' ') blank = false;
  }
  return !blank;
}

ScaffoldError write_error(fs::path path, int err) {
  return ScaffoldError{
      ScaffoldErrorKind::Write, {}, {}, std::move(path), ostrel_core::make_source(IoError::from_errno(err))};
}

ScaffoldError write_error(fs::path path, std::error_code ec) {
  return ScaffoldError{
      ScaffoldErrorKind::Write, {}, {}, std::move(path), ostrel_core::make_source(IoError::from_code(ec))};
}

// Writes a new file whole; never replaces one (the directory was made by this run).
std::expected<void, int> write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail if the name exists, a link included, so an existing file is not
  // truncated. The process umask narrows the 0666 mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal that arrives before any byte was written is no failure; the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    // write may take fewer bytes than asked, so only the accepted part is dropped and the loop
    // goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

std::string substitute(std::string_view bytes, const NewMod& mod) {
  std::string text = ostrel_core::script::convert::valid_utf8(bytes);
  // Line endings are unified before the placeholders are filled in, so the later steps work on
  // text with plain line feeds.
  replace_all(text, "\r\n", "\n");
  replace_all(text, "{{MOD_ID}}", mod.id);
  replace_all(text, "{{MOD_NAME}}", mod.name);
  replace_all(text, "{{LICENSE}}", mod.license);
  replace_all(text, "SPDX-FileCopyrightText: Halvercot", "SPDX-FileCopyrightText: " + mod.copyright);
  replace_all(text, "SPDX-License-Identifier: MIT", "SPDX-License-Identifier: " + mod.license);
  return text;
}

std::expected<fs::path, ScaffoldError> create(const NewMod& mod, const fs::path& into) {
  namespace manifest = ostrel_core::modload::manifest;
  // The id is checked before it is joined to a path, since it becomes the directory's name;
  // nothing has been created on disk at this point.
  if (const auto fault = manifest::mod_id_fault(mod.id)) {
    const auto kind =
        *fault == manifest::IdFault::kBad ? ScaffoldErrorKind::BadId : ScaffoldErrorKind::LongId;
    return std::unexpected(ScaffoldError{kind, mod.id, {}, {}, nullptr});
  }
  const std::pair<const std::string*, const char*> fields[] = {
      {&mod.name, "name"}, {&mod.license, "licence"}, {&mod.copyright, "copyright holder"}};
  for (const auto& [value, word] : fields) {
    if (!acceptable_field(*value)) {
      return std::unexpected(ScaffoldError{ScaffoldErrorKind::BadField, {}, word, {}, nullptr});
    }
  }

  std::error_code ec;
  fs::create_directories(into, ec);
  if (ec) return std::unexpected(write_error(into, ec));
  // One mkdir both claims the directory and refuses anything already there, a dangling link too.
  const fs::path dir = into / mod.id;
  if (::mkdir(dir.c_str(), 0777) != 0) {
    if (errno == EEXIST)
      return std::unexpected(ScaffoldError{ScaffoldErrorKind::Exists, {}, {}, dir, nullptr});
    return std::unexpected(write_error(dir, errno));
  }

  // A failure in this loop leaves the directory in place, so another run with the same id answers
  // Exists until it is removed.
  for (const auto& t : templates()) {
    const fs::path target = dir / fs::path(t.path);
    const fs::path parent = target.parent_path();
    // Makes subdirectories such as textures for "textures/block.png". For a file at the top the
    // parent is the directory just made, which create_directories accepts without an error.
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(write_error(parent, ec));
    // `filled` owns the substituted text and must outlive the view passed to write_new_file;
    // templates that are not substituted are written straight from their embedded bytes.
    const std::string filled = t.substituted ? substitute(t.bytes, mod) : std::string();
    auto written = write_new_file(target, t.substituted ? std::string_view(filled) : t.bytes);
    if (!written) return std::unexpected(write_error(target, written.error()));
  }
  return dir;
}

std::expected<void, IoError> copy_tree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  fs::directory_iterator it(src, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    // symlink_status looks at the link itself, so a link to a directory is not descended into and
    // a link cycle cannot cause endless recursion.
    const auto type = entry.symlink_status(ec);
    if (ec) return std::unexpected(IoError::from_code(ec));
    const fs::path to = dst / entry.path().filename();
    if (fs::is_directory(type)) {
      if (auto r = copy_tree(entry.path(), to); !r) return r;
    } else {
      // Without copy options an existing target is an error, so files already under dst are not
      // replaced.
      fs::copy_file(entry.path(), to, ec);
      if (ec) return std::unexpected(IoError::from_code(ec));
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop as if the
  // listing were complete; this check tells the two apart.
  if (ec) return std::unexpected(IoError::from_code(ec));
  return {};
}

}  // namespace ostrel_server::scaffold
