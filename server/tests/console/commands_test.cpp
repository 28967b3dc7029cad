// The console commands run in-process against a hub: every reply's exact text and what each
// command changes.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "console/commands.hpp"
#include "console/rcon.hpp"
#include "hub/player_slot.hpp"
#include "support/console.hpp"
#include "support/ed25519.hpp"
#include "support/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"

namespace ostrel_server::rcon {
namespace {

using test::ConsoleWorld;
using transport::endpoint::PlayerSlot;
using Answer = std::expected<Reply, CommandError>;

// Each test builds its own Console, so renames, allowlist edits and counters never carry over from
// one test to another. Lines go through `run` into `execute` against the world's context. `ok`,
// `err` and `kind` sit on top of it and fail the test when the outcome is of the wrong sort, while
// tests look into `world.hub` directly for what a command changed.
struct Console {
  asio::io_context io;
  ConsoleWorld world;

  explicit Console(ConsoleWorld w = ConsoleWorld()) : world(std::move(w)) {}
  // Gives the raw result, for replies whose `close` flag matters: `quit`, `exit` and `stop` end
  // the session, which `ok` would report as a failure.
  Answer run(const std::string& line) { return test::run_sync(io, execute(line, *world.ctx)); }
  // The text of a reply that must succeed and keep the session open.
  std::string ok(const std::string& line) {
    auto got = run(line);
    // ADD_FAILURE lets the test go on, so this must return before `got->` is used: an expected
    // that holds an error has no reply to read.
    if (!got) {
      ADD_FAILURE() << line << " failed: " << got.error().message();
      return {};
    }
    EXPECT_FALSE(got->close) << line;
    return got->text;
  }
  std::string err(const std::string& line) {
    auto got = run(line);
    if (got) {
      ADD_FAILURE() << line << " answered " << got->text;
      return {};
    }
    return got.error().message();
  }
  // The kind of a refusal; Unknown when the line was carried out (which fails the test).
  CommandErrorKind kind(const std::string& line) {
    // This carries the line out again, even when a test has just passed it to `err`. Pairing the
    // two works because a refused line changes nothing.
    auto got = run(line);
    if (got) {
      ADD_FAILURE() << line << " answered " << got->text;
      return CommandErrorKind::Unknown;
    }
    return got.error().kind();
  }
};

std::string hex_of(std::uint8_t fill) { return test::player(fill).to_hex(); }

TEST(ConsoleCommands, HelpQuitAndUnknownWords) {
  Console c;
  EXPECT_EQ(c.ok("help"), kHelp);
  // The comparison above holds for any help text, as both sides come from `kHelp`; the fixed
  // length is what notices an edit that makes it longer or shorter.
  EXPECT_EQ(kHelp.size(), 159u);
  for (const char* word : {"quit", "exit"}) {
    // Compares the whole answer, so the `true` that closes the session is checked with the text.
    EXPECT_EQ(c.run(word), (Answer(Reply{"bye", true})));
  }
  // Command words are case-sensitive.
  EXPECT_EQ(c.err("QUIT"), "unknown command `QUIT`; try `help`");
  // Only the first word is echoed; what follows `auth` must not come back in the reply.
  EXPECT_EQ(c.err("auth correct-horse-battery"), "unknown command `auth`; try `help`");
  // The bytes EF BF BD are U+FFFD in UTF-8, a printable character, so it comes back as it is and
  // not as an escape.
  EXPECT_EQ(c.err("st\xef\xbf\xbdtus now"), "unknown command `st\xef\xbf\xbdtus`; try `help`");
}

// What the operator typed comes back escaped as log lines show it: a reply never moves the
// operator's cursor, recolours the terminal or turns its text around.
TEST(ConsoleCommands, TypedTextIsShownEscaped) {
  struct Case {
    const char* name;
    std::string line;
    std::string reply;  // the text, or the error text
    bool ok;
  };
  // ESC `[2J` clears a terminal and ESC `[31m` turns its text red. Only the ESC byte needs
  // escaping: the rest is printable and shows up unchanged in the expected replies.
  const std::string esc = "\x1b[2J\x1b[31m";
  const std::string rlo = "\xe2\x80\xae";  // U+202E
  const std::string csi = "\xc2\x9b";      // U+009B
  // The order matters, since all cases share one Console: `rename_into_a_held_name` gives carol
  // the name `bob` plus DEL, which is distinct from plain `bob`, and `rename_held` is refused only
  // because carol then holds it.
  const Case cases[] = {
      {"unknown_command_ansi", "st" + esc + "atus",
       "unknown command `st\\u{1b}[2J\\u{1b}[31matus`; try `help`", false},
      {"unknown_command_c1_and_bell", "x" + csi + "\a", "unknown command `x\\u{9b}\\u{7}`; try `help`",
       false},
      {"unknown_command_bidi", rlo + "pots", "unknown command `\\u{202e}pots`; try `help`", false},
      {"kick_unknown_name", "kick bo" + esc, "no player named `bo\\u{1b}[2J\\u{1b}[31m`", false},
      {"rename_unknown_name", "rename a" + rlo + " b", "no player named `a\\u{202e}`", false},
      {"rename_into_a_held_name", "rename carol bob\x7f", "ok: carol is now bob\\u{7f}", true},
      {"rename_held", "rename alice bob\x7f", "`bob\\u{7f}` is already held by someone else", false},
      {"allowlist_action", "allowlist of" + csi + "f",
       "unknown allowlist action `of\\u{9b}f`; try list, on, off, add, or remove", false},
  };
  Console c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.ok ? c.ok(k.line) : c.err(k.line), k.reply);
  }
}

