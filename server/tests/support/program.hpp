#pragma once
// The `server` program run as a subprocess: started in a directory with a chosen environment,
// its standard output read as it comes, signals sent, and its end collected within a bound.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel_server::test {

// How long a test waits for the program (a line, its end, its console): far above what it takes
// on a starved machine (two busy cores shared by two CI runs); only a program that never gets
// there waits that long.
inline constexpr std::chrono::seconds kProgramTimeout{180};

// An environment variable for the child: a value, or unset when null.
struct EnvVar {
  const char* name;
  const char* value;
};

struct Finished {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

std::vector<std::string> lines_of(const std::string& text);

// The program started in `cwd` with NO_COLOR=1 and no OSTREL_LOG unless `env` says otherwise.
// SIGINT, SIGTERM and SIGHUP start blocked in the child, so one sent before the program listens
// waits instead of killing it. Dropping a Program kills a child still running.
class Program {
 public:
  Program(std::vector<std::string> args, const std::filesystem::path& cwd, std::vector<EnvVar> env = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  void send(int sig);
  pid_t pid() const { return pid_; }

  // Reads standard output until a line holds `part`: that line, or none when the output ends
  // or `limit` passes first.
  std::optional<std::string> wait_for(std::string_view part,
                                      std::chrono::milliseconds limit = kProgramTimeout);
  // What standard output held so far.
  const std::string& out() const { return out_; }

  // Reads both streams to their end and reaps the process; kills it after kProgramTimeout.
  Finished finish();

 private:
  bool read_some(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  std::size_t scanned_ = 0;  // complete lines of out_ already looked at by wait_for
};

// A field's value in a log line: the text after " name=" up to the next space.
std::string field_of(const std::string& line, std::string_view name);

// A loopback port of the kind (SOCK_DGRAM or SOCK_STREAM) given, bound by this socket until it
// is dropped; port() is 0 (and the test failed) when none could be bound.
class HeldPort {
 public:
  explicit HeldPort(int type);
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// An unused loopback port of the kind (SOCK_DGRAM or SOCK_STREAM) given.
std::uint16_t free_port(int type);

// A console peer on plain sockets. A socket connected to the loopback `port`, retrying for up to
// kProgramTimeout while the listener starts, reads timing out after kProgramTimeout; -1 when
// none.
int open_console(std::uint16_t port);
// What one read gives: "" at the end of the stream (or a timeout).
std::string read_some(int fd);
// Connects, sends `input`, half-closes and reads until the server closes.
std::string console_talk(std::uint16_t port, const std::string& input);

}  // namespace ostrel_server::test
