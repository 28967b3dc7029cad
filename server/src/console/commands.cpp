/*
 * Carries out one console line for a session: execute() cuts it into words, picks a command by the
 * first and hands it the rest as views into that line. Failures come back as CommandError values,
 * which the session loop prints as an error before reading on; a Reply with its close flag set
 * ends the session once it is written. Commands that need the identity registry are coroutines
 * awaiting its lock, while the others are plain functions. Arguments are checked before shared
 * state is changed, and text an operator typed is escaped before a reply shows it.
 */
#include "console/commands.hpp"

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "console/line.hpp"
#include "console/rcon.hpp"
#include "hub/hub.hpp"
#include "identity/identity.hpp"
#include "sync/await.hpp"

namespace ostrel_server::rcon {

namespace log = ostrel_core::log;
using ostrel_core::identity::PlayerUuid;
using Words = std::span<const std::string_view>;
using Answer = std::expected<Reply, CommandError>;

namespace {

constexpr std::string_view kBadUuid = "that is not a valid 64-character UUID";
constexpr std::string_view kUnavailable = "the allowlist is unavailable";

// The unexpected wrapper converts to Answer, so plain functions and coroutines can both return a
// failure in one expression.
std::unexpected<CommandError> fail(CommandErrorKind kind, std::string text) {
  return std::unexpected(CommandError(kind, std::move(text)));
}

// Text from the command line, or a display name, as a reply shows it: what a terminal would act
// on is escaped.
std::string shown(std::string_view typed) { return ostrel_core::text::escaped(typed); }

Answer status(const RconContext& ctx) {
  auto& hub = *ctx.hub;
  const auto& control = *hub.control();
  // This one list gives both the count and the lines below, so the two agree even if somebody
  // joins or leaves meanwhile.
  const auto players = hub.online_players();
  std::string text =
      fmt::format("tick {} | players {}/{} | dropped {} | slowest tick {}us", control.ticks(), players.size(),
                  hub.max_players(), control.dropped(), control.slowest_tick_us());
  // A display name may hold what an operator typed into `rename` earlier: shown escaped too.
  for (const auto& [id, name] : players) text += fmt::format("\n  {} ({})", shown(name), id.short_form());
  return Reply::ok(std::move(text));
}

Answer stop(const RconContext& ctx) {
  OSTREL_INFO(kTarget, "stop requested over RCON");
  ctx.hub->control()->request_stop();
  // The callback is optional, and calling an empty std::function would throw.
  if (ctx.on_stop) ctx.on_stop();
  // The session loop looks at the close flag after writing the text, so the operator still gets
  // this answer.
  return Reply{"ok: stopping", true};
}

// Gives one "id version" line for each mod, in the order of ctx.mods. Trailing white space is cut
// at the end, so a last mod "a" with an empty version shows as "a", not "a ".
Answer mods(const RconContext& ctx) {
  if (ctx.mods.empty()) return Reply::ok("no mods loaded");
  std::string text;
  for (const auto& m : ctx.mods) {
    if (!text.empty()) text += '\n';
    text += fmt::format("{} {}", m.id, m.version);
  }
  while (!text.empty() && ostrel_core::text::is_ascii_space(text.back())) text.pop_back();
  return Reply::ok(std::move(text));
}

// Resolves the name to a UUID in the registry first, then works on the hub with the UUID alone. An
// unknown name and a known but offline player give different errors.
asio::awaitable<Answer> kick(const RconContext& ctx, Words args) {
  if (args.empty()) co_return fail(CommandErrorKind::Usage, "usage: kick <name> [reason]");
  const std::string name(args[0]);
  // The words are joined again with single spaces, so "kick bob too   loud" gives the reason "too
  // loud".
  const std::string reason = args.size() == 1 ? std::string("kicked by an operator")
                                              : fmt::format("{}", fmt::join(args.subspan(1), " "));
  std::optional<PlayerUuid> player;
  {
    // The block ends the lock before the hub is asked anything, so other users of the registry do
    // not wait on the kick.
    auto registry = co_await sync::lock(ctx.hub->identities());
    if (auto it = registry->names().find(name); it != registry->names().end()) player = it->second;
  }
  if (!player) co_return fail(CommandErrorKind::NoPlayer, fmt::format("no player named `{}`", shown(name)));
  auto& hub = *ctx.hub;
  // A kick for a player with no connection would disconnect nobody; say so instead of "ok".
  if (!hub.is_online(*player)) {
    if (hub.online_players().empty())
      co_return fail(CommandErrorKind::NotOnline, "nobody is connected to kick");
    co_return fail(CommandErrorKind::NotOnline, fmt::format("`{}` is not online", shown(name)));
  }
  // The player may have left since the is_online() check, so the result of the kick decides the
  // answer.
  if (!hub.kick(*player, reason)) co_return fail(CommandErrorKind::NotOnline, "nobody is connected to kick");
  OSTREL_INFO(kTarget, "kicked over RCON", log::text("player", name), log::text("reason", reason));
  co_return Reply::ok(fmt::format("ok: kicked {}", shown(name)));
}

// Holds the registry lock from the first lookup to bind_name(), so nobody else taking that lock
// can claim the new name between the check and the change.
asio::awaitable<Answer> rename(const RconContext& ctx, Words args) {
  if (args.size() != 2) co_return fail(CommandErrorKind::Usage, "usage: rename <name> <new-name>");
  const std::string from(args[0]);
  const std::string to(args[1]);
  auto registry = co_await sync::lock(ctx.hub->identities());
  const auto& names = registry->names();
  const auto holder = names.find(from);
  if (holder == names.end())
    co_return fail(CommandErrorKind::NoPlayer, fmt::format("no player named `{}`", shown(from)));
  // Copied out of the map because bind_name() may change it, after which the iterator could no
  // longer be relied on.
  const PlayerUuid player = holder->second;
  // A name already held by the same player is no conflict: "rename bob bob" passes on to
  // bind_name().
  if (auto taken = names.find(to); taken != names.end() && taken->second != player) {
    co_return fail(CommandErrorKind::NameHeld,
                   fmt::format("`{}` is already held by someone else", shown(to)));
  }
  if (auto bound = registry->bind_name(to, player); !bound)
    co_return fail(CommandErrorKind::Refused, shown(bound.error().message()));
  OSTREL_INFO(kTarget, "renamed over RCON", log::text("from", from), log::text("to", to));
  co_return Reply::ok(fmt::format("ok: {} is now {}", shown(from), shown(to)));
}

std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, and casting -1 to unsigned would yield
  // 18446744073709551615, so such times become 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Both arguments are parsed before the lock is taken, so a malformed UUID or key is answered
// without waiting for the registry or touching it.
asio::awaitable<Answer> rebind(const RconContext& ctx, Words args) {
  if (args.size() != 2)
    co_return fail(CommandErrorKind::Usage, "usage: rebind <uuid-hex> <new-root-pubkey-hex>");
  const auto player = PlayerUuid::from_hex(args[0]);
  if (!player) co_return fail(CommandErrorKind::BadValue, std::string(kBadUuid));
  const auto bytes = ostrel_core::text::bytes_from_hex(args[1]);
  if (!bytes) co_return fail(CommandErrorKind::BadValue, "that is not a valid 64-character public key");
  const auto key = ostrel_core::identity::public_key_from_bytes(*bytes);
  if (!key) co_return fail(CommandErrorKind::BadValue, "that is not a usable Ed25519 public key");
  {
    auto registry = co_await sync::lock(ctx.hub->identities());
    if (auto done = registry->admin_rebind(*player, *key, unix_seconds()); !done) {
      co_return fail(CommandErrorKind::Refused, done.error().message());
    }
  }
  OSTREL_WARN(kTarget, "ADMIN REBIND: an identity's root key was replaced over RCON",
              log::value("uuid", player->to_hex()), log::text("new_root_key", args[1]));
  co_return Reply::ok(fmt::format("ok: {} rebound to {}", player->short_form(), args[1]));
}

Answer allowlist_list(const RconContext& ctx) {
  // The guard lives until the function returns, so the count and the entries listed come from the
  // same state.
  auto list = ctx.hub->allowlist().read();
  if (!list) return fail(CommandErrorKind::Unavailable, std::string(kUnavailable));
  // Entries may exist while the list is open; they are left out here because they decide nothing
  // until enforcement is on.
  if (!(*list)->enforced) return Reply::ok("allowlist: open (everyone may join)");
  std::string text = fmt::format("allowlist: enforced, {} permitted", (*list)->permitted.size());
  if ((*list)->permitted.empty()) text += " (nobody may join)";
  for (const auto& id : (*list)->permitted) text += fmt::format("\n  {}", id.to_hex());
  return Reply::ok(std::move(text));
}

// Turning enforcement on or off leaves the permitted entries alone, and adding an entry does not
// turn enforcement on. Each write guard sits in its own block, so it is gone before the change is
// logged.
Answer allowlist(const RconContext& ctx, Words args) {
  const std::string_view action = args.empty() ? "list" : args[0];
  if (action == "list") return allowlist_list(ctx);
  if (action == "on" || action == "off") {
    const bool enforced = action == "on";
    {
      auto list = ctx.hub->allowlist().write();
      if (!list) return fail(CommandErrorKind::Unavailable, std::string(kUnavailable));
      (*list)->enforced = enforced;
    }
    OSTREL_INFO(kTarget, "allowlist enforcement changed over RCON", log::value("enforced", enforced));
    return Reply::ok(fmt::format("ok: allowlist {}", action));
  }
  if (action == "add" || action == "remove") {
    // Words after the UUID are ignored. The action is one of two known literals here, so it needs
    // no escaping.
    if (args.size() < 2)
      return fail(CommandErrorKind::Usage, fmt::format("usage: allowlist {} <uuid-hex>", action));
    const auto player = PlayerUuid::from_hex(args[1]);
    if (!player) return fail(CommandErrorKind::BadValue, std::string(kBadUuid));
    {
      auto list = ctx.hub->allowlist().write();
      if (!list) return fail(CommandErrorKind::Unavailable, std::string(kUnavailable));
      // Neither branch looks at whether the entry was there before, so repeating an add or a
      // remove still answers ok.
      if (action == "add") {
        (*list)->permitted.insert(*player);
      } else {
        (*list)->revoke(*player);
      }
    }
    OSTREL_INFO(kTarget, "allowlist changed over RCON", log::value("uuid", player->to_hex()),
                log::text("action", action));
    return Reply::ok(fmt::format("ok: {} {}", action, player->short_form()));
  }
  return fail(CommandErrorKind::Unknown,
              fmt::format("unknown allowlist action `{}`; try list, on, off, add, or remove", shown(action)));
}

}  // namespace

// The line and the context must outlive the awaited result, since the words are views into the
// line and the commands keep references to the context. Command names match exactly, case
// included.
asio::awaitable<std::expected<Reply, CommandError>> execute(std::string_view line, const RconContext& ctx) {
  const auto words = split_words(line);
  // The session loop skips blank lines itself; this check keeps words[0] valid for any other
  // caller.
  if (words.empty()) co_return fail(CommandErrorKind::Unknown, "unknown command ``; try `help`");
  const std::string_view command = words[0];
  // With a single word this is an empty span, which is what the commands test for.
  const Words args = Words(words).subspan(1);
  if (command == "help") co_return Reply::ok(std::string(kHelp));
  if (command == "status") co_return status(ctx);
  if (command == "save") {
    ctx.hub->control()->request_save();
    // Nothing is awaited here, so the answer confirms the request and not a finished save.
    co_return Reply::ok("ok: save requested");
  }
  if (command == "stop") co_return stop(ctx);
  if (command == "mods") co_return mods(ctx);
  // Awaiting in place keeps this frame, and the vector that args points into, alive until the
  // command is done.
  if (command == "kick") co_return co_await kick(ctx, args);
  if (command == "rename") co_return co_await rename(ctx, args);
  if (command == "rebind") co_return co_await rebind(ctx, args);
  if (command == "allowlist") co_return allowlist(ctx, args);
  if (command == "quit" || command == "exit") co_return Reply{"bye", true};
  co_return fail(CommandErrorKind::Unknown, fmt::format("unknown command `{}`; try `help`", shown(command)));
}

}  // namespace ostrel_server::rcon
