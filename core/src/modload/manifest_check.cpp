// The checks a parsed manifest must pass, and the small parsers they share.
#include <fmt/format.h>

#include <set>

#include "base/text.hpp"
#include "modload/content.hpp"
#include "modload/files.hpp"
#include "modload/manifest.hpp"
#include "presentation/ui/limits.hpp"

namespace ostrel_core::modload::manifest {

namespace fs = std::filesystem;

namespace {

using text::code_point_at;
using text::is_blank;
using text::is_space;
using text::trim;

// The sentence restates the test in is_valid_id for the mod's author, so a change to the accepted
// characters there needs the same change here.
constexpr const char* kIdRule =
    "ids must be lowercase, start with a letter, and contain only letters, digits and underscores";

// Checks a to e of one world option or setting; the reason of the first failure.
template <class Entry>
std::optional<std::string> entry_problem(const Entry& e, const std::set<std::string>& earlier) {
  // The tests run in a fixed order and the first failure wins, so an entry with a bad id and a
  // blank name is reported for its id alone.
  if (!is_valid_id(e.id)) return kIdRule;
  if (is_blank(e.name)) return "it needs a `name` for the screen to show";
  for (const auto& o : e.options)
    if (is_blank(o)) return "an option's text cannot be empty";
  // With three options, 1, 2 and 3 pass while 0 and 4 fail.
  if (!e.options.empty() && (e.default_value < 1 || e.default_value > e.options.size())) {
    return "`default` is a one-based index into `options`, so it must be at least 1 and at most "
           "their count";
  }
  // An entry without options is a toggle, so 0 and 1 pass and 2 fails.
  if (e.options.empty() && e.default_value > 1) return "a toggle's `default` is 0 or 1";
  // `earlier` holds the ids of the entries before this one, so of two equal ids the second is the
  // one reported.
  if (earlier.contains(e.id)) return "declared twice";
  return std::nullopt;
}

// Shared by world options and settings; `make_error` wraps the reason in the caller's own kind of
// error. Each call starts with an empty `seen`, so a world option and a setting may have the same
// id.
template <class Entry, class MakeError>
std::expected<void, ManifestError> check_entries(const std::vector<Entry>& entries, MakeError make_error) {
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (auto reason = entry_problem(e, seen)) return std::unexpected(make_error(e.id, *reason));
    seen.insert(e.id);
  }
  return {};
}

// Text only: a leading "/" or "\", a drive prefix, or a ".." component between separators.
bool escapes(std::string_view p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  // The drive letter alone is enough, so "c:font.ttf" is refused even though no separator follows
  // it.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return true;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final component is tested too. For
  // "a/.." the separator at 1 closes "a", and i == 4 closes "..", which is refused. A name such as
  // "a..b" passes, because whole components are compared.
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (p.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace

// The empty case is tested before id[0] is read. Plain ASCII ranges are used, so the result does
// not depend on the locale: "a_1" passes, "1a" and "_a" fail. There is no length limit here;
// mod_id_fault adds it.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<IdFault> mod_id_fault(std::string_view id) {
  // Spelling comes before length, so an id that breaks both rules is reported as kBad. An id that
  // gets past this line is pure ASCII, so its bytes and characters are the same count.
  if (!is_valid_id(id)) return IdFault::kBad;
  if (id.size() > kMaxIdBytes) return IdFault::kLong;
  return std::nullopt;
}

// Splits at the first white space: "core >=1.2" gives the id "core" and the version part ">=1.2",
// and a bare "core" gets "*". Null means that either part failed, without saying which.
std::optional<Requirement> parse_requirement(std::string_view text) {
  text = trim(text);
  std::size_t i = 0;
  // Steps by whole code points, so white space that takes several bytes also ends the id and no
  // character is cut in half.
  while (i < text.size()) {
    auto [cp, len] = code_point_at(text, i);
    if (is_space(cp)) break;
    i += len;
  }
  std::string_view id = text.substr(0, i);
  std::string_view rest = i < text.size() ? trim(text.substr(i)) : std::string_view("*");
  if (!is_valid_id(id)) return std::nullopt;
  auto req = semver::VersionReq::parse(rest);
  if (!req) return std::nullopt;
  return Requirement{std::string(id), std::move(*req)};
}

// Reads "#ff8000" as {255, 128, 0, 255}. Both letter cases are accepted.
std::optional<std::array<std::uint8_t, 4>> parse_colour(std::string_view text) {
  // The length is tested first, so text[0] is not read from an empty string. The two lengths
  // allowed also mean that the digits after the "#" come in full pairs.
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Alpha starts at 255, so the six-digit form is opaque; "#ff800080" overwrites it with 128.
  std::array<std::uint8_t, 4> out{0, 0, 0, 255};
  for (std::size_t k = 0; 1 + 2 * k < text.size(); ++k) {
    int hi = digit(text[1 + 2 * k]);
    int lo = digit(text[2 + 2 * k]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[k] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Files are checked before colours, and the first failure is returned with the key and value as
// written. Keys that are not set are skipped, so an empty theme passes.
std::expected<void, ManifestError> Theme::validate(std::string_view mod_id) const {
  auto fail = [&](std::string reason) {
    return std::unexpected(ManifestError::bad_theme(std::string(mod_id), std::move(reason)));
  };
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"font", &font}, {"text_font", &text_font}, {"sheet", &sheet}, {"button", &button}};
  for (const auto& [key, value] : files) {
    if (!*value) continue;
    const std::string& v = **value;
    // The kind is tested before the place, so a path that fails both is reported for its kind.
    if (!content::is_distributable(fs::path(v)))
      return fail(fmt::format("`{} = \"{}\"` is not a kind of file clients are sent", key, v));
    if (escapes(v)) return fail(fmt::format("`{} = \"{}\"` must be inside the mod's own directory", key, v));
  }
  const std::pair<const char*, const std::optional<std::string>*> cols[] = {
      {"text", &colours.text},
      {"heading", &colours.heading},
      {"background", &colours.background},
      {"button", &colours.button},
      {"accent", &colours.accent}};
  for (const auto& [key, value] : cols) {
    // Only success matters here: the parsed colour is dropped and the theme keeps its text, so
    // whoever needs the bytes has to parse it again.
    if (*value && !parse_colour(**value)) {
      return fail(fmt::format("`colours.{} = \"{}\"` is not `#rrggbb` or `#rrggbbaa`", key, **value));
    }
  }
  return {};
}

std::expected<void, ManifestError> ModManifest::validate(const fs::path& mod_dir) const {
  // The id goes first because the later errors use it to name the mod.
  if (const auto fault = mod_id_fault(id)) {
    return std::unexpected(*fault == IdFault::kBad ? ManifestError::bad_id(mod_dir, id)
                                                   : ManifestError::id_too_long(mod_dir, id));
  }
  if (!semver::Version::parse(version)) return std::unexpected(ManifestError::bad_version(id, version));
  // Optional dependencies must parse as well; being optional excuses an absent mod, not a
  // malformed line.
  for (const auto* list : {&depends, &optional_depends}) {
    for (const auto& r : *list)
      if (!parse_requirement(r)) return std::unexpected(ManifestError::bad_requirement(id, r));
  }
  // Provided and conflicting ids are held to the spelling rule alone; the length limit is applied
  // to the mod's own id.
  for (const auto& p : provides)
    if (!is_valid_id(p)) return std::unexpected(ManifestError::bad_id(mod_dir, p));
  for (const auto& c : conflicts) {
    if (!is_valid_id(c)) return std::unexpected(ManifestError::bad_id(mod_dir, c));
    if (c == id) return std::unexpected(ManifestError::conflicts_with_itself(id));
  }
  auto world = check_entries(world_option, [&](const std::string& option, std::string reason) {
    return ManifestError::bad_world_option(id, option, std::move(reason));
  });
  if (!world) return world;
  auto settings = check_entries(setting, [&](const std::string& s, std::string reason) {
    return ManifestError::bad_setting(id, s, std::move(reason));
  });
  if (!settings) return settings;
  for (const auto& s : setting) {
    // A client answers a setting by its qualified id ("{mod}:{setting}").
    const std::size_t qualified = id.size() + 1 + s.id.size();
    // The sum counts the colon: mod "lamp" with setting "glow" is answered as "lamp:glow", 4 + 1 +
    // 4 = 9 bytes. An id that is fine by itself can therefore fail under a long mod id.
    if (qualified > ui::limits::kMaxAnswerNameBytes) {
      return std::unexpected(ManifestError::bad_setting(
          id, s.id,
          fmt::format("with the mod's id in front it is {} bytes; a client answers a setting by an id of at "
                      "most {}",
                      qualified, ui::limits::kMaxAnswerNameBytes)));
    }
  }
  if (theme) {
    if (auto ok = theme->validate(id); !ok) return ok;
  }
  // A link counts when it leads to a regular file inside the mod's own directory.
  if (!files::is_regular_file_within(mod_dir, "init.lua"))
    return std::unexpected(ManifestError::missing_entry(id, mod_dir));
  return {};
}

}  // namespace ostrel_core::modload::manifest
