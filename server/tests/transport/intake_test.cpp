// One connection's intake without a connection, on a manual clock: what goes at once, what is
// held and for how long, what is refused and what the connection is to tell about it, and when
// the reader pauses. Each case is a script of offers, put-backs and passes at given times.
#include "transport/intake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "proto/client.hpp"
#include "proto/server.hpp"
#include "proto/server_message.hpp"

namespace ostrel_server::transport::intake {
namespace {

namespace cm = ostrel_core::proto::client;
using ostrel_core::clock::Instant;
using ostrel_core::proto::ClientMessage;
using namespace std::chrono_literals;

// Script times are offsets from this instant: at(50) is 10.05 s on the manual clock.
const Instant kT0{10s};
// Stands for no time. It lies below the offsets the scripts use, which start at 0, and 0 itself is
// a real time.
constexpr int kNone = -1;

enum class Op : std::uint8_t {
  Offer,     // `times` offers of `message`, each answered `verdict`
  PutBack,   // `times` put-backs of `message`, each answered `verdict`
  Pass,      // one pass: `passed` offered in order, each put back when `share_full`, else taken
  ChatShut,  // the hub's chat meter has no room until `until_ms`
  Look,      // wake_at, reader_paused and held_bytes as they stand
};

// One step serves all ops, so run() reads the fields of the step's op and ignores the rest. at_ms
// is the exception: it sets the clock whatever the op is.
struct Step {
  int at_ms = 0;  // from kT0
  Op op = Op::Look;
  ClientMessage message{};
  int times = 1;
  // Demanded of each of the `times` repeats, not just of the last. A run of offers whose verdict
  // changes partway must be split into two steps.
  Verdict verdict = Verdict::Go;
  // Refused: the line of each refusal, how many told the player of dropped uses, the answers
  // queued for the client, in order.
  std::string line{};
  int uses_told = 0;
  std::vector<std::string> answers{};
  std::vector<std::string> passed{};
  bool share_full = false;
  int until_ms = kNone;
  // Look: kNone for none.
  int wake_ms = kNone;
  int paused_ms = kNone;
  // False is a claim too: a Look then demands that held_bytes is above zero.
  bool nothing_held = false;
};

// A case's script, built one step at a time.
struct Script {
  std::vector<Step> steps;

  // The builders return a reference so that calls chain on the temporary Script() in cases(). Case
  // copies the script before that temporary ends; the reference must not be kept longer.
  Script& step(Step s) {
    steps.push_back(std::move(s));
    return *this;
  }
  Script& offer(int at_ms, ClientMessage m, int times, Verdict v) {
    return put(Op::Offer, at_ms, std::move(m), times, v);
  }
  Script& put_back(int at_ms, ClientMessage m, int times, Verdict v) {
    return put(Op::PutBack, at_ms, std::move(m), times, v);
  }
  // The last offers or put-backs were refused with `line`, `told` of them telling of dropped
  // uses, with `answers`.
  Script& refused(std::string line, int told = 0, std::vector<std::string> answers = {}) {
    // Amends the step added last, so it must come right after an offer or put_back. After a pass
    // or look it would fill fields that run() does not read there, and the refusal would go
    // unchecked. On an empty script there is no last step to amend.
    Step& s = steps.back();
    s.line = std::move(line);
    s.uses_told = told;
    s.answers = std::move(answers);
    return *this;
  }
  // An empty `passed` claims that nothing may go yet, as at 49 ms in the first case. With
  // share_full the list holds what was tried, not what left the intake.
  Script& pass(int at_ms, std::vector<std::string> passed, bool share_full = false) {
    Step s;
    s.at_ms = at_ms;
    s.op = Op::Pass;
    s.passed = std::move(passed);
    s.share_full = share_full;
    return step(std::move(s));
  }
  // Leaves at_ms at 0, so this step sets the clock to kT0. It belongs at the start of a script:
  // later on it would turn time back.
  Script& chat_shut(int until_ms) {
    Step s;
    s.op = Op::ChatShut;
    s.until_ms = until_ms;
    return step(std::move(s));
  }
  Script& look(int at_ms, int wake_ms, int paused_ms = kNone, bool nothing_held = false) {
    Step s;
    s.at_ms = at_ms;
    s.op = Op::Look;
    s.wake_ms = wake_ms;
    s.paused_ms = paused_ms;
    s.nothing_held = nothing_held;
    return step(std::move(s));
  }
  // Also claims that there is no wake time and no pause, since both are kNone here.
  Script& nothing_held(int at_ms) { return look(at_ms, kNone, kNone, true); }

