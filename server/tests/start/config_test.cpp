/*
 * Checks how TOML text becomes a `Config` and how each failure is reported. Text goes through
 * `must_parse` or `must_fail`, which unwrap the result of `Config::parse`, while the `ConfigFile`
 * fixture writes real files for `Config::load`. Failures fall into three kinds: `Read` when the
 * file cannot be had as text, `Parse` when the reader rejects it, and `Invalid` when a well-formed
 * value breaks a rule. The last tests exercise `SocketAddr` and `is_utf8` directly.
 */
#include "start/config.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel_server::config {
namespace {

using ::testing::HasSubstr;

// No test creates this file: `Config::parse` is handed the text itself, and the path appears in
// the expected error messages.
constexpr const char* kPath = "conf/server.toml";

// A refusal is recorded as a test failure with the full report, then a default `Config` is
// returned so that the caller can carry on. Its optional members may be empty, so callers assert
// `rcon` before they dereference it.
Config must_parse(std::string_view text) {
  auto got = Config::parse(text, kPath);
  EXPECT_TRUE(got.has_value()) << (got ? "" : ostrel_core::report(got.error()));
  return got.value_or(Config{});
}

// If the text is accepted after all, the failure is recorded and a placeholder error is returned,
// since calling `error()` on a successful result is not allowed.
ConfigError must_fail(std::string_view text) {
  auto got = Config::parse(text, kPath);
  EXPECT_FALSE(got.has_value()) << "accepted:\n" << text;
  if (got) return ConfigError::invalid(kPath, "(accepted)");
  return got.error();
}

// Gives an empty string when there is no source, so a substring check fails with a readable
// message instead of following a null pointer.
std::string source_text(const ConfigError& e) { return e.source() ? e.source()->message() : std::string(); }

TEST(ConfigLoad, EmptyFileGivesEveryDefault) {
  auto c = must_parse("");
  EXPECT_EQ(c.bind_addr.to_string(), "0.0.0.0:47811");
  EXPECT_EQ(c.world_path, std::filesystem::path("world"));
  EXPECT_EQ(c.max_players, 16u);
  EXPECT_EQ(c.seed, std::nullopt);
  EXPECT_TRUE(c.world_options.empty());
  EXPECT_TRUE(c.operators.empty());
  EXPECT_EQ(c.mods_path, std::nullopt);
  // Unset is distinct from an empty list, which `ReadsEveryKey` expects to come back as present.
  EXPECT_EQ(c.enabled_mods, std::nullopt);
  EXPECT_EQ(c.view_distance, 8);
  EXPECT_EQ(c.vertical_view_distance, 12);
  EXPECT_EQ(c.rcon, std::nullopt);
}

// Several values sit at the end of their range: 4294967295 is 2^32 - 1, 9223372036854775807 is
// 2^63 - 1 (the largest signed 64-bit integer), and 255 and 0 bound the view distances. The
// top-level keys must stay above `[world_options]`, because TOML assigns every key after a table
// header to that table.
TEST(ConfigLoad, ReadsEveryKey) {
  auto c = must_parse(R"(
bind_addr = "[::]:4433"
world_path = "/srv/worlds/main"
max_players = 4294967295
seed = 9223372036854775807
operators = ["aa", "bb"]
mods_path = "mods"
enabled_mods = []
view_distance = 255
vertical_view_distance = 0

[world_options]
"z:last" = "on"
"a:first" = "flat"

[rcon]
token = "0123456789abcdef"
)");
  EXPECT_EQ(c.bind_addr.to_string(), "[::]:4433");
  EXPECT_EQ(c.world_path, std::filesystem::path("/srv/worlds/main"));
  EXPECT_EQ(c.max_players, 4294967295u);
  EXPECT_EQ(c.seed, 9223372036854775807u);
  EXPECT_EQ(c.operators, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(c.mods_path, std::filesystem::path("mods"));
  EXPECT_EQ(c.enabled_mods, std::vector<std::string>{});  // present and empty: selects no mod
  EXPECT_EQ(c.view_distance, 255);
  EXPECT_EQ(c.vertical_view_distance, 0);
  ASSERT_EQ(c.world_options.size(), 2u);
  EXPECT_EQ(c.world_options.begin()->first, "a:first");  // ascending ids
  EXPECT_EQ(c.world_options.at("z:last"), "on");
  ASSERT_TRUE(c.rcon.has_value());
  EXPECT_EQ(c.rcon->bind_addr.to_string(), "127.0.0.1:47812");  // the default when only the token is given
  EXPECT_EQ(c.rcon->token, "0123456789abcdef");
}

TEST(ConfigLoad, AcceptedConsoleTables) {
  struct Case {
    const char* name;
    const char* text;
    const char* bind;
  };
  // Any 127.x.x.x address is accepted, not just 127.0.0.1. The token's length is counted in bytes
  // with its surrounding blanks: 1 + 13 + 2 = 16 just reaches the minimum.
  const Case cases[] = {
      {"loopback_127_5_5_5", "[rcon]\nbind_addr = \"127.5.5.5:47812\"\ntoken = \"0123456789abcdef\"",
       "127.5.5.5:47812"},
      {"ipv6_loopback", "[rcon]\nbind_addr = \"[::1]:47812\"\ntoken = \"0123456789abcdef\"", "[::1]:47812"},
      {"token_16_bytes_with_blanks", "rcon = { token = \" 0123456789abc  \" }", "127.0.0.1:47812"},
      {"token_multibyte", "rcon = { token = \"ééééééééé\" }", "127.0.0.1:47812"},  // 18 bytes, 9 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = must_parse(c.text);
    ASSERT_TRUE(config.rcon.has_value());
    EXPECT_EQ(config.rcon->bind_addr.to_string(), c.bind);
  }
}

TEST(ConfigLoad, BrokenRulesGiveExactTexts) {
  // The run of 26 spaces is part of the message. The texts are compared whole, so a change to the
  // spacing in the message must be repeated here.
  const std::string loopback_0 =
      "invalid config in `conf/server.toml`: rcon.bind_addr must be a loopback address, not 0.0.0.0:47812. "
      "This protocol has no" +
      std::string(26, ' ') + "transport encryption; tunnel over SSH for remote access.";
  // An IPv4-mapped IPv6 address is not taken as loopback, even when the IPv4 address inside it is
  // one.
  const std::string loopback_mapped =
      "invalid config in `conf/server.toml`: rcon.bind_addr must be a loopback address, not "
      "[::ffff:127.0.0.1]:47812. This protocol has no" +
      std::string(26, ' ') + "transport encryption; tunnel over SSH for remote access.";
  const std::string short_token =
      "invalid config in `conf/server.toml`: rcon.token must be at least 16 characters; "
      "a short" +
      std::string(26, ' ') + "token on a port with `stop` and `rebind` on it is worth guessing";
  const std::string empty_token = "invalid config in `conf/server.toml`: rcon.token must not be empty";
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  };
  // Where several rules are broken, the first one checked is reported: `max_players`, then the
  // loopback rule, then the token. A token of blanks alone counts as empty whatever its length:
  // six U+3000 at 3 bytes each plus a tab make 19 bytes, enough for the length rule, yet the empty
  // message is expected. With 1 + 13 + 1 = 15 bytes, `token_15_with_blank` is one short.
  const Case cases[] = {
      {"max_players_0", "max_players = 0",
       "invalid config in `conf/server.toml`: max_players must be at least 1"},
      {"max_players_first", "max_players = 0\n[rcon]\nbind_addr = \"0.0.0.0:47812\"\ntoken = \"x\"",
       "invalid config in `conf/server.toml`: max_players must be at least 1"},
      {"rcon_any_address", "[rcon]\nbind_addr = \"0.0.0.0:47812\"\ntoken = \"0123456789abcdef\"", loopback_0},
      {"rcon_ipv4_mapped", "[rcon]\nbind_addr = \"[::ffff:127.0.0.1]:47812\"\ntoken = \"0123456789abcdef\"",
       loopback_mapped},
      {"loopback_before_token", "[rcon]\nbind_addr = \"0.0.0.0:47812\"\ntoken = \"\"", loopback_0},
      {"token_empty", "rcon = { token = \"\" }", empty_token},
      {"token_16_spaces", "rcon = { token = \"                \" }", empty_token},
      {"token_unicode_spaces", "rcon = { token = \"\u3000\u3000\u3000\u3000\u3000\u3000\t\" }", empty_token},
      {"token_15_bytes", "rcon = { token = \"0123456789abcde\" }", short_token},
      {"token_15_with_blank", "rcon = { token = \" 0123456789abc \" }", short_token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = must_fail(c.text);
    EXPECT_EQ(e.kind(), ConfigErrorKind::Invalid);
    EXPECT_EQ(e.message(), c.want);
    // A broken rule has no underlying error, whereas reader faults carry the reader's message as
    // their source.
    EXPECT_EQ(e.source(), nullptr);
  }
}

TEST(ConfigLoad, ReaderFaultsNameKeyAndPosition) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> reason_has;  // substrings of the reader's message
  };
  // Lines and columns count from 1. An unknown key is reported where the key starts, a wrong type
  // where the value starts: in `max_players = "16"` the opening quote is column 15. Nested values
  // are named by their path, with array indexes from 0, so the 7 in `["aa", 7]` is `operators[1]`.
  // Faults come in file order, so `zzz` is reported before `aaa`.
  const Case cases[] = {
      {"misspelt_key",
       "view_distance = 4\nmax_player = 3\n",
       {"line 2, column 1", "unknown field `max_player`",
        "expected one of `bind_addr`, `world_path`, `max_players`, `seed`, `world_options`, `operators`, "
        "`mods_path`, `enabled_mods`, `view_distance`, `vertical_view_distance`, `rcon`",
        "| max_player = 3"}},
      {"first_fault_in_file_order", "zzz = 1\naaa = 2\n", {"line 1, column 1", "`zzz`"}},
      {"unknown_rcon_key",
       "[rcon]\ntoken = \"0123456789abcdef\"\n  tokn = \"x\"",
       {"line 3, column 3", "unknown field `tokn` in `rcon`", "`bind_addr`, `token`"}},
      {"wrong_type", "max_players = \"16\"", {"line 1, column 15", "`max_players`", "a string"}},
      {"negative", "max_players = -1", {"`max_players`", "-1"}},
      {"too_large_u8", "view_distance = 256", {"`view_distance`", "0..=255", "256"}},
      {"float_for_integer", "vertical_view_distance = 12.0", {"`vertical_view_distance`", "a float"}},
      {"negative_seed", "seed = -5", {"`seed`", "0..=9223372036854775807"}},
      {"rcon_not_table", "rcon = 3", {"`rcon`", "struct RconConfig"}},
      {"rcon_missing_token", "[rcon]\nbind_addr = \"127.0.0.1:47812\"", {"missing field `token`"}},
      {"option_not_text", "[world_options]\nsize = 4", {"line 2", "`world_options.size`", "a string"}},
      {"operator_not_text", "operators = [\"aa\", 7]", {"`operators[1]`"}},
      {"enabled_mods_not_array", "enabled_mods = \"a\"", {"`enabled_mods`"}},
      {"duplicate_key", "max_players = 1\nmax_players = 2", {"line 2"}},
      {"syntax", "world_path = ", {"line 1"}},
      {"hostname", "bind_addr = \"localhost:47811\"", {"`bind_addr`", "localhost:47811"}},
      {"no_port", "bind_addr = \"127.0.0.1\"", {"`bind_addr`"}},
      {"port_too_large", "bind_addr = \"127.0.0.1:65536\"", {"`bind_addr`"}},
      {"ipv6_without_brackets", "bind_addr = \"::1:47811\"", {"`bind_addr`"}},
      {"rcon_bad_address",
       "rcon = { bind_addr = \"127.0.0.1:\", token = \"0123456789abcdef\" }",
       {"`rcon.bind_addr`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = must_fail(c.text);
    EXPECT_EQ(e.kind(), ConfigErrorKind::Parse);
    // The outer message names just the file; the position and key are in the source.
    EXPECT_EQ(e.message(), "could not parse config file `conf/server.toml`");
    ASSERT_NE(e.source(), nullptr);
    // The chain ends here: one outer message and one reason.
    EXPECT_EQ(e.source()->source(), nullptr);
    for (const auto& part : c.reason_has) EXPECT_THAT(source_text(e), HasSubstr(part));
  }
}

// The counterpart of `option_not_text`: quoted, the same value is accepted and stays a string,
// while a bare 4 is refused rather than converted.
TEST(ConfigLoad, WorldOptionsAsText) {
  auto c = must_parse("[world_options]\nsize = \"4\"");
  EXPECT_EQ(c.world_options.at("size"), "4");
}

// Gives each test a scratch directory that is deleted afterwards. The process id in its name keeps
// test programs running at the same time apart; tests within one process run one after another and
// can reuse the name.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostrel_config_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode keeps the bytes exactly as given, which the invalid UTF-8 case relies on. The
  // stream is a temporary that closes at the end of its statement, so the file is complete before
  // the path is returned.
  std::filesystem::path write(const char* name, std::string_view bytes) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFile, LoadsFromDisk) {
  auto path = write("ok.toml", "max_players = 3\nworld_path = \"w\"\n");
  auto c = Config::load(path);
  ASSERT_TRUE(c.has_value()) << ostrel_core::report(c.error());
  EXPECT_EQ(c->max_players, 3u);
  EXPECT_EQ(c->world_path, std::filesystem::path("w"));
}

TEST_F(ConfigFile, UnreadableFilesAreReadErrors) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string reason;
  };
  // The table itself creates `latin1.toml` while it is being built. In that file 0xe9 opens a
  // three-byte UTF-8 sequence but a quote follows, so the text is invalid. That counts as a read
  // error rather than a parse error, even though the file could be opened.
  const Case cases[] = {
      {"missing", dir_ / "missing.toml", "No such file or directory (os error 2)"},
      {"directory", dir_, "Is a directory (os error 21)"},
      {"not_utf8", write("latin1.toml", "world_path = \"caf\xe9\"\n"), "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Config::load(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ConfigErrorKind::Read);
    // Compares the entire chain, outermost message first, so an added or lost level fails as well.
    EXPECT_EQ(ostrel_core::error_chain(got.error()),
              (std::vector<std::string>{"could not read config file `" + c.path.string() + "`", c.reason}));
  }
}