TEST(ConsoleCommands, StatusListsOnlinePlayersInIdOrder) {
  Console c;
  auto& control = *c.world.hub->control();
  control.set_ticks(1234);
  control.set_dropped(5);
  control.note_tick(std::chrono::microseconds(4321));
  EXPECT_EQ(c.ok("status"), "tick 1234 | players 0/16 | dropped 5 | slowest tick 4321us");

  // Bob is claimed before alice, so a listing in claim order would not pass by luck if alice's id
  // is the smaller.
  auto bob = PlayerSlot::claim(c.world.hub, c.world.uuid("bob"), "bob");
  auto alice = PlayerSlot::claim(c.world.hub, c.world.uuid("alice"), "alice");
  auto a = c.world.uuid("alice"), b = c.world.uuid("bob");
  std::vector<std::pair<ostrel_core::identity::PlayerUuid, std::string>> order{{a, "alice"}, {b, "bob"}};
  // Pairs compare by id first, so this gives the id order the reply must have without the test
  // knowing which of the two ids is smaller.
  std::sort(order.begin(), order.end());
  const std::string want = "tick 1234 | players 2/16 | dropped 5 | slowest tick 4321us\n  " +
                           order[0].second + " (" + order[0].first.to_hex().substr(0, 12) + ")\n  " +
                           order[1].second + " (" + order[1].first.to_hex().substr(0, 12) + ")";
  EXPECT_EQ(c.ok("status"), want);
  // Words after `status` are ignored, not refused.
  EXPECT_EQ(c.ok("status x y"), want);
}

// A name given earlier through `rename` is stored as typed; a reply that lists it later shows it
// escaped, so what it holds never reaches the operator's terminal as control bytes.
TEST(ConsoleCommands, StatusShowsDisplayNamesEscaped) {
  Console c;
  // The last `e` is a literal of its own because a hex escape takes every hex digit that follows:
  // `\xaee` would be read as one value too large for a char.
  const std::string typed = std::string("ev\x1b[2J\xc2\x9b\xe2\x80\xae") + "e";
  EXPECT_EQ(c.ok("rename carol " + typed), "ok: carol is now ev\\u{1b}[2J\\u{9b}\\u{202e}e");
  // The slot is claimed with the raw name, so the escaping seen below has to happen when the
  // status reply is built.
  auto carol = PlayerSlot::claim(c.world.hub, c.world.uuid("carol"), typed);
  EXPECT_EQ(c.ok("status"),
            "tick 0 | players 1/16 | dropped 0 | slowest tick 0us\n  ev\\u{1b}[2J\\u{9b}\\u{202e}e (" +
                c.world.uuid("carol").to_hex().substr(0, 12) + ")");
}

TEST(ConsoleCommands, SaveAndStopSetTheirFlags) {
  Console c;
  int woken = 0;
  // Counts the calls, so that the test can tell one wake-up from several.
  c.world.ctx->on_stop = [&] { ++woken; };
  ostrel_core::test::LogCapture logs;
  auto& control = *c.world.hub->control();
  EXPECT_EQ(c.ok("save"), "ok: save requested");
  EXPECT_EQ(c.ok("save"), "ok: save requested");
  // Taking the request also clears it, which is why the second take finds nothing although `save`
  // was sent twice.
  EXPECT_TRUE(control.take_save_request());
  EXPECT_FALSE(control.take_save_request());  // two requests, one save
  EXPECT_FALSE(control.stop_requested());
  // Goes through `run` because `stop` closes the session as well as answering.
  EXPECT_EQ(c.run("stop"), (Answer(Reply{"ok: stopping", true})));
  EXPECT_TRUE(control.stop_requested());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(logs.containing("INFO ostrel_server::rcon: stop requested over RCON").size(), 1u);
}

