#include "support/relay_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace rctest {

RelayServer::~RelayServer() {
  Stop();
  for (const auto& s : scripts_) std::remove(s.c_str());
}

bool RelayServer::Start(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::string relay = std::string(RC_BIN_DIR) + "/relay";
  std::vector<std::string> argv = {relay, "serve", "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  int rc = posix_spawn(&pid_, relay.c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid_ = -1;
    return false;
  }
  reader_ = std::thread([this, fd = fds[0]] { ReadLoop(fd); });

  std::unique_lock<std::mutex> lock(mutex_);
  bool wantCa = true;
  for (const auto& a : args)
    if (a == "--cert") wantCa = false;
  bool ok = changed_.wait_for(lock, std::chrono::seconds(10),
                              [&] { return eof_ || (lines_.size() >= (wantCa ? 2u : 1u)); });
  if (!ok || lines_.empty()) return false;
  const std::string& first = lines_[0];
  auto colon = first.rfind(':');
  if (first.rfind("listening on ", 0) != 0 || colon == std::string::npos) return false;
  port_ = std::atoi(first.c_str() + colon + 1);
  std::size_t used = 1;
  if (wantCa && lines_.size() >= 2) {
    auto eq = lines_[1].find("RELAYCOMMS_CA_FILE=");
    if (eq != std::string::npos) caFile_ = lines_[1].substr(eq + 19);
    used = 2;
  }
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<long>(used));
  return port_ > 0 && (!wantCa || !caFile_.empty());
}

void RelayServer::ReadLoop(int fd) {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0, nl;
    std::vector<std::string> fresh;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      fresh.push_back(pending.substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (!fresh.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& l : fresh) lines_.push_back(std::move(l));
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  eof_ = true;
  changed_.notify_all();
}

void RelayServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

void RelayServer::TrustCa() const { setenv("RELAYCOMMS_CA_FILE", caFile_.c_str(), 1); }

std::vector<std::string> RelayServer::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool RelayServer::WaitForLines(const std::string& prefix, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) ++n;
    return n >= count;
  });
}

std::string RelayServer::WriteScript(const std::string& text) {
  char path[] = "/tmp/relay-script-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  scripts_.push_back(path);
  return path;
}

}  // namespace rctest
