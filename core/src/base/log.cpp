#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/log_emit.hpp"
#include "base/log_installed.hpp"
#include "base/text.hpp"
#include "base/thread_safety.hpp"

namespace ostrel_core::log {
namespace {

struct State {
  sync::PlainMutex mu;  // never held across a write to the output
  Options options OSTREL_GUARDED_BY(mu);
  Sink sink OSTREL_GUARDED_BY(mu) = nullptr;
  LevelSink level_sink OSTREL_GUARDED_BY(mu) = nullptr;
  void* sink_context OSTREL_GUARDED_BY(mu) = nullptr;
};

State& state() {
  static State s;  // the process logger: the one piece of global mutable state
  return s;
}

std::atomic<Level> g_max_level{Level::Info};

std::optional<Level> parse_level(std::string_view s) {
  auto eq = [&](std::string_view name) {
    return s.size() == name.size() && std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  if (eq("off")) return Level::Off;
  if (eq("error")) return Level::Error;
  if (eq("warn")) return Level::Warn;
  if (eq("info")) return Level::Info;
  if (eq("debug")) return Level::Debug;
  if (eq("trace")) return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) { return text::trim_bytes(s, " \t"); }

bool valid_path(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

// `target` lies within module path `path`: equal, or followed by "::".
bool matches(std::string_view path, std::string_view target) {
  if (!target.starts_with(path)) return false;
  return target.size() == path.size() || target.substr(path.size()).starts_with("::");
}

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
    case Level::Off:
      break;
  }
  return "";
}

// How ostrel_core::report joins an error's chain.
constexpr std::string_view kCausedBy = "\n  caused by: ";

// An event is one line whatever its message and fields hold, and writes no control character
// to the terminal: the texts are escaped as text::append_escaped writes them, tabs included.
void append_one_line(std::string& line, std::string_view text) {
  ostrel_core::text::append_escaped(line, text, ostrel_core::text::Tab::Escape);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  bool any = false;
  while (true) {
    auto comma = spec.find(',');
    auto part = trim(spec.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        f.default_ = *level;
      } else {
        auto path = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !valid_path(path)) return std::nullopt;
        f.directives_.push_back({std::string(path), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  for (const auto& d : directives_) {
    if (matches(d.target, target)) return level <= d.level;
  }
  return level <= default_;
}

Level Filter::max_level() const {
  Level m = default_;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

Options options_from_env() {
  Options o;
  if (const char* spec = std::getenv("OSTREL_LOG")) {
    if (auto f = Filter::parse(spec)) o.filter = *f;
  }
  const char* no_colour = std::getenv("NO_COLOR");
  o.colour = no_colour == nullptr || no_colour[0] == '\0';
  return o;
}

void install(const Options& options) {
  auto& s = state();
  sync::PlainLock lock(s.mu);
  s.options = options;
  g_max_level.store(options.filter.max_level(), std::memory_order_relaxed);
}

Options installed() {
  auto& s = state();
  sync::PlainLock lock(s.mu);
  return s.options;
}

void set_sink(Sink sink, void* context) {
  auto& s = state();
  sync::PlainLock lock(s.mu);
  s.sink = sink;
  s.level_sink = nullptr;
  s.sink_context = context;
}

void set_level_sink(LevelSink sink, void* context) {
  auto& s = state();
  sync::PlainLock lock(s.mu);
  s.sink = nullptr;
  s.level_sink = sink;
  s.sink_context = context;
}

bool enabled(Level level, std::string_view target) {
  if (level > g_max_level.load(std::memory_order_relaxed)) return false;
  auto& s = state();
  sync::PlainLock lock(s.mu);
  return s.options.filter.enabled(level, target);
}

namespace {

std::string format_fields(Level level, std::string_view target, std::string_view message,
                          std::span<const Field> fields, bool colour) {
  std::string line = timestamp();
  line += ' ';
  if (colour) line += level_colour(level);
  line += fmt::format("{:>5}", level_name(level));
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  // An error chain formatted into the message ("{message}\n  caused by: {source}...") keeps the
  // message on its line: the chain goes into a last field, `caused_by`, its links joined by "; ".
  const auto cut = message.find(kCausedBy);
  append_one_line(line, message.substr(0, cut));
  // A field holding a chain joins its links with "; " as well.
  auto field = [&](std::string_view name, std::string_view value) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += name;
    if (colour) line += "\x1b[0m";
    line += '=';
    for (auto at = value.find(kCausedBy); at != std::string_view::npos; at = value.find(kCausedBy)) {
      append_one_line(line, value.substr(0, at));
      line += "; ";
      value = value.substr(at + kCausedBy.size());
    }
    append_one_line(line, value);
  };
  for (const auto& f : fields) field(f.name, f.value);
  if (cut != std::string_view::npos) {
    std::string chain;
    for (std::string_view rest = message.substr(cut + kCausedBy.size());;) {
      const auto next = rest.find(kCausedBy);
      if (!chain.empty()) chain += "; ";
      chain += rest.substr(0, next);
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + kCausedBy.size());
    }
    field("caused_by", fmt::format("{:?}", chain));
  }
  line += '\n';
  return line;
}

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
  return format_fields(level, target, message, std::span(fields.begin(), fields.size()), colour);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  emit_fields(level, target, message, std::span(fields.begin(), fields.size()));
}

void emit_fields(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) {
  auto& s = state();
  bool colour = true;
  {
    sync::PlainLock lock(s.mu);
    if (!s.options.filter.enabled(level, target)) return;
    // A sink never waits: the line is made and handed over in one hold of the lock.
    if (s.level_sink || s.sink) {
      const auto line = format_fields(level, target, message, fields, s.options.colour);
      if (s.level_sink) {
        s.level_sink(level, line, s.sink_context);
      } else {
        s.sink(line, s.sink_context);
      }
      return;
    }
    colour = s.options.colour;
  }
  // Formatted, and written to the output, without the lock: a reader that takes the output
  // slowly holds up only the thread that writes, never another thread's line or filter check.
  const auto line = format_fields(level, target, message, fields, colour);
  // One call for the line, so that lines of several threads never mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace ostrel_core::log