TEST(ConsoleCommands, ModsInListOrder) {
  Console none;
  EXPECT_EQ(none.ok("mods"), "no mods loaded");
  // `zeta` comes before `alpha` on purpose: sorted output would fail here.
  Console two(ConsoleWorld({}, {{"zeta", "1.0.0", {}}, {"alpha", "0.2.1-beta", {}}}));
  EXPECT_EQ(two.ok("mods"), "zeta 1.0.0\nalpha 0.2.1-beta");
  // A mod disabled while the server runs is marked as such.
  std::set<std::string, std::less<>> disabled;
  // The callback holds the set by reference and is asked again for each `mods` command, so the
  // inserts below show up without touching the context. With the set still empty, no mod is
  // marked.
  two.world.ctx->disabled = [&](std::string_view id) { return disabled.contains(id); };
  EXPECT_EQ(two.ok("mods"), "zeta 1.0.0\nalpha 0.2.1-beta");
  disabled.insert("zeta");
  EXPECT_EQ(two.ok("mods"), "zeta 1.0.0 (disabled)\nalpha 0.2.1-beta");
  disabled.insert("alpha");
  EXPECT_EQ(two.ok("mods"), "zeta 1.0.0 (disabled)\nalpha 0.2.1-beta (disabled)");
}

TEST(ConsoleCommands, KickRefusals) {
  Console c;
  EXPECT_EQ(c.err("kick"), "usage: kick <name> [reason]");
  // Names are matched with their case: `alice` is registered, `Alice` is not. The name is looked
  // up before anything about connections, so an unknown name is reported even with nobody online.
  EXPECT_EQ(c.err("kick Alice"), "no player named `Alice`");
  EXPECT_EQ(c.err("kick dave"), "no player named `dave`");
  // Nobody online at all.
  EXPECT_EQ(c.err("kick alice"), "nobody is connected to kick");
  // Someone else online, alice registered but offline: nothing to disconnect, and it says so.
  auto kicks = c.world.hub->subscribe_kicks();
  auto bob = PlayerSlot::claim(c.world.hub, c.world.uuid("bob"), "bob");
  // With a subscriber present the answer is about alice herself, no longer that nobody is
  // connected.
  EXPECT_EQ(c.err("kick alice"), "`alice` is not online");
  EXPECT_EQ(c.kind("kick"), CommandErrorKind::Usage);
  EXPECT_EQ(c.kind("kick dave"), CommandErrorKind::NoPlayer);
  EXPECT_EQ(c.kind("kick alice"), CommandErrorKind::NotOnline);
  // The call inside `decltype` is never evaluated, so the channel is read just once. Finding it
  // empty shows that none of the refused kicks was sent.
  EXPECT_EQ(kicks.try_recv().kind, decltype(kicks.try_recv())::Kind::Empty);
}

TEST(ConsoleCommands, KickSendsTheReasonToTheConnections) {
  struct Case {
    const char* line;
    const char* reason;
  };
  // Without a reason a default is sent. Runs of spaces between words shrink to one, so `too
  // rude` arrives as `too rude`.
  const Case cases[] = {
      {"kick bob", "kicked by an operator"},
      {"kick bob   too    rude", "too rude"},
      {"kick bob spam", "spam"},
  };
  Console c;
  ostrel_core::test::LogCapture logs;
  // Must come before the first kick: with no subscriber a kick is refused, even for a player who
  // holds a slot.
  auto kicks = c.world.hub->subscribe_kicks();
  auto bob = PlayerSlot::claim(c.world.hub, c.world.uuid("bob"), "bob");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(c.ok(k.line), "ok: kicked bob");
    auto got = kicks.try_recv();
    // ASSERT, not EXPECT, since the next lines dereference the value. One receive per case keeps
    // each kick matched to its own line.
    ASSERT_EQ(got.kind, decltype(got)::Kind::Value);
    EXPECT_EQ((*got.value)->player, c.world.uuid("bob"));
    EXPECT_EQ((*got.value)->reason, k.reason);
  }
  EXPECT_EQ(logs.containing("kicked over RCON player=\"bob\" reason=\"too rude\"").size(), 1u);
}