 private:
  Script& put(Op op, int at_ms, ClientMessage m, int times, Verdict v) {
    Step s;
    s.at_ms = at_ms;
    s.op = op;
    s.message = std::move(m);
    s.times = times;
    s.verdict = v;
    return step(std::move(s));
  }
};

struct Case {
  const char* name;
  Script script;
};

// Gives the value only for the two kinds whose later message replaces a held one, so a pass shows
// which one survived: SelectSlot{4} reads "SelectSlot(4)". ViewDistance shows only its horizontal
// part.
std::string describe(const ClientMessage& m) {
  std::string s(ostrel_core::proto::client_message_name(m));
  if (const auto* v = std::get_if<cm::ViewDistance>(&m)) s += "(" + std::to_string(v->horizontal) + ")";
  if (const auto* v = std::get_if<cm::SelectSlot>(&m)) s += "(" + std::to_string(v->slot) + ")";
  return s;
}

// Unwraps a queued answer down to the refusal's text. An answer of another shape yields a fixed
// phrase instead, so the mismatch shows up in the comparison of answers.
std::string answer_text(const ostrel_core::proto::Frame& f) {
  auto m = ostrel_core::proto::decode_server(f);
  if (!m) return "undecodable";
  const auto* d = std::get_if<ostrel_core::proto::server::Disconnect>(&*m);
  if (d == nullptr) return "not a Disconnect";
  const auto* r = std::get_if<ostrel_core::proto::disconnect::Refused>(&d->reason);
  return r == nullptr ? "not a refusal" : r->text;
}

Instant at(int ms) { return kT0 + std::chrono::milliseconds(ms); }

// The name in these lines must be the one run() hands to refusal_line.
const std::string kUseRate = "player ada sends uses faster than its rate allows; dropping a use";
const std::string kKeyRate =
    "player ada sends key changes faster than its rate allows; dropping a key change";
// What the client is told, as opposed to kKeyRate, which is the same for both kinds of key change.
// Only these texts say which change was refused.
const std::string kAddRefused = "key addition refused: too many key changes at once; send it again later";
const std::string kRotationRefused = "rotation refused: too many key changes at once; send it again later";
constexpr Verdict kGo = Verdict::Go;
constexpr Verdict kHeld = Verdict::Held;
constexpr Verdict kRefused = Verdict::Refused;

// Each case runs on an Intake of its own, so its meters start with their whole burst. Most scripts
// spend that burst first, to reach the held and refused states.
std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back(
      {"a burst goes, the next waits exactly one interval, then goes", Script()
                                                                           .offer(0, cm::Use{}, 20, kGo)
                                                                           .offer(0, cm::Use{}, 2, kHeld)
                                                                           .look(0, 50)
                                                                           .pass(49, {})
                                                                           .pass(50, {"Use"})
                                                                           .look(50, 100)
                                                                           .pass(100, {"Use"})
                                                                           .nothing_held(100)});
  // No pass runs here, so the 20 held uses still fill the buffer at 4999 ms although the meter has
  // long refilled; that is why the late offers are refused. The player is told at 0 and again at
  // 5000, not 1 ms sooner.
  all.push_back({"past its buffer a use is refused at its rate, the player told once a burst",
                 Script()
                     .offer(0, cm::Use{}, 20, kGo)
                     .offer(0, cm::Use{}, 20, kHeld)
                     .offer(0, cm::Use{}, 5, kRefused)
                     .refused(kUseRate, 1)
                     .offer(4999, cm::Use{}, 1, kRefused)
                     .refused(kUseRate)
                     .offer(5000, cm::Use{}, 1, kRefused)
                     .refused(kUseRate, 1)});
  // The 20 offers empty the placement meter, yet the last pass gives out all 20 put-backs at the
  // same instant: they have paid already. The pass before it tries a single Place, because a
  // put-back for a full share ends that pass for the others. No wake time is set, as a share does
  // not free up at a known time.
  all.push_back({"what the share refused waits for the next pass, whatever its meter, then its share's line",
                 Script()
                     .offer(0, cm::Place{}, 20, kGo)
                     .put_back(0, cm::Place{}, 20, kHeld)
                     .put_back(0, cm::Place{}, 1, kRefused)
                     .refused("player ada holds its share of the placement queue; dropping a placement")
                     .look(0, kNone)
                     .pass(0, {"Place"}, true)
                     .pass(0, std::vector<std::string>(20, "Place"))
                     .nothing_held(0)});
  // The pass must keep the order: the use acts on the old slot, the placement on slot 4. Place
  // goes in the same pass as the use, so its own meter had room and only the held selection kept
  // it back.
  all.push_back(
      {"a held use holds the selections after it, and they what they act on; never movement or chat",
       Script()
           .offer(0, cm::Use{}, 20, kGo)
           .offer(0, cm::Use{}, 1, kHeld)
           .offer(0, cm::SelectSlot{3}, 1, kHeld)
           .offer(0, cm::SelectSlot{4}, 1, kHeld)  // coalesced
           .offer(0, cm::PlayerInput{}, 1, kGo)
           .offer(0, cm::Chat{"hi"}, 1, kGo)
           .offer(0, cm::Place{}, 1, kHeld)  // behind the selection
           .pass(50, {"Use", "SelectSlot(4)", "Place"})
           .nothing_held(50)});
  // All 21 offers past the burst of 8 are held, in one place: the pass gives a single message with
  // the last value, 3, and not the 1 that was held first.
  all.push_back({"view distances past their meter keep only the latest",
                 Script()
                     .offer(0, cm::ViewDistance{2, 1}, 8, kGo)
                     .offer(0, cm::ViewDistance{1, 1}, 1, kHeld)
                     .offer(0, cm::ViewDistance{3, 1}, 20, kHeld)
                     .pass(250, {"ViewDistance(3)"})
                     .nothing_held(250)});
  // Additions and rotations share one meter and one buffer, so four held rotations leave no room
  // for an addition. The three refusals at 0 queue one answer; the next comes at 1000 ms and names
  // the rotation refused then. By that time the meter lets one of the four held go.
  all.push_back({"key changes past their buffer are answered once a second, each saying which",
                 Script()
                     .offer(0, cm::AddKey{}, 4, kGo)
                     .offer(0, cm::RotateKey{}, 4, kHeld)
                     .offer(0, cm::AddKey{}, 3, kRefused)
                     .refused(kKeyRate, 0, {kAddRefused})
                     .offer(999, cm::RotateKey{}, 1, kRefused)
                     .refused(kKeyRate)
                     .offer(1000, cm::RotateKey{}, 1, kRefused)
                     .refused(kKeyRate, 0, {kRotationRefused})
                     .pass(1000, {"RotateKey"})});
  // The use offered after the held chat still goes, so waiting chat holds back nothing else. The
  // wake time is the instant the hub's meter reports, and both lines leave together once it is
  // reached.
  all.push_back(
      {"a chat line waits for the hub's meter, not the connection's", Script()
                                                                          .chat_shut(125)
                                                                          .offer(0, cm::Chat{"a"}, 1, kHeld)
                                                                          .offer(0, cm::Chat{"b"}, 1, kHeld)
                                                                          .offer(0, cm::Use{}, 1, kGo)
                                                                          .look(0, 125)
                                                                          .pass(125, {"Chat", "Chat"})
                                                                          .nothing_held(125)});
  // 40 uses fill the meter and the buffer; the next 1024 refused empty the pace's bucket, which
  // has room for one more 16 ms later, and each refused past it costs 16 ms more.
  all.push_back({"refusals past their pace pause the reader until it refills by one",
                 Script()
                     .offer(0, cm::Use{}, 20, kGo)
                     .offer(0, cm::Use{}, 20, kHeld)
                     .offer(0, cm::Use{}, 1024, kRefused)
                     .refused(kUseRate, 1)
                     .look(0, 50, 16)
                     .offer(0, cm::Use{}, 10, kRefused)
                     .refused(kUseRate)
                     .look(0, 50, 176)
                     .look(176, 50, kNone)});
  return all;
}

// Plays one script on a fresh Intake. A failed ASSERT leaves only this function, so the remaining
// cases still run.
void run(const Case& c) {
  Instant now = kT0;
  std::optional<Instant> chat_shut;
  // Tells the intake when chat will have room, or nothing if it has room now. The comparison is
  // strict, so chat shut until 125 is open at 125. The function refers to `now` and `chat_shut`,
  // which are declared before the intake so that they outlive it.
  Intake intake([&]() -> std::optional<Instant> {
    if (chat_shut && now < *chat_shut) return chat_shut;
    return std::nullopt;
  });
  for (std::size_t i = 0; i < c.script.steps.size(); ++i) {
    const Step& s = c.script.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // Set outright rather than advanced, so a script must list its steps in order of time.
    now = at(s.at_ms);
    switch (s.op) {
      case Op::Offer:
      case Op::PutBack: {
        int told = 0;
        std::vector<std::string> answers;
        for (int n = 0; n < s.times; ++n) {
          // A fresh copy for each repeat: whatever the call does to its argument, the next repeat
          // and the failure text still see the step's own message.
          ClientMessage m = s.message;
          const Offered o = s.op == Op::Offer ? intake.offer(now, m) : intake.put_back(now, m);
          ASSERT_EQ(o.verdict, s.verdict) << describe(s.message) << " #" << n;
          // Only a refusal carries something to check. For other verdicts the count and the
          // answers stay empty, which is what a step expects by default.
          if (o.verdict != Verdict::Refused) continue;
          EXPECT_EQ(refusal_line(o.refusal, "ada"), s.line);
          told += o.refusal.tell_uses ? 1 : 0;
          if (o.refusal.answer) answers.push_back(answer_text(*o.refusal.answer));
        }
        // Totals over the repeats: they pin how many refusals told the player, not which of them.
        EXPECT_EQ(told, s.uses_told);
        EXPECT_EQ(answers, s.answers);
        break;
      }
      case Op::Pass: {
        std::vector<std::string> passed;
        auto pass = intake.pass();
        // Each message is described first and then settled, by put_back or take, before the next
        // is asked for. The loop ends when the intake has nothing more that may go now.
        while (ClientMessage* m = pass.next(now)) {
          passed.push_back(describe(*m));
          if (s.share_full) {
            pass.put_back();
          } else {
            pass.take();
          }
        }
        EXPECT_EQ(passed, s.passed);
        break;
      }
      case Op::ChatShut:
        chat_shut = at(s.until_ms);
        break;
      case Op::Look: {
        const auto wake = intake.wake_at();
        EXPECT_EQ(wake, s.wake_ms == kNone ? std::nullopt : std::optional<Instant>(at(s.wake_ms)));
        // Unlike wake_at, this depends on the time asked about: in the last case a pause until 176
        // reads as none at 176, with no other call in between.
        const auto paused = intake.reader_paused(now);
        EXPECT_EQ(paused, s.paused_ms == kNone ? std::nullopt : std::optional<Instant>(at(s.paused_ms)));
        if (s.nothing_held) {
          EXPECT_TRUE(intake.empty());
          EXPECT_EQ(intake.held_bytes(), 0u);
        } else {
          EXPECT_GT(intake.held_bytes(), 0u);
        }
        break;
      }
    }
  }
}

TEST(Intake, EachCaseGoesHoldsAndRefusesByItsRules) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// What a message holds counts while it is held, and only then; a share-refused message never
// waits for its meter again.
TEST(Intake, HeldBytesFollowWhatIsHeldAndAWaitForTheShareIsTriedEachPass) {
  Instant now = kT0;
  // No chat is offered in this test, so it gives no function for the hub's meter.
  Intake intake(nullptr);
  for (int n = 0; n < 20; ++n) {
    ClientMessage m = cm::Use{};
    ASSERT_EQ(intake.offer(now, m).verdict, Verdict::Go);
  }
  EXPECT_FALSE(intake.waits_for_share());
  const ClientMessage use = cm::Use{};
  // The burst above is spent, so if this use were waiting for its meter it would have a due time;
  // waiting for the share, it has none.
  ASSERT_EQ(intake.put_back(now, use).verdict, Verdict::Held);
  EXPECT_EQ(intake.held_bytes(), held::bytes_of(use));
  EXPECT_TRUE(intake.waits_for_share());
  EXPECT_FALSE(intake.due(now));  // the share is not a time: the next drain decides
  cm::SetSetting volume;
  volume.id = "m:volume";
  for (int n = 0; n < 40; ++n) {
    ClientMessage m = volume;
    ASSERT_EQ(intake.offer(now, m).verdict, Verdict::Go);
  }
  // Offered as a copy, because `volume` must keep its id: its size is part of the expected sum
  // below.
  ClientMessage held_volume = volume;
  ASSERT_EQ(intake.offer(now, held_volume).verdict, Verdict::Held);
  EXPECT_EQ(intake.held_bytes(), held::bytes_of(use) + held::bytes_of(volume));
  now += 50ms;
  // Due because of the setting, whose meter has refilled by one. The pass it calls for also tries
  // the use, and first, since that was held earlier.
  EXPECT_TRUE(intake.due(now));
  auto pass = intake.pass();
  ClientMessage* first = pass.next(now);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(std::holds_alternative<cm::Use>(*first));
  pass.take();
  ClientMessage* second = pass.next(now);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(std::holds_alternative<cm::SetSetting>(*second));
  pass.take();
  EXPECT_EQ(pass.next(now), nullptr);
  EXPECT_EQ(intake.held_bytes(), 0u);
  EXPECT_FALSE(intake.waits_for_share());
}

}  // namespace
}  // namespace ostrel_server::transport::intake
