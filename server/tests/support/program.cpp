/*
 * Runs the server binary as a child process with its standard output and error on pipes, and
 * offers plain-socket helpers for talking to it over loopback. The constructor forks and execs;
 * after that wait_for and finish both pull bytes through the private read_some, which appends to
 * out_ and err_, so what one has read is still there for the other. finish reaps the child and
 * sets pid_ to -1, which tells the destructor that no process is left to kill.
 */
#include "support/program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace ostrel_server::test {

namespace {
constexpr const char* kBinary = OSTREL_BINARY_DIR "/app/server";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Program::Program(std::vector<std::string> args, const std::filesystem::path& cwd, std::vector<EnvVar> env) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the program it starts; the copies dup2 makes lack
  // the flag and survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  sigset_t early, before;
  sigemptyset(&early);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&early, sig);
  // Blocked before the fork because the child inherits the mask and exec keeps it; blocking in the
  // child would leave a moment when a signal could kill it. The parent gets its old mask back even
  // when fork fails.
  pthread_sigmask(SIG_BLOCK, &early, &before);
  pid_ = fork();
  if (pid_ != 0) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // _exit skips the exit handlers and stdio buffers copied from the test process. A bad
    // directory shows up as exit code 126, a failed exec as 127.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("NO_COLOR", "1", 1);
    unsetenv("OSTREL_LOG");
    for (const auto& e : env) {
      if (e.value) {
        setenv(e.name, e.value, 1);
      } else {
        unsetenv(e.name);
      }
    }
    std::vector<char*> argv{const_cast<char*>(kBinary)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(kBinary, argv.data());
    _exit(127);
  }
  // While the parent held a write end, a read would not report the end of the stream after the
  // child exits, and finish would run into its timeout.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Program::~Program() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Program::send(int sig) { kill(pid_, sig); }

// Makes one poll over both streams and takes at most 4096 bytes from each. True means that poll
// reported something, which may be a stream's end and not new text.
bool Program::read_some(std::chrono::milliseconds limit) {
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(limit.count())) <= 0) return false;
  const auto drain = [](const pollfd& p, int& fd, std::string& into) {
    // A closed stream has descriptor -1, which poll ignores. A hang-up without data still goes on
    // to read, whose 0 closes the descriptor.
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  };
  drain(fds[0], out_fd_, out_);
  drain(fds[1], err_fd_, err_);
  return true;
}

// scanned_ moves past each line looked at, matching or not, so the next call goes on after it.
// With "a\nb=1\nc" in out_, waiting for "b" returns "b=1" and leaves scanned_ at 6; "c" is not
// looked at until its newline comes.
std::optional<std::string> Program::wait_for(std::string_view part, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto end = out_.find('\n', scanned_); end != std::string::npos; end = out_.find('\n', scanned_)) {
      std::string line = out_.substr(scanned_, end - scanned_);
      scanned_ = end + 1;
      if (line.find(part) != std::string::npos) return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) return std::nullopt;
  }
}

Finished Program::finish() {
  const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
  // Draining comes before waitpid, since a child blocked on a full pipe could not exit.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) {
      ADD_FAILURE() << "the server did not end in time";
      kill(pid_, SIGKILL);
      break;
    }
  }
  Finished f;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
  f.out = out_;
  f.err = err_;
  return f;
}

// The leading space keeps a name from matching the tail of a longer one: in "x export=1 port=80",
// "port" gives "80". For the last field find returns npos, and substr takes the rest of the line.
std::string field_of(const std::string& line, std::string_view name) {
  const std::string key = " " + std::string(name) + "=";
  const auto at = line.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return line.substr(from, line.find(' ', from) - from);
}

HeldPort::HeldPort(int type) : fd_(socket(AF_INET, type, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no free port";
    return;
  }
  port_ = ntohs(a.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) close(fd_);
}

std::uint16_t free_port(int type) { return HeldPort(type).port(); }

int open_console(std::uint16_t port) {
  const auto give_up = std::chrono::steady_clock::now() + kProgramTimeout;
  while (std::chrono::steady_clock::now() < give_up) {
    // Each try takes a new socket, as the state of one whose connect failed is unspecified.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      timeval limit{kProgramTimeout.count(), 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::string read_some(int fd) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string console_talk(std::uint16_t port, const std::string& input) {
  const int fd = open_console(port);
  if (fd < 0) return "<no console>";
  for (std::size_t at = 0; at < input.size();) {
    const ssize_t n = ::write(fd, input.data() + at, input.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  // Tells the server that the input has ended while replies can still be read.
  shutdown(fd, SHUT_WR);
  std::string got;
  for (std::string part; !(part = read_some(fd)).empty();) got += part;
  close(fd);
  return got;
}

}  // namespace ostrel_server::test