TEST(ConsoleCommands, KickWithNoConnectionTaskListening) {
  Console c;
  auto bob = PlayerSlot::claim(c.world.hub, c.world.uuid("bob"), "bob");
  // Bob holds a slot, yet no one subscribed to kicks, so there is nobody to carry the kick out and
  // the command must not claim success.
  EXPECT_EQ(c.err("kick bob"), "nobody is connected to kick");
}

TEST(ConsoleCommands, Rename) {
  Console c;
  ostrel_core::test::LogCapture logs;
  EXPECT_EQ(c.err("rename alice"), "usage: rename <name> <new-name>");
  // A new name is a single word: extra words are a usage error here, whereas `kick` joins them
  // into its reason.
  EXPECT_EQ(c.err("rename alice b c"), "usage: rename <name> <new-name>");
  EXPECT_EQ(c.err("rename dave eve"), "no player named `dave`");
  EXPECT_EQ(c.err("rename alice bob"), "`bob` is already held by someone else");
  EXPECT_EQ(c.kind("rename alice"), CommandErrorKind::Usage);
  EXPECT_EQ(c.kind("rename dave eve"), CommandErrorKind::NoPlayer);
  EXPECT_EQ(c.kind("rename alice bob"), CommandErrorKind::NameHeld);
  EXPECT_EQ(c.kind("QUIT"), CommandErrorKind::Unknown);
  // Renaming a player to the name they already have is allowed, as the holder is not someone else.
  EXPECT_EQ(c.ok("rename alice alice"), "ok: alice is now alice");
  EXPECT_EQ(c.ok("rename alice ann"), "ok: alice is now ann");
  EXPECT_EQ(logs.containing("renamed over RCON from=\"alice\" to=\"ann\"").size(), 1u);
  auto registry = c.world.hub->identities().try_lock();
  ASSERT_TRUE(registry);
  // The id stays the same and only its name changes; the old name must also leave the name table.
  EXPECT_EQ((*registry)->name_of(c.world.uuid("alice")), "ann");
  EXPECT_FALSE((*registry)->names().contains("alice"));
  EXPECT_TRUE((*registry)->has_changes());
}

TEST(ConsoleCommands, RebindRefusesBadInput) {
  Console c;
  const std::string alice = c.world.uuid("alice").to_hex();
  // PlayerUuid serves only to turn the key's bytes into hex here; the value is a public key, not a
  // player's id.
  const std::string key =
      ostrel_core::identity::PlayerUuid{ostrel_core::test::TestKey::from_seed(9).pk}.to_hex();
  // y = 2 is no point of the curve.
  const std::string off_curve = "02" + std::string(62, '0');
  using enum CommandErrorKind;
  struct Case {
    std::string line;
    std::string error;
    CommandErrorKind kind;
  };
  // The malformed values cover each way to miss 64 hex digits: 63 digits, 64 characters ending in
  // `g`, and 65 digits. `off_curve` has the right shape and fails only as a key. The last case has
  // a well-formed id and a good key, but no such identity is registered.
  const Case cases[] = {
      {"rebind " + alice, "usage: rebind <uuid-hex> <new-root-pubkey-hex>", Usage},
      {"rebind " + alice + " " + key + " x", "usage: rebind <uuid-hex> <new-root-pubkey-hex>", Usage},
      {"rebind " + alice.substr(1) + " " + key, "that is not a valid 64-character UUID", BadValue},
      {"rebind " + alice + " " + key.substr(0, 63) + "g", "that is not a valid 64-character public key",
       BadValue},
      {"rebind " + alice + " " + key + "0", "that is not a valid 64-character public key", BadValue},
      {"rebind " + alice + " " + off_curve, "that is not a usable Ed25519 public key", BadValue},
      {"rebind " + alice + " " + std::string(64, '0'), "that is not a usable Ed25519 public key", BadValue},
      {"rebind " + hex_of(7) + " " + key, "unknown identity", Refused},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(c.err(k.line), k.error);
    EXPECT_EQ(c.kind(k.line), k.kind);
  }
  auto registry = c.world.hub->identities().try_lock();
  ASSERT_TRUE(registry);
  // Not one of the refused lines may leave the registry marked as changed.
  EXPECT_FALSE((*registry)->has_changes());
}

