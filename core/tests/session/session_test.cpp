/*
 * Plays a client against a login session, with real signatures, and checks the replies, the phase
 * and what the identity registry keeps. A connection goes from Hello to a signed answer to the
 * server's challenge and then to JoinWorld; a message out of that order closes it. Script stands
 * in for the hub: it owns the registry, allowlist and tables that the context points at and passes
 * each message to the session. Key changes are run both through `handle` and as separate begin,
 * check and commit steps. The LoginTables tests need no session: they encode the tables and ask
 * which one, if there is one, could not be sent.
 */
#include "session/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "proto/server_message.hpp"
#include "proto/sky_size.hpp"
#include "session/login_tables.hpp"
#include "session/registry.hpp"
#include "support/ed25519.hpp"

namespace ostrel_core::session {
namespace {

namespace cm = proto::client;
namespace dr = proto::disconnect;
namespace sm = proto::server;
using identity::PlayerUuid;
using identity::keyset::KeySet;
using test::TestKey;

// The T a frame carries, read back as a client reads it.
template <class T>
T decoded(const proto::Frame& frame) {
  // A failed decode is recorded and a default T returned, so the caller goes on to its own
  // comparison. A fatal ASSERT cannot be used in a function that returns a value. The error is
  // read only when the check fails, since the text after `<<` is not evaluated otherwise.
  auto m = proto::decode_server_as<T>(frame);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return m ? std::move(*m) : T{};
}

// One connection's session with its own registry, allowlist and hub view.
class Script {
 public:
  // Sets a server with one of four places taken. The odd values (1000, 77, 0x5EED, the spawn) are
  // there to be recognised when they come back in replies and registry entries.
  Script() {
    // The context points into this same object, so a Script must not be copied or moved: the
    // copy's context would still read the first one's allowlist.
    ctx.allowlist = &allow;
    ctx.fingerprint.fill(0xF7);
    ctx.max_players = 4;
    ctx.online = 1;
    ctx.now = 1000;
    ctx.tick = 77;
    ctx.world_seed = 0x5EED;
    ctx.spawn = {1, 2, 3};
    tables.mods = {{"core", "1.0.0", {}}};
    tables.fonts = {{"mono", "core", std::nullopt}};
    tables.pictures = {{"logo", "core", std::nullopt}, {"icon", "core", std::nullopt}};
    sky.day_length_ticks = 24000;
  }

  // The login tables as the hub holds them: encoded once from `tables`.
  Response send(const proto::ClientMessage& m) {
    // Encoded anew before each message, so a test can change `tables` or `sky` between two sends
    // and the next message sees it. The result goes into a member because the context keeps a
    // pointer to it.
    frames = encode_login_tables(tables, sky, kModSet);
    ctx.login_tables = &frames;
    return session.handle(m, ctx, provider, registry);
  }

  // The version defaults to the current one; the key's public half is sent here, and its private
  // half is needed only for the answer to the challenge.
  Response hello(const TestKey& key, std::string name, std::uint32_t version = proto::kProtocolVersion) {
    return send(cm::Hello{version, key.pk, std::move(name)});
  }

  // Hello, then the answer signed over the challenge, fingerprint and version 90.
  Response login(const TestKey& key, std::string name) {
    auto r = hello(key, std::move(name));
    // An accepted Hello gives two messages, ServerHello and AuthChallenge. Anything else is a
    // refusal and is returned as it is, so a caller can check it and `messages[1]` is not read out
    // of range.
    if (r.messages.size() != 2) return r;
    const auto challenge = decoded<sm::AuthChallenge>(r.messages[1]).nonce;
    // The signature covers the challenge this session just sent, so it has to be made anew for
    // each login. The 90 is written out while `hello` sends `kProtocolVersion`; the two must
    // agree, or the login fails as in the `version 89` case below.
    return send(cm::AuthResponse{{key.sign(identity::challenge_message(challenge, ctx.fingerprint, 90))}});
  }

