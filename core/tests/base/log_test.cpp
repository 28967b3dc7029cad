/*
 * Checks log lines from formatting to output: their text and escaping, the filter and colour
 * settings read from the environment, and what threads see while they log. Formatting tests call
 * format_line directly and compare what follows the timestamp. Tests of emitted events install
 * options first, then log through the macros into a sink that collects the lines. Options and sink
 * belong to the whole process, so tests that change them put the defaults back. The last test
 * swaps standard output for a pipe to hold a write in progress.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/ioctl.h>

#include <gtest/gtest.h>

namespace ostrel_core::log {
namespace {

// "2026-12-10T22:38:13.123456Z" followed by a blank.
const std::regex kTimestamp(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{6}Z )");

// The line without its timestamp; fails the test when the timestamp is malformed.
std::string after_timestamp(const std::string& line) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, kTimestamp)) << line;
  // Without a match the whole line comes back, so the caller's comparison fails with the full text
  // in view.
  return m.empty() ? line : m.suffix().str();
}

std::string strip_escapes(const std::string& line) {
  // Matches only colour and style sequences, those ending in `m`; any other escape would stay and
  // show up in the comparison.
  static const std::regex kEscape("\x1b\\[[0-9;]*m");
  return std::regex_replace(line, kEscape, "");
}

// Environment variable set for one scope, restored afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, since the pointer from getenv may no longer hold it once the
    // variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value unsets the variable, which is a different case from setting it to an empty
    // string.
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Captures emitted lines for the life of a test and restores the default logger after it.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override { set_sink(&LogCapture::collect, &lines_); }
  // The sink goes first: it holds the address of lines_, which dies with the fixture.
  void TearDown() override {
    set_sink(nullptr, nullptr);
    install(Options{});
  }
  static void collect(std::string_view line, void* context) {
    // The view is copied into a string of its own. There is no lock here, so this relies on the
    // logger calling the sink one line at a time, also when several threads log.
    static_cast<std::vector<std::string>*>(context)->emplace_back(line);
  }
  std::vector<std::string> lines_;
};

TEST(LogLine, TimestampIsUtcNow) {
  auto line = format_line(Level::Info, "ostrel_server::handle", "hello", {}, false);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, kTimestamp)) << line;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC; mktime would apply the local time zone and shift the result by
  // its offset.
  auto written = timegm(&tm);
  auto now = std::time(nullptr);
  EXPECT_LE(std::abs(now - written), 5) << "timestamp is not the current UTC time: " << line;
}

TEST(LogLine, LevelTargetMessageAndFields) {
  constexpr const char* kTarget = "ostrel_server::handle";
  constexpr const char* kMessage = "ostrel server starting";
  struct Case {
    const char* name;
    std::string line;
    const char* want;  // the line after the timestamp
  };
  // Level names are padded on the left to five characters, hence the blank before INFO and WARN.
  // text() values are quoted and escaped, while value() ones are written bare, even a path with a
  // blank in it.
  const Case cases[] = {
      {"info_text_and_number",
       format_line(Level::Info, kTarget, kMessage, {text("version", "0.4.2"), value("max_players", 16)},
                   false),
       " INFO ostrel_server::handle: ostrel server starting version=\"0.4.2\" max_players=16\n"},
      {"error_no_fields", format_line(Level::Error, kTarget, kMessage, {}, false),
       "ERROR ostrel_server::handle: ostrel server starting\n"},
      {"warn_bool_negative",
       format_line(Level::Warn, kTarget, kMessage, {value("ok", false), value("delta", -3)}, false),
       " WARN ostrel_server::handle: ostrel server starting ok=false delta=-3\n"},
      {"debug_path_unquoted",
       format_line(Level::Debug, kTarget, kMessage, {value("world_path", std::string("worlds/a b"))}, false),
       "DEBUG ostrel_server::handle: ostrel server starting world_path=worlds/a b\n"},
      {"trace_text_escaped",
       format_line(Level::Trace, kTarget, kMessage, {text("name", "say \"hi\"\n")}, false),
       "TRACE ostrel_server::handle: ostrel server starting name=\"say \\\"hi\\\"\\n\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(after_timestamp(c.line), c.want);
  }
}

TEST(LogLine, MessageStaysOneLine) {
  auto line =
      format_line(Level::Error, "server", "first\nsecond\r", {value("n", std::string("a\nb\r"))}, false);
  // Line breaks inside the message and the bare value become two visible characters each; the one
  // real newline left is the line's end.
  EXPECT_EQ(after_timestamp(line), "ERROR server: first\\nsecond\\r n=a\\nb\\r\n");
  // Nor does it turn the terminal's text around or colour it.
  line = format_line(Level::Warn, "server",
                     "a\xe2\x80\xae"
                     "b\x1b[2J\tc",
                     {value("n", std::string("\xc2\x9b"))}, false);
  // U+202E reverses text direction and U+009B is the one-character form of ESC [, so both are
  // written as code points. The literal above is split because `b` would otherwise be read as
  // another digit of the hex escape.
  EXPECT_EQ(after_timestamp(line), " WARN server: a\\u{202e}b\\u{1b}[2J\\tc n=\\u{9b}\n");
}

TEST(LogLine, ErrorChainGoesIntoAField) {
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  // The text before the first "\n  caused by: " stays the message. The causes after it are joined
  // with "; " into one quoted caused_by field, placed after the caller's own fields.
  const Case cases[] = {
      {"one_cause", "could not save 3 chunks: world database error\n  caused by: disk I/O error",
       " WARN ostrel_server::world: could not save 3 chunks: world database error domain=\"overworld\" "
       "caused_by=\"disk I/O error\"\n"},
      {"two_causes", "a\n  caused by: b\n  caused by: c",
       " WARN ostrel_server::world: a domain=\"overworld\" caused_by=\"b; c\"\n"},
      // Only the chain's own separator moves text into the field; other breaks stay escaped.
      {"plain_break", "a\nb", " WARN ostrel_server::world: a\\nb domain=\"overworld\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line =
        format_line(Level::Warn, "ostrel_server::world", c.message, {text("domain", "overworld")}, false);
    EXPECT_EQ(after_timestamp(line), c.want);
  }
  // A chain handed in as a field stays on the line the same way.
  auto line = format_line(Level::Error, "ostrel_server::sim", "could not read",
                          {value("err", std::string("a\n  caused by: b"))}, false);
  // Inside a field the separator just becomes "; "; no caused_by field is added.
  EXPECT_EQ(after_timestamp(line), "ERROR ostrel_server::sim: could not read err=a; b\n");
}

TEST(LogLine, ColourOnlyAddsEscapes) {
  auto plain = format_line(Level::Warn, "ostrel_server::shutdown", "x", {value("n", 1)}, false);
  auto coloured = format_line(Level::Warn, "ostrel_server::shutdown", "x", {value("n", 1)}, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  // The two lines were formatted at different moments, so their timestamps may differ and are left
  // out.
  EXPECT_EQ(after_timestamp(strip_escapes(coloured)), after_timestamp(plain));
}

TEST_F(LogCapture, NoColorNeedsANonEmptyValue) {
  struct Case {
    const char* no_color;  // null: unset
    bool escapes;
  };
  // The value is not read as a boolean: "0" and "false" turn colour off just as "1" does.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"false", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    ScopedEnv env("NO_COLOR", c.no_color);
    // The options are read after the variable is set, so each round installs the colour setting of
    // its own case.
    install(options_from_env());
    lines_.clear();
    OSTREL_INFO("server", "ostrel server starting", text("version", "0.4.2"));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].find('\x1b') != std::string::npos, c.escapes) << lines_[0];
  }
}

// What a filter lets through: (level, target) -> written.
struct Probe {
  Level level;
  const char* target;
  bool written;
};

// Asks the parsed filter directly and installs nothing, so the process's logger stays as it was. A
// null spec means the variable is unset.
void expect_filter(const char* spec, std::initializer_list<Probe> probes) {
  ScopedEnv env("OSTREL_LOG", spec);
  auto options = options_from_env();
  for (const auto& p : probes) {
    EXPECT_EQ(options.filter.enabled(p.level, p.target), p.written)
        << "OSTREL_LOG=" << (spec ? spec : "(unset)") << " level " << level_name(p.level) << " target "
        << p.target;
  }
}

TEST(LogFilter, UnsetOrUnparsableMeansInfo) {
  // One bad directive discards the whole setting: "debug,ostrel_server=loud" does not keep its
  // valid `debug` part, and Debug stays off.
  const char* specs[] = {
      nullptr, "", "verbose", "ostrel_server", "=debug", "debug,ostrel_server=loud", "ostrel server=debug",
      ",,"};
  for (const char* spec : specs) {
    expect_filter(spec, {{Level::Info, "server", true},
                         {Level::Warn, "ostrel_server::handle", true},
                         {Level::Debug, "server", false},
                         {Level::Debug, "ostrel_server::transport", false},
                         {Level::Trace, "ostrel_core::chunk", false}});
  }
}

TEST(LogFilter, GlobalLevels) {
  expect_filter("debug", {{Level::Debug, "server", true}, {Level::Trace, "server", false}});
  // Case and surrounding blanks do not matter, and the trailing comma in "trace," below is
  // ignored.
  expect_filter(" WARN ", {{Level::Warn, "server", true}, {Level::Info, "server", false}});
  expect_filter("error", {{Level::Error, "a::b", true}, {Level::Warn, "a::b", false}});
  expect_filter("off", {{Level::Error, "server", false}});
  expect_filter("trace,", {{Level::Trace, "ostrel_core::chunk", true}});
}

TEST(LogFilter, PerModuleDirectives) {
  // A directive covers its path and whatever lies below it after "::", so transport=debug reaches
  // transport::endpoint. Targets without a directive fall back to the global `warn`.
  expect_filter("warn,ostrel_server::transport=debug",
                {{Level::Debug, "ostrel_server::transport", true},
                 {Level::Debug, "ostrel_server::transport::endpoint", true},
                 {Level::Trace, "ostrel_server::transport", false},
                 {Level::Debug, "ostrel_server::transporter", false},  // not a module boundary
                 {Level::Info, "ostrel_server::handle", false},
                 {Level::Warn, "ostrel_server::handle", true}});
  // The longest matching path wins, whatever the order of the directives.
  expect_filter("ostrel_server::handle=trace,ostrel_server=error",
                {{Level::Trace, "ostrel_server::handle", true},
                 {Level::Warn, "ostrel_server::config", false},
                 {Level::Error, "ostrel_server::config", true},
                 {Level::Info, "ostrel_core::chunk", true},  // no directive: the default "info"
                 {Level::Debug, "ostrel_core::chunk", false}});
  // With no global level given, the rest stays at info; the directive does not reach up to its
  // parent module.
  expect_filter("ostrel_server::shutdown=off",
                {{Level::Error, "ostrel_server::shutdown", false}, {Level::Info, "ostrel_server", true}});
}

TEST_F(LogCapture, EmitAppliesTheInstalledFilter) {
  ScopedEnv no_color("NO_COLOR", "1");
  ScopedEnv filter("OSTREL_LOG", "error,ostrel_server::config=debug");
  install(options_from_env());
  OSTREL_INFO("ostrel_server::handle", "dropped");
  OSTREL_DEBUG("ostrel_server::config", "kept", value("n", 1));
  OSTREL_ERROR("server", "kept too");
  // The first event falls under the global `error` and is dropped; the debug one passes through
  // its module's directive.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(after_timestamp(lines_[0]), "DEBUG ostrel_server::config: kept n=1\n");
  EXPECT_EQ(after_timestamp(lines_[1]), "ERROR server: kept too\n");
}

// Threads log while another reinstalls the filter: every event is one whole line, and each
// thread's events arrive in the order it wrote them.
class LogStress : public LogCapture {};

TEST_F(LogStress, ConcurrentEventsStayWholeLinesInTheirThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEvents = 250;
  Options quiet;
  quiet.colour = false;
  Options loud = quiet;
  // Both filters let Info through for this target, so the number of lines does not depend on which
  // one is installed at any moment.
  loud.filter = *Filter::parse("warn,ostrel_core::log::stress=trace");
  install(quiet);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, because the loop changes it while the thread runs.
    threads.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i) {
        OSTREL_INFO("ostrel_core::log::stress", "event", value("thread", t), value("seq", i));
      }
    });
  }
  std::thread installer([&] {
    for (int i = 0; i < 200; ++i) install(i % 2 == 0 ? loud : quiet);
  });
  for (auto& t : threads) t.join();
  installer.join();

  // Read only after the joins, when no thread can still append: 4 threads with 250 events each
  // give 1000 lines.
  ASSERT_EQ(lines_.size(), std::size_t{kThreads * kEvents});
  const std::regex kEvent(R"(^ INFO ostrel_core::log::stress: event thread=(\d) seq=(\d+)\n$)");
  // The sequence number expected next from each thread. Lines of different threads may interleave
  // freely.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines_) {
    std::smatch m;
    const std::string rest = after_timestamp(line);
    ASSERT_TRUE(std::regex_match(rest, m, kEvent)) << line;
    const int t = std::stoi(m[1]);
    // Must stop the test here, since `t` indexes `next` right after.
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(std::stoi(m[2]), next[t]) << line;
    // Continues from the number actually seen, so one gap is reported once and not again for each
    // later line.
    next[t] = std::stoi(m[2]) + 1;
  }
}

// A thread whose line waits for a reader that does not read holds no lock of the logger: the
// filter is asked, the options changed and a sink's line written meanwhile. (Standard output is
// a pipe for the test, read only at its end.)
TEST(LogOutput, AWriteThatWaitsForItsReaderHoldsNoLock) {
  install(Options{.filter = {}, .colour = false});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int pipe_bytes = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(pipe_bytes, 0);
  // Pushes out text buffered earlier, which would otherwise end up in the pipe.
  std::fflush(stdout);
  // Keeps a second descriptor for the real standard output, needed to put it back at the end.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  // More than the pipe takes: the write waits until the pipe is read.
  const std::string big(static_cast<std::size_t>(pipe_bytes) * 2, 'x');
  // Set only after the log call returns, so false means the writer is still inside it.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    OSTREL_INFO("ostrel_core::log::test", big);
    written = true;
  });
  // The writer has filled the pipe and waits.
  for (;;) {
    // FIONREAD gives the bytes waiting unread. Once they reach the pipe's capacity, half of `big`
    // is still unwritten and the writer cannot go on.
    int queued = 0;
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &queued), 0);
    if (queued >= pipe_bytes) break;
    std::this_thread::yield();
  }
  EXPECT_FALSE(written);
  EXPECT_TRUE(enabled(Level::Info, "ostrel_core::log::test"));
  // If the waiting write held a lock that these calls need, the test would hang here instead of
  // failing an expectation.
  install(Options{.filter = *Filter::parse("debug"), .colour = false});
  std::vector<std::string> caught;
  set_sink(
      [](std::string_view line, void* c) { static_cast<std::vector<std::string>*>(c)->emplace_back(line); },
      &caught);
  OSTREL_WARN("ostrel_core::log::test", "beside the waiting write");
  set_sink(nullptr, nullptr);
  EXPECT_EQ(caught.size(), 1u);
  // Still false, so the sink's line was delivered during the wait and not after it.
  EXPECT_FALSE(written);
  // The reader reads: the write ends, whole.
  std::string read;
  // Reading needs its own thread, because this one next waits for the writer, which cannot finish
  // until the pipe is drained.
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      // read() returns 0 only when every write end is closed, both fds[1] and its copy on standard
      // output.
      if (n <= 0) break;
      read.append(buf, static_cast<std::size_t>(n));
    }
  });
  writer.join();
  std::fflush(stdout);
  // Replacing standard output closes the pipe's copy there, and closing fds[1] then drops the last
  // write end. Without both, the reader would never see the end and its join would hang.
  ASSERT_GE(::dup2(saved, STDOUT_FILENO), 0);
  ::close(saved);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  install(Options{});
  EXPECT_TRUE(written);
  // `read` belongs to the reader thread until the join above. The long text must appear unbroken
  // and end with its newline.
  EXPECT_NE(read.find(big + "\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrel_core::log