TEST(ConsoleCommands, RebindReplacesTheRootKey) {
  Console c;
  ostrel_core::test::LogCapture logs;
  const auto alice = c.world.uuid("alice");
  const auto fresh = ostrel_core::test::TestKey::from_seed(9);
  std::string typed = ostrel_core::identity::PlayerUuid{fresh.pk}.to_hex();
  // Upper-case hex must be accepted, and the reply and the log line repeat it as typed. The cast
  // to unsigned char is needed because `toupper` is undefined for negative values other than EOF.
  for (auto& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));  // as typed
  EXPECT_EQ(c.ok("rebind " + alice.to_hex() + " " + typed),
            "ok: " + alice.short_form() + " rebound to " + typed);
  EXPECT_EQ(
      logs.containing(
              "WARN ostrel_server::rcon: ADMIN REBIND: an identity's root key was replaced over RCON uuid=" +
              alice.to_hex() + " new_root_key=\"" + typed + "\"")
          .size(),
      1u);
  auto registry = c.world.hub->identities().try_lock();
  ASSERT_TRUE(registry);
  // The new key leads to the same id as before, while the key it replaced no longer leads to any
  // identity.
  EXPECT_EQ((*registry)->identity_of(fresh.key()), alice);
  EXPECT_EQ((*registry)->identity_of(ostrel_core::test::TestKey::from_seed(1).key()), std::nullopt);
}

TEST(ConsoleCommands, AllowlistListsAndChanges) {
  Console c;
  ostrel_core::test::LogCapture logs;
  // `a` is added first but `b` is listed first, as 0B sorts before A1: the list is in id order,
  // not in order of adding.
  const std::string a = hex_of(0xA1), b = hex_of(0x0B);
  EXPECT_EQ(c.ok("allowlist"), "allowlist: open (everyone may join)");
  EXPECT_EQ(c.ok("allowlist list"), "allowlist: open (everyone may join)");
  EXPECT_EQ(c.ok("allowlist on"), "ok: allowlist on");
  // Enforcing an empty list shuts everyone out, and the reply says so.
  EXPECT_EQ(c.ok("allowlist"), "allowlist: enforced, 0 permitted (nobody may join)");
  EXPECT_EQ(c.ok("allowlist add " + a), "ok: add " + a.substr(0, 12));
  EXPECT_EQ(c.ok("allowlist add " + b), "ok: add " + b.substr(0, 12));
  EXPECT_EQ(c.ok("allowlist add " + b), "ok: add " + b.substr(0, 12));  // already there
  EXPECT_EQ(c.ok("allowlist list"), "allowlist: enforced, 2 permitted\n  " + b + "\n  " + a);
  EXPECT_EQ(c.ok("allowlist off"), "ok: allowlist off");
  EXPECT_EQ(c.ok("allowlist"), "allowlist: open (everyone may join)");
  // Switching off kept both entries: after this and the removal of `b`, one is still permitted
  // without `a` being added again.
  EXPECT_EQ(c.ok("allowlist on"), "ok: allowlist on");
  EXPECT_EQ(c.ok("allowlist remove " + b), "ok: remove " + b.substr(0, 12));
  EXPECT_EQ(c.ok("allowlist remove " + b), "ok: remove " + b.substr(0, 12));  // already gone
  EXPECT_EQ(c.ok("allowlist"), "allowlist: enforced, 1 permitted\n  " + a);
  {
    // The block limits how long the read lock on the allowlist is held.
    auto list = c.world.hub->allowlist().read();
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)->enforced);
    EXPECT_EQ((*list)->permitted.size(), 1u);
  }
  // Two, for the two `on` commands; `off` does not log `enforced=true`.
  EXPECT_EQ(logs.containing("allowlist enforcement changed over RCON enforced=true").size(), 2u);
  // Removing an id that is already gone is logged like the first removal, hence two lines.
  EXPECT_EQ(logs.containing("allowlist changed over RCON uuid=" + b + " action=\"remove\"").size(), 2u);
}

TEST(ConsoleCommands, AllowlistRefusals) {
  Console c;
  EXPECT_EQ(c.err("allowlist add"), "usage: allowlist add <uuid-hex>");
  EXPECT_EQ(c.err("allowlist remove"), "usage: allowlist remove <uuid-hex>");
  // Valid hex, but 4 digits where 64 are needed.
  EXPECT_EQ(c.err("allowlist add 12ab"), "that is not a valid 64-character UUID");
  EXPECT_EQ(c.err("allowlist ON"), "unknown allowlist action `ON`; try list, on, off, add, or remove");
  EXPECT_EQ(c.err("allowlist clear"), "unknown allowlist action `clear`; try list, on, off, add, or remove");
}

}  // namespace
}  // namespace ostrel_server::rcon