TEST(SocketAddr, ParsesAndDisplays) {
  struct Case {
    const char* text;
    const char* shown;  // null: refused
    bool loopback;
  };
  // Display is normalised: `0:0:0:0:0:0:0:1` shrinks to `::1` and `DB8` becomes lower case. A port
  // is required, takes digits alone and ends at 65535, so `+80` and 65536 are refused. IPv4 needs
  // all four parts, IPv6 needs brackets, and brackets around IPv4, host names and zone suffixes
  // such as `%eth0` are refused.
  const Case cases[] = {
      {"0.0.0.0:47811", "0.0.0.0:47811", false},
      {"127.0.0.1:0", "127.0.0.1:0", true},
      {"127.255.0.9:65535", "127.255.0.9:65535", true},
      {"10.0.0.1:80", "10.0.0.1:80", false},
      {"[::1]:47812", "[::1]:47812", true},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1", true},
      {"[::]:47811", "[::]:47811", false},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443", false},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1", false},
      {"127.0.0.1", nullptr, false},
      {"127.0.0.1:", nullptr, false},
      {"127.0.0.1:+80", nullptr, false},
      {"127.0.0.1:65536", nullptr, false},
      {"127.0.0.1:080000", nullptr, false},
      {"127.0.0.1 :80", nullptr, false},
      {"127.1:80", nullptr, false},
      {"256.0.0.1:80", nullptr, false},
      {"localhost:80", nullptr, false},
      {"::1:80", nullptr, false},
      {"[::1]", nullptr, false},
      {"[::1]:", nullptr, false},
      {"[127.0.0.1]:80", nullptr, false},
      {"[fe80::1%eth0]:80", nullptr, false},
      {":80", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = SocketAddr::parse(c.text);
    // A refused text has no address to inspect, so the case ends here and its `loopback` value is
    // not used.
    if (!c.shown) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->to_string(), c.shown);
    EXPECT_EQ(got->is_loopback(), c.loopback);
    EXPECT_EQ(SocketAddr::parse(got->to_string()), got);  // the display form reads back
  }
}

TEST(Utf8, RefusesMalformedSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The cases sit on the edges of the encoding. `f4 8f bf bf` is U+10FFFF, the last code point,
  // and `f4 90 80 80` would be U+110000, one past it. `c0 af` spells the slash 0x2f in two bytes
  // where one suffices, `ed a0 80` is the surrogate U+D800, and `e2 82` lacks its third byte.
  const Case cases[] = {
      {"ascii", "plain", true},
      {"two_three_four", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"max_code_point", "\xf4\x8f\xbf\xbf", true},
      {"lone_continuation", "\x80", false},
      {"truncated", "\xe2\x82", false},
      {"overlong_slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past_max", "\xf4\x90\x80\x80", false},
      {"latin1", "caf\xe9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace ostrel_server::config
