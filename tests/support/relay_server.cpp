/*
 * Runs the relay server as a child process and collects the lines it prints. Chunks arrive on the
 * process's reader thread, where OnOutput cuts them into lines, stores them under the mutex and
 * signals the waiters. Start waits for the start-up lines, takes the port and CA path from them
 * and removes them, leaving only later output for Lines and WaitForLines.
 */
#include "support/relay_server.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/server_process.h"

namespace rctest {

RelayServer::~RelayServer() {
  // Stop joins the reader thread, which writes into this object's members, so it must finish
  // before they are destroyed. It also ends the server before its scripts are deleted.
  Stop();
  std::error_code ignored;
  for (const auto& s : scripts_) std::filesystem::remove_all(s, ignored);
}

bool RelayServer::Start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {NativeRelayPath(), "serve", "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<ServerProcess>();
  if (!process_->Start(argv, [this](const std::string& chunk) { OnOutput(chunk); })) {
    process_.reset();
    return false;
  }

  std::unique_lock<std::mutex> lock(mutex_);
  // Without --cert the server is expected to print a second line naming its CA file; with it, the
  // port line alone is enough.
  bool wantCa = true;
  for (const auto& a : args)
    if (a == "--cert") wantCa = false;
  // The end of the output also ends the wait, so a server that exits at once does not cost the
  // full ten seconds.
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
    // 19 is the length of "RELAYCOMMS_CA_FILE=", so the rest of the line is the path.
    if (eq != std::string::npos) caFile_ = TestPath(lines_[1].substr(eq + 19));
    used = 2;
  }
  // Only the start-up lines go; others that have already arrived stay.
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<long>(used));
  return port_ > 0 && (!wantCa || !caFile_.empty());
}

void RelayServer::OnOutput(const std::string& chunk) {
  if (chunk.empty()) {
    // A last piece without a newline stays in pending_ and is not added to the lines.
    std::lock_guard<std::mutex> lock(mutex_);
    eof_ = true;
    changed_.notify_all();
    return;
  }
  // Only the reader thread touches pending_, so it needs no lock. The chunks "ab\ncd" and "e\n"
  // give the lines "ab" and "cde".
  pending_ += chunk;
  std::size_t start = 0, nl;
  std::vector<std::string> fresh;
  while ((nl = pending_.find('\n', start)) != std::string::npos) {
    fresh.push_back(pending_.substr(start, nl - start));
    start = nl + 1;
  }
  pending_.erase(0, start);
  if (!fresh.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& l : fresh) lines_.push_back(std::move(l));
    changed_.notify_all();
  }
}

void RelayServer::Stop() {
  // The collected lines stay readable after the server has stopped.
  if (process_) process_->Stop();
}

void RelayServer::TrustCa() const { SetTestEnv("RELAYCOMMS_CA_FILE", caFile_.c_str()); }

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
  // In a folder of its own on the build machine, where the server reads it.
  std::string folder = MakeNativeTempFolder("relay-script-");
  std::string path = (std::filesystem::path(folder) / "script").string();
  // The temporary stream closes at the end of this statement, so the script is written out before
  // its path is returned. Binary mode keeps the line ends as given.
  std::ofstream(path, std::ios::binary) << text;
  scripts_.push_back(folder);
  return path;
}

}  // namespace rctest