  // Lives as long as the Script, so a test can fill it before the login and look afterwards at
  // what the session left in it.
  registry::IdentityRegistry registry;
  identity::Allowlist allow;
  static constexpr std::uint64_t kModSet = 0x1122334455667788;
  ContentTables tables;
  sm::SkyTable sky;
  // Must stay in place while `handle` runs, which reaches it through `ctx.login_tables`.
  std::vector<proto::Frame> frames;
  SessionContext ctx;
  identity::SelfSovereign provider;
  Session session;
};

// Lets a test compare which messages came, and in what order, without decoding their bodies.
std::vector<std::string_view> names_of(const Response& r) {
  std::vector<std::string_view> out;
  for (const auto& m : r.messages) out.push_back(m.name());
  return out;
}

// The response is one Disconnect with `reason`, closing the connection.
void expect_closed_with(const Response& r, const proto::DisconnectReason& reason, const Session& s) {
  // A failed ASSERT leaves this helper but not the test that called it; here it keeps
  // `messages[0]` from being read when the response is empty.
  ASSERT_EQ(r.messages.size(), 1u);
  ASSERT_EQ(r.messages[0].name(), "Disconnect");
  EXPECT_EQ(decoded<sm::Disconnect>(r.messages[0]).reason, reason);
  EXPECT_TRUE(r.close);
  EXPECT_EQ(s.phase(), Phase::Closed);
}

// One Disconnect with a refusal text, the connection left open.
void expect_refused_in_place(const Response& r, const std::string& text) {
  // The same Disconnect message is used for a refusal that does not end the connection; `close`
  // tells the two apart. The phase is not checked here, so callers do that themselves.
  ASSERT_EQ(r.messages.size(), 1u);
  ASSERT_EQ(r.messages[0].name(), "Disconnect");
  EXPECT_EQ(decoded<sm::Disconnect>(r.messages[0]).reason, proto::DisconnectReason(dr::Refused{text}));
  EXPECT_FALSE(r.close);
}

// Three reasons to turn a Hello away before a challenge is sent: the version, the player limit and
// the key itself. Each has to close the session for good.
TEST(Login, HelloRefusals) {
  const auto key = TestKey::from_seed(1);
  struct Case {
    const char* name;
    std::uint32_t version;
    std::uint32_t online;
    std::array<std::uint8_t, 32> pk;
    proto::DisconnectReason want;
  };
  // The first byte is 1 and the rest are 0, which encodes the neutral element of the curve: a
  // point that decodes well but is useless as a key because of its small order.
  std::array<std::uint8_t, 32> identity_point{1};
  // `full server` has 4 online of at most 4, so the limit counts as reached at equality. The
  // mismatch names the server's version first and the client's second.
  const Case cases[] = {
      {"version 89", 89, 1, key.pk, dr::VersionMismatch{90, 89}},
      {"full server", 90, 4, key.pk, dr::ServerFull{4}},
      {"small-order key", 90, 1, identity_point, dr::Refused{"malformed public key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.ctx.online = c.online;
    auto r = s.send(cm::Hello{c.version, c.pk, "sam"});
    expect_closed_with(r, c.want, s.session);
    // After the refusal a further message gets no reply, not even another Disconnect.
    EXPECT_EQ(s.send(cm::Chat{"hi"}).messages.size(), 0u);
  }
}

// Walks one new player through the whole login and checks after each step the replies, the phase
// and what the registry holds.
TEST(Login, ValidLoginSendsTheTablesThenJoins) {
  const auto key = TestKey::from_seed(1);
  Script s;
  auto hello = s.hello(key, "sam");
  // The order matters: `login` takes the challenge from index 1.
  ASSERT_EQ(names_of(hello), (std::vector<std::string_view>{"ServerHello", "AuthChallenge"}));
  EXPECT_EQ(decoded<sm::ServerHello>(hello.messages[0]), (sm::ServerHello{90, s.ctx.fingerprint}));
  EXPECT_FALSE(hello.close);
  EXPECT_EQ(s.session.phase(), Phase::AwaitingAuth);

  const auto challenge = decoded<sm::AuthChallenge>(hello.messages[1]).nonce;
  auto auth =
      s.send(cm::AuthResponse{{key.sign(identity::challenge_message(challenge, s.ctx.fingerprint, 90))}});
  // The fixed order of the fifteen login frames. The indices below, and those in the LoginTables
  // tests, count into this list, so a table added or moved here shifts them.
  const std::vector<std::string_view> tables = {
      "ModList",      "MaterialTable", "ToolTable",      "FluidTable",        "SkyTable",
      "ActionTable",  "SoundTable",    "HudScriptTable", "SoundBindingTable", "FontTable",
      "SettingTable", "PictureTable",  "SetTheme",       "CloudDeck",         "ModelTable"};
  ASSERT_EQ(names_of(auth), tables);
  EXPECT_FALSE(auth.close);
  EXPECT_EQ(decoded<sm::ModList>(auth.messages[0]), (sm::ModList{s.tables.mods, 0x1122334455667788}));
  EXPECT_EQ(decoded<sm::SkyTable>(auth.messages[4]), s.sky);
  EXPECT_EQ(decoded<sm::FontTable>(auth.messages[9]).fonts, s.tables.fonts);
  EXPECT_EQ(decoded<sm::PictureTable>(auth.messages[11]).pictures, s.tables.pictures);
  // With no theme set, SetTheme is still sent, carrying none, so the number of messages stays at
  // fifteen.
  EXPECT_FALSE(decoded<sm::SetTheme>(auth.messages[12]).theme);

  // The uuid is derived from the root public key, so the test can work out the expected one by
  // itself.
  const PlayerUuid id = identity::uuid_of_root(key.pk);
  EXPECT_EQ(s.session.phase(), Phase::Authenticated);
  EXPECT_EQ(s.session.uuid(), id);
  EXPECT_EQ(s.session.name(), "sam");
  ASSERT_NE(s.registry.find(id), nullptr);
  // 1000 is `ctx.now`: a new identity's first key is dated by the context's clock.
  EXPECT_EQ(s.registry.find(id)->keys().at(key.pk).added_at, 1000u);
  // The new identity must be marked as changed, or the registry would not report it among its
  // changes.
  EXPECT_TRUE(s.registry.dirty().contains(id));
  EXPECT_EQ(s.registry.name_of(id), "sam");

  // The connection task serves content requests itself.
  EXPECT_TRUE(s.send(cm::ContentRequest{}).messages.empty());
  auto join = s.send(cm::JoinWorld{});
  ASSERT_EQ(names_of(join), (std::vector<std::string_view>{"JoinAccepted"}));
  // Spawn, tick and world seed are the context's values set in Script's constructor.
  EXPECT_EQ(decoded<sm::JoinAccepted>(join.messages[0]),
            (sm::JoinAccepted{id.bytes, {1, 2, 3}, 77, false, 0x5EED}));
  EXPECT_EQ(s.session.phase(), Phase::InWorld);
}

// Each case changes one of the three things that must be right: the fingerprint, the version, or
// the key that signs. All three are answered with the same text, so the reply does not tell which
// was wrong.
TEST(Login, AnswersThatDoNotProveTheKeyAreRefused) {
  const auto key = TestKey::from_seed(1);
  struct Case {
    const char* name;
    bool with_fingerprint;
    std::uint32_t version;
    // Points at `key` or `other`, both declared before the cases and alive for the whole test.
    const TestKey* signer;
  };
  const auto other = TestKey::from_seed(2);
  const Case cases[] = {
      {"no fingerprint", false, 90, &key},
      {"version 89", true, 89, &key},
      {"another key", true, 90, &other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    auto hello = s.hello(key, "sam");
    const auto challenge = decoded<sm::AuthChallenge>(hello.messages[1]).nonce;
    // An empty span makes the client sign the challenge without the server's fingerprint.
    const std::span<const std::uint8_t> fp = c.with_fingerprint
                                                 ? std::span<const std::uint8_t>(s.ctx.fingerprint)
                                                 : std::span<const std::uint8_t>();
    auto r =
        s.send(cm::AuthResponse{{c.signer->sign(identity::challenge_message(challenge, fp, c.version))}});
    expect_closed_with(r, dr::Refused{"authentication failed"}, s.session);
    // Nobody may be registered on the strength of a Hello alone; the key must be proven first.
    EXPECT_TRUE(s.registry.identities().empty());
  }
}

// Brings a session to a given phase, then sends a message that does not belong there. The answer
// must name the message and the phase, and the session must end.
TEST(Login, MessagesOutOfPhaseCloseTheConnection) {
  const auto key = TestKey::from_seed(1);
  struct Case {
    const char* name;
    int logins;  // 0: nothing, 1: after Hello, 2: authenticated, 3: in the world
    proto::ClientMessage message;
    std::string text;
  };
  // The last two rows send BlockDelta in different phases and expect the same text, so its
  // retirement is reported ahead of the phase check.
  const Case cases[] = {
      {"auth before hello", 0, cm::AuthResponse{}, "AuthResponse is not valid in phase AwaitingHello"},
      {"second hello", 1, cm::Hello{90, key.pk, "sam"}, "Hello is not valid in phase AwaitingAuth"},
      {"join before auth", 1, cm::JoinWorld{}, "JoinWorld is not valid in phase AwaitingAuth"},
      {"chat before join", 2, cm::Chat{"hi"}, "Chat is not valid in phase Authenticated"},
      {"input before join", 2, cm::PlayerInput{}, "PlayerInput is not valid in phase Authenticated"},
      {"view distance before join", 2, cm::ViewDistance{4, 4},
       "ViewDistance is not valid in phase Authenticated"},
      {"second join", 3, cm::JoinWorld{}, "JoinWorld is not valid in phase InWorld"},
      {"hello in the world", 3, cm::Hello{90, key.pk, "sam"}, "Hello is not valid in phase InWorld"},
      {"block delta", 3, cm::BlockDelta{}, "BlockDelta was retired in Task 09; use StartDig or Place"},
      {"block delta first", 0, cm::BlockDelta{}, "BlockDelta was retired in Task 09; use StartDig or Place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    // For level 1 just the Hello is sent. Levels 2 and 3 share the full login, and level 3 adds
    // the join.
    if (c.logins == 1) s.hello(key, "sam");
    if (c.logins >= 2) {
      // Fifteen messages are the login tables; a refusal would be a single one, and the case would
      // then test the wrong phase.
      ASSERT_EQ(s.login(key, "sam").messages.size(), 15u);
    }
    if (c.logins >= 3) {
      ASSERT_FALSE(s.send(cm::JoinWorld{}).close);
    }
    expect_closed_with(s.send(c.message), dr::ProtocolViolation{c.text}, s.session);
    // A closed session answers nothing.
    auto after = s.send(cm::Chat{"hi"});
    EXPECT_TRUE(after.messages.empty());
    // The closing was already asked for by the previous response, so it is not asked for again.
    EXPECT_FALSE(after.close);
  }
}

// Two more ways to end a session: a message that fails validation, and the client's own goodbye.
// For the first, the expected text comes from the validator, so rewording it there does not break
// this test.
TEST(Login, InvalidMessagesAndDisconnect) {
  Script s;
  expect_closed_with(
      s.send(cm::Hello{90, TestKey::from_seed(1).pk, ""}),
      dr::ProtocolViolation{proto::validate_client_message(cm::Hello{90, {}, ""}).error().message()},
      s.session);

  Script t;
  t.hello(TestKey::from_seed(1), "sam");
  auto bye = t.send(cm::Disconnect{});
  // A client that says goodbye gets no Disconnect in return; the connection is simply closed.
  EXPECT_TRUE(bye.messages.empty());
  EXPECT_TRUE(bye.close);
  EXPECT_EQ(t.session.phase(), Phase::Closed);
}

// A name that is taken does not stop the login: the player gets the name with a number after it
// and is told so once.
TEST(Login, TakenNameGivesANumberedNameAndOneNotice) {
  const auto first = TestKey::from_seed(1), second = TestKey::from_seed(2);
  Script s;
  // Binds the name to another player's uuid directly in the registry, so no second session is
  // needed.
  ASSERT_TRUE(s.registry.bind_name("sam", identity::uuid_of_root(first.pk)));
  ASSERT_EQ(s.login(second, "sam").messages.size(), 15u);
  EXPECT_EQ(s.session.name(), "sam 2");
  auto join = s.send(cm::JoinWorld{});
  // The notice comes with the join, after JoinAccepted; the login before it still has its usual
  // fifteen messages.
  ASSERT_EQ(names_of(join), (std::vector<std::string_view>{"JoinAccepted", "ChatLine"}));
  EXPECT_EQ(decoded<sm::ChatLine>(join.messages[1]),
            (sm::ChatLine{std::nullopt,
                          "`sam` is already somebody else's name on this server; you are `sam 2` here"}));
}

// A refused login stores nothing: the identity is registered only once its name is bound.
TEST(Login, NewIdentityWithNoFreeNameIsRefusedAndNotKept) {
  const auto key = TestKey::from_seed(1);
  Script s;
  // 30 letters plus ` 2` to ` 9` make names of 32 characters. With the plain name and these eight
  // all bound, the login must give up instead of going on to ` 10`.
  const std::string asked(30, 'n');
  PlayerUuid holder;
  ASSERT_TRUE(s.registry.bind_name(asked, holder));
  for (int i = 2; i <= 9; ++i) {
    // Changing the first byte gives each numbered name a holder of its own.
    holder.bytes[0] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(s.registry.bind_name(asked + " " + std::to_string(i), holder));
  }
  // Binding the names above may already have marked them as changed, so the state is copied here
  // and compared after the login rather than expected to be empty.
  const auto names_before = s.registry.dirty_names();
  // The refusal names what the player asked for, not the last numbered form that was tried.
  expect_closed_with(s.login(key, asked), dr::NameTaken{asked}, s.session);
  // Checked by uuid, by change mark and by key, since a half-undone registration could remain in
  // one of these and not in the others.
  EXPECT_FALSE(s.registry.contains(identity::uuid_of_root(key.pk)));
  EXPECT_FALSE(s.registry.dirty().contains(identity::uuid_of_root(key.pk)));
  EXPECT_FALSE(s.registry.identity_of(key.key()));
  EXPECT_EQ(s.registry.dirty_names(), names_before);
}

// The list holds uuids, not keys or names. Script leaves it unenforced, so the other tests log in
// although theirs is empty.
TEST(Login, AllowlistIsCheckedAtAuthentication) {
  const auto key = TestKey::from_seed(1);
  Script refused;
  refused.allow.enforced = true;
  expect_closed_with(refused.login(key, "sam"), dr::NotAllowed{}, refused.session);
  EXPECT_TRUE(refused.registry.identities().empty());
  // A refused player leaves nothing to save, names included.
  EXPECT_FALSE(refused.registry.has_changes());

  Script admitted;
  admitted.allow.enforced = true;
  admitted.allow.permitted.insert(identity::uuid_of_root(key.pk));
  EXPECT_EQ(admitted.login(key, "sam").messages.size(), 15u);
}

// An unknown key normally starts a new identity with a uuid derived from it. For this root key
// that uuid already belongs to the rebound set, so the login must be refused and not treated as a
// newcomer.
TEST(Login, RootKeyRotatedAwayCannotLogIn) {
  const auto root = TestKey::from_seed(1), rebound = TestKey::from_seed(2);
  Script s;
  auto set = KeySet::create(root.key(), std::nullopt, 1);
  set.admin_rebind(rebound.key(), 2);
  // Puts the identity in place before the login, as one the registry already knew.
  s.registry.insert_clean(set);
  expect_closed_with(s.login(root, "sam"), dr::Refused{"authentication failed"}, s.session);

  Script t;
  t.registry.insert_clean(set);
  ASSERT_EQ(t.login(rebound, "sam").messages.size(), 15u);
  // The new key opens the old identity: a rebind changes the keys and leaves the uuid alone.
  EXPECT_EQ(t.session.uuid(), set.uuid());
}

// The place seen free at Hello is not reserved. The server fills up between login and join, and
// the join is then refused.
TEST(Login, PlayerLimitHoldsAgainAtJoin) {
  Script s;
  ASSERT_EQ(s.login(TestKey::from_seed(1), "sam").messages.size(), 15u);
  s.ctx.online = s.ctx.max_players;
  expect_closed_with(s.send(cm::JoinWorld{}), dr::ServerFull{4}, s.session);
}

// In the world a message gets no reply; it is turned into an action for the caller. One session
// handles all the cases in a row, so none of them may change its phase.
TEST(InWorld, MessagesBecomeActions) {
  Script s;
  ASSERT_EQ(s.login(TestKey::from_seed(1), "sam").messages.size(), 15u);
  ASSERT_FALSE(s.send(cm::JoinWorld{}).close);
  struct Case {
    proto::ClientMessage message;
    Action want;
  };
  const proto::SubNodePos target{};
  // Starting and cancelling a dig become the same action, with and without a target. ViewDistance
  // is accepted but yields no action, and the rest pass through unchanged.
  const Case cases[] = {
      {cm::Chat{"hello"}, cm::Chat{"hello"}},
      {cm::StartDig{target}, action::Dig{target}},
      {cm::CancelDig{}, action::Dig{std::nullopt}},
      {cm::Punch{12}, cm::Punch{12}},
      {cm::SelectSlot{3}, cm::SelectSlot{3}},
      {cm::Action{"jump", true}, cm::Action{"jump", true}},
      {cm::PlayerInput{5, {1, 0, 0}, 0.5f, 0.25f, 1}, cm::PlayerInput{5, {1, 0, 0}, 0.5f, 0.25f, 1}},
      {cm::ViewDistance{4, 4}, action::None{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(proto::client_message_name(c.message));
    auto r = s.send(c.message);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_FALSE(r.close);
    EXPECT_EQ(r.action, c.want);
  }
  EXPECT_EQ(s.session.phase(), Phase::InWorld);
}

// Sends four faulty key requests and then a correct one in the same session. A refusal here must
// neither close the connection nor change the key set.
TEST(InWorld, KeyChangesAreRefusedInPlace) {
  const auto root = TestKey::from_seed(1), added = TestKey::from_seed(2), later = TestKey::from_seed(3);
  Script s;
  ASSERT_EQ(s.login(root, "sam").messages.size(), 15u);
  ASSERT_FALSE(s.send(cm::JoinWorld{}).close);
  const PlayerUuid id = s.session.uuid();
  // What gets signed names the identity, the new key and its commitment, so a signature cannot be
  // reused for another player or key.
  const auto add_msg = identity::keyset::add_key_message(id, added.key(), std::nullopt);

  // `later` signs but the request names `root` as the signer, so the signature does not match.
  expect_refused_in_place(s.send(cm::AddKey{added.pk, std::nullopt, {later.sign(add_msg)}, root.pk}),
                          "key addition refused: signature verification failed");
  // The reverse: a genuine signature by `root`, but the named signer `later` is not a key of this
  // identity.
  expect_refused_in_place(
      s.send(cm::AddKey{added.pk, std::nullopt, {root.sign(add_msg)}, later.pk}),
      "key addition refused: the request is not signed by an authorised key for this identity");
  expect_refused_in_place(s.send(cm::AddKey{{1}, std::nullopt, {root.sign(add_msg)}, root.pk}),
                          "malformed key or signature");
  // The root key was registered at login without a commitment to a successor, so it can add keys
  // but not be rotated.
  expect_refused_in_place(
      s.send(cm::RotateKey{added.pk,
                           std::nullopt,
                           {root.sign(identity::keyset::rotate_key_message(id, added.key(), std::nullopt))}}),
      "rotation refused: this key has no pre-committed successor and therefore cannot be rotated. Add a new key "
      "signed by an existing one, or ask an admin for a rebind.");
  EXPECT_EQ(s.session.phase(), Phase::InWorld);
  EXPECT_FALSE(s.registry.identity_of(added.key()));
  // Still in the world after four refusals, and chat still becomes an action.
  EXPECT_EQ(s.send(cm::Chat{"still here"}).action, Action(cm::Chat{"still here"}));

  // The first request again, now signed by the key it names: success is an empty response with the
  // connection left open.
  auto ok = s.send(cm::AddKey{added.pk, std::nullopt, {root.sign(add_msg)}, root.pk});
  EXPECT_TRUE(ok.messages.empty());
  EXPECT_FALSE(ok.close);
  EXPECT_EQ(s.registry.identity_of(added.key()), id);
}

// A key change in steps, as the connection task runs it: begun and committed under the lock,
// checked between them. The answer, as handle() gives it; with the commit's verdict.
struct Stepped {
  Response response;
  // False as well when a step refused the change, so a test reads it together with `response`.
  bool committed = false;
};
// `meanwhile` runs after the check and before the commit, the gap in which the real server does
// not hold the lock. A test uses it to play another connection.
Stepped in_steps(Script& s, const proto::ClientMessage& m, const std::function<void()>& meanwhile = {}) {
  // Gives either a refusal or a key set for the next step to work on.
  auto begun = s.session.begin_key_change(m, s.registry);
  if (auto* r = std::get_if<Response>(&begun)) return {std::move(*r), false};
  // Gets the key set and the context but not the registry, which is why it can run without the
  // lock.
  auto checked = s.session.check_key_change(m, std::get<KeySet>(std::move(begun)), s.ctx);
  if (auto* r = std::get_if<Response>(&checked)) return {std::move(*r), false};
  if (meanwhile) meanwhile();
  // Nothing is in the registry until this call, which returns whether the change was put in place.
  return {Response{}, s.registry.commit(std::get<registry::KeyChange>(checked))};
}

// The steps give handle()'s answers, texts included, and the change itself.
TEST(InWorld, KeyChangesInStepsAnswerAsInOne) {
  const auto root = TestKey::from_seed(1), added = TestKey::from_seed(2), later = TestKey::from_seed(3);
  Script s;
  // This session has not said Hello, so the first step already refuses the request, by its phase,
  // and closes the session.
  const auto early = in_steps(s, cm::AddKey{added.pk, std::nullopt, {}, root.pk});
  expect_closed_with(early.response, dr::ProtocolViolation{"AddKey is not valid in phase AwaitingHello"},
                     s.session);
  // A second Script, because the first one's session is closed now.
  Script w;
  ASSERT_EQ(w.login(root, "sam").messages.size(), 15u);
  ASSERT_FALSE(w.send(cm::JoinWorld{}).close);
  const PlayerUuid id = w.session.uuid();
  const auto add_msg = identity::keyset::add_key_message(id, added.key(), std::nullopt);
  // The four refusals from here on repeat those of the test above with the same texts, so the two
  // paths must be changed together.
  expect_refused_in_place(
      in_steps(w, cm::AddKey{added.pk, std::nullopt, {later.sign(add_msg)}, root.pk}).response,
      "key addition refused: signature verification failed");
  expect_refused_in_place(
      in_steps(w, cm::AddKey{added.pk, std::nullopt, {root.sign(add_msg)}, later.pk}).response,
      "key addition refused: the request is not signed by an authorised key for this identity");
  expect_refused_in_place(in_steps(w, cm::AddKey{{1}, std::nullopt, {root.sign(add_msg)}, root.pk}).response,
                          "malformed key or signature");
  expect_refused_in_place(
      in_steps(
          w, cm::RotateKey{added.pk,
                           std::nullopt,
                           {root.sign(identity::keyset::rotate_key_message(id, added.key(), std::nullopt))}})
          .response,
      "rotation refused: this key has no pre-committed successor and therefore cannot be rotated. Add a new key "
      "signed by an existing one, or ask an admin for a rebind.");
  EXPECT_FALSE(w.registry.identity_of(added.key()));
  auto ok = in_steps(w, cm::AddKey{added.pk, std::nullopt, {root.sign(add_msg)}, root.pk});
  EXPECT_TRUE(ok.response.messages.empty());
  EXPECT_TRUE(ok.committed);
  EXPECT_EQ(w.registry.identity_of(added.key()), id);
  // The commit also has to mark the new key as changed, under its identity.
  EXPECT_TRUE(w.registry.dirty().at(id).contains(added.key().bytes()));
  EXPECT_EQ(w.session.phase(), Phase::InWorld);
}

// The key set changes between the check and the commit (another connection of the player added a
// key): the commit puts nothing in place, and the change begun again goes in over the new set.
TEST(InWorld, AKeyChangeCommitsOnlyOverTheSetItChecked) {
  const auto root = TestKey::from_seed(1), added = TestKey::from_seed(2), other = TestKey::from_seed(3);
  Script s;
  ASSERT_EQ(s.login(root, "sam").messages.size(), 15u);
  ASSERT_FALSE(s.send(cm::JoinWorld{}).close);
  const PlayerUuid id = s.session.uuid();
  // Signed once and used for both attempts. The signature covers the identity and the new key, not
  // the rest of the set, so it stays good after the set has changed.
  const cm::AddKey add{added.pk,
                       std::nullopt,
                       {root.sign(identity::keyset::add_key_message(id, added.key(), std::nullopt))},
                       root.pk};
  const auto other_msg = identity::keyset::add_key_message(id, other.key(), std::nullopt);
  // The other key goes straight into the registry between check and commit. A failed ASSERT would
  // leave just this lambda, not the test.
  auto raced = in_steps(s, add, [&] {
    ASSERT_TRUE(s.registry.add_key(id, root.key(), other.key(), std::nullopt, root.sign(other_msg), 1000));
  });
  EXPECT_FALSE(raced.committed);
  // The added key is absent and the other one still there: a commit of the outdated set would have
  // wiped out `other`.
  EXPECT_FALSE(s.registry.identity_of(added.key()));
  EXPECT_EQ(s.registry.identity_of(other.key()), id);
  // Beginning again reads the set with `other` in it, so the commit matches.
  auto again = in_steps(s, add);
  EXPECT_TRUE(again.committed);
  EXPECT_EQ(s.registry.identity_of(added.key()), id);
  EXPECT_EQ(s.registry.identity_of(other.key()), id);
  // `root`, `other` and `added`: neither change was lost.
  EXPECT_EQ(s.registry.find(id)->keys().size(), 3u);
}

// A RotateKey request names no signer, so it is judged by the key the session logged in with.
// After that key has been rotated away, the same session cannot rotate again.
TEST(InWorld, SecondRotationInOneSessionUsesTheRevokedKey) {
  const auto root = TestKey::from_seed(1), mid = TestKey::from_seed(2), next = TestKey::from_seed(3),
             last = TestKey::from_seed(4);
  Script s;
  // The identity's root added `mid` with a commitment to `next`; the player logs in with `mid`.
  auto set = KeySet::create(root.key(), std::nullopt, 1);
  // A commitment fixes the successor in advance; the rotation below goes to `next`, the key
  // committed to here.
  const auto c = identity::commitment_of(next.pk);
  ASSERT_TRUE(set.add_key(root.key(), mid.key(), c,
                          root.sign(identity::keyset::add_key_message(set.uuid(), mid.key(), c)), 2));
  s.registry.insert_clean(set);
  // Logs in with `mid` and not with the root, so `mid` is the key that the session's rotations are
  // judged by.
  ASSERT_EQ(s.login(mid, "sam").messages.size(), 15u);
  ASSERT_FALSE(s.send(cm::JoinWorld{}).close);

  // Commits `next` to `last`, so the second rotation aims at the right successor and fails for its
  // signer alone.
  const auto c2 = identity::commitment_of(last.pk);
  auto rotated = s.send(cm::RotateKey{
      next.pk, c2, {mid.sign(identity::keyset::rotate_key_message(set.uuid(), next.key(), c2))}});
  EXPECT_TRUE(rotated.messages.empty());
  EXPECT_EQ(s.registry.identity_of(next.key()), set.uuid());
  // The rotated key no longer leads to the identity, while its successor does.
  EXPECT_FALSE(s.registry.identity_of(mid.key()));

  expect_refused_in_place(
      s.send(cm::RotateKey{
          last.pk,
          std::nullopt,
          {mid.sign(identity::keyset::rotate_key_message(set.uuid(), last.key(), std::nullopt))}}),
      "rotation refused: the signing key has been revoked");
  // Even with its own key revoked, the session stays in the world.
  EXPECT_EQ(s.session.phase(), Phase::InWorld);
}

}  // namespace
}  // namespace ostrel_core::session

namespace ostrel_core::session {
namespace {

// n sounds of `mod`, each with a file hash: 51 + 2 * mod bytes encoded bytes apiece.
std::vector<proto::SoundDef> sounds_of(const std::string& mod, int n) {
  // The number is padded to six digits, so all entries of one mod have the same size: for a
  // two-letter mod 51 + 2 * 2 = 55 bytes, which the sums below rely on.
  std::vector<proto::SoundDef> out;
  for (int i = 0; i < n; ++i)
    out.push_back({fmt::format("{}:s{:06}", mod, i), mod, proto::Hash{}, 1.0f, 0.0f});
  return out;
}

// 4000 sounds of `aa` and 16000 of `bb` make 20000 * 55 + 4 = 1100004 bytes. `bb` comes second in
// the table but gives 16000 * 55 = 880000 of them, so it is the one named.
TEST(LoginTables, TheFirstTableOverTheLimitIsNamedWithTheModGivingMost) {
  ContentTables t;
  t.sounds = sounds_of("aa", 4000);
  const auto b = sounds_of("bb", 16000);
  t.sounds.insert(t.sounds.end(), b.begin(), b.end());
  sm::SkyTable sky;
  auto frames = encode_login_tables(t, sky, 7);
  ASSERT_EQ(frames.size(), 15u);
  // Index 6 is the SoundTable; four bytes come ahead of the entries.
  EXPECT_EQ(frames[6].size(), 1 + 3 + 20000 * 55u);
  auto over = unsendable_login_table(frames, t, sky);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(
      over->message(),
      "the `sounds` table is 1100004 bytes, over the 1048576-byte message limit: mod `bb` gives 16000 of the "
      "20000 entries (880000 bytes)");

  // Materials come before sounds in the login; a material's mod is its name's namespace.
  for (int i = 0; i < 40000; ++i) t.materials.push_back({.id = 0, .name = fmt::format("mm:block_{:05}", i)});
  // The frames are a snapshot of the tables, so they are encoded again after each change.
  frames = encode_login_tables(t, sky, 7);
  over = unsendable_login_table(frames, t, sky);
  ASSERT_TRUE(over.has_value());
  // The sounds are still over the limit too; the table that comes earlier in the login is the one
  // reported.
  EXPECT_EQ(over->table, "materials");
  // The 32 characters end one digit before the total is complete: `4000` is the start of 40000.
  EXPECT_EQ(over->contributor.substr(0, 32), "mod `mm` gives 40000 of the 4000");

  // Under the limit, nothing; the frames are the messages each login receives.
  t.materials.clear();
  // Keeps the first 18000 sounds: 18000 * 55 + 4 = 990004 bytes, under the limit of 1048576.
  t.sounds.resize(18000);
  frames = encode_login_tables(t, sky, 7);
  EXPECT_FALSE(unsendable_login_table(frames, t, sky).has_value());
  EXPECT_EQ(proto::decode_server_as<sm::SoundTable>(frames[6])->sounds, t.sounds);
  EXPECT_EQ(proto::decode_server_as<sm::ModList>(frames[0])->set_hash, 7u);
}

// Every table a login receives, made over the limit by one mod's entry with the longest text it
// could give: the table is named, with the mod, and the tables before it fit.
TEST(LoginTables, EachTableOverTheLimitIsNamed) {
  // Longer than the message limit by itself, so a single text field is enough to push a table
  // over.
  const std::string big(1'100'000, 'x');
  struct Case {
    const char* table;
    // Takes the sky separately because it is not part of ContentTables but is encoded with them.
    std::function<void(ContentTables&, sm::SkyTable&)> fill;
    const char* contributor;  // its start
  };
  // Sky and theme belong to no list of entries, so their contributor is worded differently. The
  // sky gets one keyframe more than fits, which makes the 13797 in its text.
  const Case cases[] = {
      {"mods",
       [&](ContentTables& t, sm::SkyTable&) {
         t.mods.push_back({"big", big});
       },
       "mod `big` gives 1 of"},
      {"materials", [&](ContentTables& t, sm::SkyTable&) { t.materials.push_back({.name = "big:" + big}); },
       "mod `big` gives 1 of"},
      {"tools",
       [&](ContentTables& t, sm::SkyTable&) {
         t.tools.push_back({"big:hand", big, "block"});
       },
       "mod `big` gives 1 of"},
      {"fluids", [&](ContentTables& t, sm::SkyTable&) { t.fluids.push_back({.name = "big:" + big}); },
       "mod `big` gives 1 of"},
      {"sky", [&](ContentTables&, sm::SkyTable& sky) { sky.frames.resize(proto::max_sky_keyframes() + 1); },
       "the overworld's sky of 13797 keyframes"},
      {"actions",
       [&](ContentTables& t, sm::SkyTable&) {
         t.actions.push_back({"big:a", big, "big", "k"});
       },
       "mod `big` gives 1 of"},
      {"sounds",
       [&](ContentTables& t, sm::SkyTable&) { t.sounds.push_back({.id = "big:" + big, .mod_id = "big"}); },
       "mod `big` gives 1 of"},
      {"hud_scripts",
       [&](ContentTables& t, sm::SkyTable&) {
         // An entry holds just a mod id and a hash, so many are used instead of one long text:
         // 40000 ids of 64 characters come to 2560000 bytes before the hashes.
         t.hud_scripts.assign(40'000, {.mod_id = std::string(64, 'h'), .file = proto::Hash{}});
       },
       "mod `hhhh"},
      {"sound_bindings",
       [&](ContentTables& t, sm::SkyTable&) {
         t.sound_bindings.push_back({big, "big:s", "big"});
       },
       "mod `big` gives 1 of"},
      {"fonts",
       [&](ContentTables& t, sm::SkyTable&) { t.fonts.push_back({.id = "big:" + big, .mod_id = "big"}); },
       "mod `big` gives 1 of"},
      {"settings",
       [&](ContentTables& t, sm::SkyTable&) {
         t.settings.push_back({.mod_id = "big", .id = "s", .options = {big}});
       },
       "mod `big` gives 1 of"},
      {"pictures",
       [&](ContentTables& t, sm::SkyTable&) { t.pictures.push_back({.id = "big:" + big, .mod_id = "big"}); },
       "mod `big` gives 1 of"},
      {"theme",
       [&](ContentTables& t, sm::SkyTable&) { t.theme = proto::ThemeDef{.mod_id = "big", .font = big}; },
       "the theme of mod `big`"},
      {"models",
       [&](ContentTables& t, sm::SkyTable&) { t.models.push_back({.id = "big:" + big, .mod_id = "big"}); },
       "mod `big` gives 1 of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // New tables for each case, so that the filled one alone is over the limit.
    ContentTables t;
    sm::SkyTable sky;
    c.fill(t, sky);
    const auto frames = encode_login_tables(t, sky, 7);
    const auto over = unsendable_login_table(frames, t, sky);
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->table, c.table);
    EXPECT_GT(over->bytes, proto::kMaxMessageBytes);
    // The contributor is compared by its start, because what follows depends on the encoded size.
    EXPECT_TRUE(over->contributor.starts_with(c.contributor)) << over->contributor;
  }
}

// Every table a login receives with one entry whose text a client's decoder refuses (bytes that
// are not UTF-8), the rest readable: the table is named with the decoder's refusal and the mod of
// that entry, and the tables before it are read; an oversized table is named first.
TEST(LoginTables, ATableNoClientCanReadIsNamed) {
  // The byte 0xFF occurs nowhere in valid UTF-8.
  const std::string bad = "b\xff";
  struct Case {
    const char* table;
    std::function<void(ContentTables&)> fill;
  };
  const Case cases[] = {
      {"materials",
       [&](ContentTables& t) {
         // The readable entry comes first, so naming the mod of the table's first entry would give
         // `ok` and fail.
         t.materials = {{.name = "ok:a"}, {.name = "bad:" + bad}};
       }},
      {"tools",
       [&](ContentTables& t) {
         t.tools.push_back({"bad:hand", bad, "block"});
       }},
      {"fluids", [&](ContentTables& t) { t.fluids.push_back({.name = "bad:" + bad}); }},
      {"actions",
       [&](ContentTables& t) {
         t.actions.push_back({"bad:a", "", "bad", bad});
       }},
      {"sounds", [&](ContentTables& t) { t.sounds.push_back({.id = "bad:" + bad, .mod_id = "bad"}); }},
      {"sound_bindings",
       [&](ContentTables& t) {
         t.sound_bindings.push_back({"bad:c", "bad:" + bad, "bad"});
       }},
      {"fonts", [&](ContentTables& t) { t.fonts.push_back({.id = "bad:" + bad, .mod_id = "bad"}); }},
      {"settings",
       [&](ContentTables& t) { t.settings.push_back({.mod_id = "bad", .id = "bad:s", .name = bad}); }},
      {"pictures", [&](ContentTables& t) { t.pictures.push_back({.id = "bad:" + bad, .mod_id = "bad"}); }},
      {"models", [&](ContentTables& t) { t.models.push_back({.id = "bad:" + bad, .mod_id = "bad"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    ContentTables t;
    // Gives the login a readable mod list, the first frame, ahead of the faulty table.
    t.mods = {{"bad", "1.0.0"}};
    c.fill(t);
    sm::SkyTable sky;
    const auto frames = encode_login_tables(t, sky, 7);
    const auto found = unsendable_login_table(frames, t, sky);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->table, c.table);
    // The part in brackets is the decoder's own reason, so a change of its wording shows up here.
    EXPECT_EQ(found->message(),
              fmt::format("a client cannot read the `{}` table (a text is not valid UTF-8): "
                          "mod `bad` gives an entry a client cannot decode",
                          c.table));
  }
  // Too large is told first, whatever comes before it.
  ContentTables t;
  // Unreadable materials come before the sounds in the login, yet the sounds are reported: sizes
  // are checked over all the tables before readability is.
  t.materials.push_back({.name = "bad:" + bad});
  t.sounds = sounds_of("bb", 20000);
  sm::SkyTable sky;
  const auto frames = encode_login_tables(t, sky, 7);
  const auto found = unsendable_login_table(frames, t, sky);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->table, "sounds");
  // Empty marks a finding about size; a table that cannot be read has its reason here.
  EXPECT_TRUE(found->unreadable.empty());
}

}  // namespace
}  // namespace ostrel_core::session
