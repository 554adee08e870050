#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace rctest {

namespace {

using Clock = std::chrono::steady_clock;

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: ours with the run's changes applied.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool changed = false;
    for (const auto& c : changes)
      if (NameOf(c) == NameOf(entry)) changed = true;
    if (!changed) env.push_back(entry);
  }
  for (const auto& c : changes)
    if (c.find('=') != std::string::npos) env.push_back(c);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads what is there; false once the stream has ended (a pseudo-terminal
// reports its end as EIO when the last program holding it has gone).
bool Drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  Ran ran;
  ran.started = false;

  // Everything the child needs is made before fork: a threaded parent's
  // child may only make async-signal-safe calls. Every descriptor is
  // close-on-exec, so that programs other threads start meanwhile do not
  // hold our pipes open.
  std::vector<std::string> argvStrings = {program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = ChildEnvironment(options.env);
  std::vector<char*> argv = Pointers(argvStrings);
  std::vector<char*> envp = Pointers(envStrings);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  int input = -1, master = -1;
  std::string slave;
  const bool errApart = !options.mergeErr && !(options.terminal && options.errOnTerminal);
  auto fail = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &input, &master}) CloseFd(*fd);
    return ran;
  };

  if (options.terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return fail();
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) return fail();
    slave = name;
  } else {
    if (pipe2(out, O_CLOEXEC) != 0) return fail();
    // Standard input from a file, already unlinked: the program may read as
    // little of it as it likes, and nothing can block on a full pipe.
    char path[] = "/tmp/rc-run-input-XXXXXX";
    input = mkostemp(path, O_CLOEXEC);
    if (input < 0) return fail();
    unlink(path);
    if (!options.input.empty() &&
        write(input, options.input.data(), options.input.size()) != static_cast<ssize_t>(options.input.size()))
      return fail();
    lseek(input, 0, SEEK_SET);
  }
  if (errApart && pipe2(err, O_CLOEXEC) != 0) return fail();

  const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  pid_t pid = fork();
  if (pid < 0) return fail();
  if (pid == 0) {
    if (options.terminal) {
      // A session of its own, whose controlling terminal is the new one.
      setsid();
      int tty = open(slave.c_str(), O_RDWR);
      if (tty < 0) _exit(127);
      ioctl(tty, TIOCSCTTY, 0);
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(options.errOnTerminal ? tty : err[1], 2);
    } else {
      dup2(input, 0);
      dup2(out[1], 1);
      dup2(options.mergeErr ? out[1] : err[1], 2);
    }
    if (workDir != nullptr && chdir(workDir) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ran.started = true;
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(input);

  // Both outputs are read as they come, so that neither can fill up and
  // stall the program while we wait on the other.
  int outFd = options.terminal ? master : out[0];
  int errFd = err[0];
  for (int fd : {outFd, errFd})
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + options.limit;
  int status = 0;
  bool reaped = false;
  while (outFd >= 0 || errFd >= 0) {
    int wait = -1;
    if (options.limit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        reaped = true;
        ran.timedOut = true;
        // What it wrote before it went is still worth showing.
        if (outFd >= 0) Drain(outFd, ran.out);
        if (errFd >= 0) Drain(errFd, ran.err);
        break;
      }
      wait = static_cast<int>(left);
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (poll(fds, n, wait) < 0 && errno != EINTR) break;
    if (outFd >= 0 && !Drain(outFd, ran.out)) outFd = -1;
    if (errFd >= 0 && !Drain(errFd, ran.err)) errFd = -1;
  }
  CloseFd(master);
  CloseFd(out[0]);
  CloseFd(err[0]);
  if (!reaped)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  ran.exited = !ran.timedOut && WIFEXITED(status);
  ran.code = ran.exited ? WEXITSTATUS(status) : -1;
  ran.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return ran;
}

}  // namespace rctest
