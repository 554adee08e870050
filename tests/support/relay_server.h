// Starts `relay serve` for a test on a free loopback port and reads what it
// prints: the port, the throwaway CA to trust and every "<<id>> payload"
// line. Stopped (SIGTERM) when the object goes. The server is the build
// machine's own relay (see server_process.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace rctest {

class RelayServer {
 public:
  RelayServer() = default;
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Extra arguments after "serve --port 0". False when the server did not
  // report its port within a few seconds.
  bool Start(const std::vector<std::string>& args = {});
  void Stop();

  int Port() const { return port_; }
  // The throwaway CA (empty when --cert was given).
  const std::string& CaFile() const { return caFile_; }
  // Sets RELAYCOMMS_CA_FILE to CaFile() for the stream library.
  void TrustCa() const;

  // Lines printed on stdout after the start-up lines.
  std::vector<std::string> Lines();
  // Waits until `count` lines starting with `prefix` have been printed.
  bool WaitForLines(const std::string& prefix, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A script file in a temporary folder, removed with the server.
  std::string WriteScript(const std::string& text);

 private:
  void OnOutput(const std::string& chunk);

  std::unique_ptr<ServerProcess> process_;
  std::string pending_;
  int port_ = 0;
  std::string caFile_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::vector<std::string> scripts_;
};

}  // namespace rctest
