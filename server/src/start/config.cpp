/*
 * Reads the server's TOML configuration into a `Config`, stopping at the first problem.
 * `Config::load` fetches the bytes and checks their encoding, then hands the text to
 * `Config::parse`, which runs the TOML parser, reads the entries in file order and finally tests
 * the rules that types alone cannot express. Until that last step a problem travels as a
 * `ReadFault` with its position, which becomes a message quoting the offending line. A broken rule
 * is reported without a position, because the document is gone by then.
 */
#include "start/config.hpp"

#include <algorithm>
#include <limits>

#include <toml++/toml.h>

#include "base/text.hpp"
#include "base/toml_text.hpp"
#include "modload/files.hpp"
#include "proto/codec.hpp"

namespace ostrel_server::config {

namespace toml_text = ostrel_core::toml_text;

// ---- ConfigError -----------------------------------------------------------------------------

ConfigError ConfigError::read(std::filesystem::path path, ostrel_core::SourcePtr reason) {
  // The reason travels as the cause and the detail stays empty; `message` names only the file for
  // this kind.
  return ConfigError(ConfigErrorKind::Read, std::move(path), {}, std::move(reason));
}

ConfigError ConfigError::parse(std::filesystem::path path, ostrel_core::SourcePtr reason) {
  return ConfigError(ConfigErrorKind::Parse, std::move(path), {}, std::move(reason));
}

ConfigError ConfigError::invalid(std::filesystem::path path, std::string rule) {
  // The reverse of the other two: the rule is part of the message itself and there is no
  // underlying cause.
  return ConfigError(ConfigErrorKind::Invalid, std::move(path), std::move(rule), nullptr);
}

std::string ConfigError::message() const {
  switch (kind_) {
    case ConfigErrorKind::Read:
      return fmt::format("could not read config file `{}`", path_.string());
    case ConfigErrorKind::Parse:
      return fmt::format("could not parse config file `{}`", path_.string());
    case ConfigErrorKind::Invalid:
      return fmt::format("invalid config in `{}`: {}", path_.string(), detail_);
  }
  return {};
}

// ---- UTF-8 -----------------------------------------------------------------------------------

bool is_utf8(std::string_view bytes) {
  return ostrel_core::proto::is_valid_utf8(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// ---- Reading ---------------------------------------------------------------------------------

namespace {

// One fault found while reading the document into a Config, with where it is.
struct ReadFault {
  std::string what;
  // Converts to false while unset; `read_document` then fills in the position of the key.
  toml::source_position where;
};

using Read = std::expected<void, ReadFault>;

// Used only for the text of the unknown-field error. `read_entry` decides what is accepted, so a
// new key has to be added in both places.
constexpr std::string_view kTopKeys[] = {
    "bind_addr", "world_path", "max_players",  "seed",          "world_options",
    "operators", "mods_path",  "enabled_mods", "view_distance", "vertical_view_distance",
    "rcon"};
constexpr std::string_view kRconKeys[] = {"bind_addr", "token"};

// Points at the value, not at its key, so the reported column is where the wrong value begins.
std::unexpected<ReadFault> wrong_type(std::string_view key, std::string_view expected,
                                      const toml::node& node) {
  return std::unexpected(ReadFault{fmt::format("invalid type for `{}`: expected {}, found {}", key, expected,
                                               toml_text::type_phrase(node)),
                                   node.source().begin});
}

std::expected<std::string, ReadFault> read_string(std::string_view key, const toml::node& node) {
  if (auto* s = node.as_string()) return s->get();
  return wrong_type(key, "a string", node);
}

// Rejects what does not fit `U` instead of wrapping it. For an 8-bit field the limit is 255, so
// 300 is refused with "expected an integer 0..=255, got 300"; for a 64-bit field it is
// 9223372036854775807.
template <class U>
std::expected<U, ReadFault> read_unsigned(std::string_view key, const toml::node& node) {
  auto* i = node.as_integer();
  if (!i) return wrong_type(key, "an integer", node);
  // TOML integers are signed 64-bit: that caps an unsigned 64-bit field.
  constexpr auto kMax =
      std::min<std::uint64_t>(std::numeric_limits<U>::max(), std::numeric_limits<std::int64_t>::max());
  std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > kMax) {
    return std::unexpected(
        ReadFault{fmt::format("invalid value for `{}`: expected an integer 0..={}, got {}", key, kMax, v),
                  node.source().begin});
  }
  return static_cast<U>(v);
}

std::expected<std::vector<std::string>, ReadFault> read_strings(std::string_view key,
                                                                const toml::node& node) {
  auto* arr = node.as_array();
  if (!arr) return wrong_type(key, "an array of strings", node);
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    // The index becomes part of the name, so a number as the second operator is reported as
    // `operators[1]`, at that element's own position.
    auto s = read_string(fmt::format("{}[{}]", key, i), *arr->get(i));
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<SocketAddr, ReadFault> read_socket_addr(std::string_view key, const toml::node& node) {
  auto s = read_string(key, node);
  if (!s) return std::unexpected(s.error());
  // Two different faults are possible here: a value that is not a string was already refused above
  // as a wrong type, while a string that does not parse gets the message with the accepted forms.
  if (auto addr = SocketAddr::parse(*s)) return *addr;
  return std::unexpected(ReadFault{
      fmt::format(
          "invalid value for `{}`: expected an IPv4 address and port (0.0.0.0:47811) or an IPv6 address "
          "in brackets and port ([::1]:47811), got {:?}",
          key, *s),
      node.source().begin});
}

// A table's entries in file order, so that the first fault reported is the first in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [k, v] : table) entries.emplace_back(&k, &v);
  auto pos = [](const toml::key* k) { return std::pair{k->source().begin.line, k->source().begin.column}; };
  // Compares line first and column second, so the keys of an inline table, all on one line, also
  // come out in order.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return pos(a.first) < pos(b.first); });
  return entries;
}

Read read_world_options(const toml::node& node, std::map<std::string, std::string>& out) {
  auto* table = node.as_table();
  if (!table) return wrong_type("world_options", "a table of strings", node);
  for (auto [k, v] : in_file_order(*table)) {
    // Values are not converted: `depth = 3` is refused under the name `world_options.depth`, and
    // has to be written `"3"`.
    auto s = read_string(fmt::format("world_options.{}", k->str()), *v);
    if (!s) return std::unexpected(s.error());
    out.emplace(std::string(k->str()), std::move(*s));
  }
  return {};
}

Read read_rcon(const toml::node& node, std::optional<RconConfig>& out) {
  auto* table = node.as_table();
  if (!table) return wrong_type("rcon", "struct RconConfig", node);
  // Filled locally and stored in `out` only at the end, so a fault leaves `out` as it was. Without
  // a `bind_addr` entry the address keeps its default.
  RconConfig rcon;
  // Tells a missing token from an empty one: `token = ""` passes here and is left to
  // `broken_rule`.
  bool has_token = false;
  for (auto [k, v] : in_file_order(*table)) {
    std::string_view key = k->str();
    if (key == "bind_addr") {
      auto addr = read_socket_addr("rcon.bind_addr", *v);
      if (!addr) return std::unexpected(addr.error());
      rcon.bind_addr = *addr;
    } else if (key == "token") {
      auto token = read_string("rcon.token", *v);
      if (!token) return std::unexpected(token.error());
      rcon.token = std::move(*token);
      has_token = true;
    } else {
      return std::unexpected(ReadFault{fmt::format("unknown field `{}` in `rcon`, expected one of {}", key,
                                                   toml_text::backticked(kRconKeys)),
                                       k->source().begin});
    }
  }
  if (!has_token) {
    return std::unexpected(ReadFault{"missing field `token` in `rcon`", node.source().begin});
  }
  out = std::move(rcon);
  return {};
}

// Assigns the result of a field reader to `field`, or passes its fault on.
template <class T, class U>
Read assign(std::expected<U, ReadFault> got, T& field) {
  // On a fault the field is left untouched. `T` and `U` may differ as long as one can be assigned
  // to the other.
  if (!got) return std::unexpected(got.error());
  field = std::move(*got);
  return {};
}

// Keys must match exactly, case included. The integer type named on a line sets the range that
// field accepts, so it has to suit the field it fills.
Read read_entry(std::string_view key, const toml::node& v, Config& c) {
  if (key == "bind_addr") return assign(read_socket_addr(key, v), c.bind_addr);
  if (key == "world_path") return assign(read_string(key, v), c.world_path);
  if (key == "max_players") return assign(read_unsigned<std::uint32_t>(key, v), c.max_players);
  if (key == "seed") return assign(read_unsigned<std::uint64_t>(key, v), c.seed);
  if (key == "world_options") return read_world_options(v, c.world_options);
  if (key == "operators") return assign(read_strings(key, v), c.operators);
  if (key == "mods_path") return assign(read_string(key, v), c.mods_path);
  if (key == "enabled_mods") return assign(read_strings(key, v), c.enabled_mods);
  if (key == "view_distance") return assign(read_unsigned<std::uint8_t>(key, v), c.view_distance);
  if (key == "vertical_view_distance") {
    return assign(read_unsigned<std::uint8_t>(key, v), c.vertical_view_distance);
  }
  if (key == "rcon") return read_rcon(v, c.rcon);
  // Only the value node is known here, so the position is left unset for `read_document` to
  // replace with that of the key.
  return std::unexpected(ReadFault{
      fmt::format("unknown field `{}`, expected one of {}", key, toml_text::backticked(kTopKeys)), {}});
}

std::expected<Config, ReadFault> read_document(const toml::table& doc) {
  // Starts from the defaults, so a key absent from the file keeps its default value. On a fault
  // this partly filled object is dropped.
  Config c;
  for (auto [k, v] : in_file_order(doc)) {
    auto r = read_entry(k->str(), *v, c);
    if (!r) {
      ReadFault fault = std::move(r.error());
      if (!fault.where) fault.where = k->source().begin;
      return std::unexpected(std::move(fault));
    }
  }
  return c;
}

// Line `n` (1-based) of `text`, cut short when long, for the reader's message.
std::string_view source_line(std::string_view text, std::uint32_t n) {
  constexpr std::size_t kMaxShown = 160;
  for (std::uint32_t i = 1; i < n; ++i) {
    auto nl = text.find('\n');
    // The text has fewer than `n` lines; the message then shows an empty excerpt.
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  text = text.substr(0, text.find('\n'));
  // Files with CRLF line ends would otherwise leave a carriage return in the message.
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.size() > kMaxShown) {
    // The limit is in bytes, so the cut moves back past UTF-8 continuation bytes. If a two-byte
    // character occupies bytes 159 and 160, the cut goes from 160 to 159 and the character is
    // dropped whole rather than split.
    std::size_t cut = kMaxShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  return text;
}

// The reader's message: what is wrong, where, and the line it is on.
std::string describe(std::string_view what, toml::source_position where, std::string_view text) {
  if (!where) return std::string(what);
  auto line = source_line(text, where.line);
  return fmt::format("line {}, column {}: {} | {}", where.line, where.column, what, line);
}

// Returns the first broken rule, or nothing when all hold. The rules on `rcon` apply only when
// that table is present.
std::optional<std::string> broken_rule(const Config& c) {
  if (c.max_players == 0) return "max_players must be at least 1";
  if (!c.rcon) return std::nullopt;
  if (!c.rcon->bind_addr.is_loopback()) {
    return fmt::format(
        "rcon.bind_addr must be a loopback address, not {}. This protocol has no                          "
        "transport encryption; tunnel over SSH for remote access.",
        c.rcon->bind_addr);
  }
  // Comes before the length test, so a token caught here gets this message whatever its length.
  if (ostrel_core::text::is_blank(c.rcon->token)) return "rcon.token must not be empty";
  if (c.rcon->token.size() < kMinTokenBytes) {
    return fmt::format(
        "rcon.token must be at least {} characters; a short                          token on a port with "
        "`stop` and `rebind` on it is worth guessing",
        kMinTokenBytes);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  auto bytes = ostrel_core::modload::files::read_file(path);
  if (!bytes) return std::unexpected(ConfigError::read(path, ostrel_core::make_source(bytes.error())));
  // Wrong encoding counts as a failure to read, not to parse, so it is reported the same way as a
  // file that cannot be opened.
  if (!ostrel_core::proto::is_valid_utf8(*bytes)) {
    return std::unexpected(ConfigError::read(
        path,
        ostrel_core::make_source(ostrel_core::IoError(
            "stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence)))));
  }
  return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path);
}

// `path` serves only to name the source in errors; nothing is read from disk here.
std::expected<Config, ConfigError> Config::parse(std::string_view text, const std::filesystem::path& path) {
  std::expected<Config, ReadFault> read;
  try {
    auto doc = toml::parse(text, path.string());
    // The document dies with this block. That is fine because the `Config` and the `ReadFault`
    // hold copies, not references into it.
    read = read_document(doc);
  } catch (const toml::parse_error& e) {
    // Gives a syntax error the same shape as a reading fault, so both get the line excerpt below.
    read = std::unexpected(ReadFault{std::string(e.description()), e.source().begin});
  }
  if (!read) {
    auto message = describe(read.error().what, read.error().where, text);
    return std::unexpected(
        ConfigError::parse(path, ostrel_core::make_source(ostrel_core::TextError(std::move(message)))));
  }
  // Reached only when each entry had the right type and range, so the rules can rely on the
  // fields.
  if (auto rule = broken_rule(*read)) return std::unexpected(ConfigError::invalid(path, std::move(*rule)));
  return std::move(*read);
}

}  // namespace ostrel_server::config
