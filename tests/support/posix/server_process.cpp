/*
 * Runs a child program and passes its output to a callback on a reader thread. Start makes the
 * pipe, spawns the child and then starts the thread; Stop ends the process first and joins the
 * thread after it. Ended reaps the child once and keeps its exit code for later calls. The path
 * helpers return their argument unchanged, as tests and tools share one file system here.
 */
#include "support/server_process.h"


#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rctest {

struct ServerProcess::State {
  pid_t pid = -1;
  std::thread reader;
  std::mutex lock;
  bool ended = false;
  int code = -1;
};

ServerProcess::ServerProcess() : state_(std::make_unique<State>()) {}

// A std::thread destroyed while still joinable terminates the program, so the destructor has to go
// through Stop.
ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(const std::vector<std::string>& argv, Output onOutput, bool mergeErrors) {
  int fds[2];
  // Close-on-exec, so that a child another thread starts meanwhile does not
  // keep the write end open and the reader waiting for an end that never
  // comes (the dup2 onto 1 and 2 clears the flag for this child).
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<char*> cargv;
  // The pointers borrow the strings in argv, which outlive the spawn call; the cast only satisfies
  // the parameter type.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (mergeErrors) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  int rc = posix_spawnp(&state_->pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end open, the reader would never see the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    state_->pid = -1;
    return false;
  }
  state_->reader = std::thread([fd = fds[0], onOutput = std::move(onOutput)] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (onOutput) onOutput(std::string(buf, static_cast<std::size_t>(n)));
    }
    close(fd);
    // An empty string marks the end of the output. It cannot be confused with data, because chunks
    // are passed on only when n is above 0.
    if (onOutput) onOutput(std::string());
  });
  return true;
}

bool ServerProcess::Ended(int* code) {
  std::lock_guard<std::mutex> guard(state_->lock);
  if (!state_->ended && state_->pid > 0) {
    int status = 0;
    // A child can be reaped only once, so the result is stored and the ended flag prevents a
    // second wait. The code is -1 while the child runs and also when a signal ended it.
    if (waitpid(state_->pid, &status, WNOHANG) == state_->pid) {
      state_->ended = true;
      state_->code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  if (code) *code = state_->code;
  return state_->ended;
}

void ServerProcess::Stop() {
  if (state_->pid > 0 && !Ended()) {
    kill(state_->pid, SIGTERM);
    // 200 polls of 10 ms give the child about two seconds to act on SIGTERM before SIGKILL
    // follows.
    for (int i = 0; i < 200 && !Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!Ended()) {
      kill(state_->pid, SIGKILL);
      int status = 0;
      waitpid(state_->pid, &status, 0);
      state_->ended = true;
    }
  }
  // The reader finishes when the last holder of the write end has closed it. Stop must not be
  // called from the output callback, since the thread would then join itself.
  if (state_->reader.joinable()) state_->reader.join();
}

std::string NativePath(const std::string& path) { return path; }

std::string TestPath(const std::string& nativePath) { return nativePath; }

std::string NativeRelayPath() { return std::string(RC_BIN_DIR) + "/relay"; }

std::string MakeNativeTempFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp fills in the X characters in place, so the pattern is the folder's real name
  // afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

bool UnderWine() { return false; }

const char* TlsLoopbackHost() { return "127.0.0.1"; }

// A null value removes the variable, while an empty one sets it to an empty text.
void SetTestEnv(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

}  // namespace rctest
