// A real nginx for tests and benchmarks: a child process (not a daemon) with
// its own prefix, configuration, pid file, logs and temporary folders inside
// a fresh temporary folder, listening on free loopback ports, serving one
// document root over plain HTTP and, under a throwaway test CA made for the
// run, over HTTPS.
//
//   rc_test::NginxServer nginx({.root = dir});
//   std::string url = nginx.HttpUrl("/file.bin");      // http://127.0.0.1:PORT/file.bin
//   std::string tls = nginx.HttpsUrl("/file.bin");     // https://127.0.0.1:PORT/file.bin
//                                   (localhost under Wine: rctest::TlsLoopbackHost)
//   setenv("RELAYCOMMS_CA_FILE", nginx.CaFile().c_str(), 1);  // to trust it
//
// The constructor returns once both ports accept connections and throws
// std::runtime_error (with nginx's error log) when nginx cannot be started.
// The destructor (or Stop) ends the process and removes the temporary folder
// (kept when RC_KEEP_NGINX_DIR is set, for looking at nginx's logs).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace rc_test {

struct NginxOptions {
  std::string root;  // document root to serve (required)
  // Names (DNS names or IP addresses) the server certificate is issued for.
  std::vector<std::string> certNames = {"localhost", "127.0.0.1"};
  // Directives added inside both server blocks, e.g. extra locations.
  std::string serverConfig;
  // Loads the echo module so serverConfig may use echo_* directives.
  bool echoModule = false;
};

class NginxServer {
 public:
  explicit NginxServer(NginxOptions options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  void Stop();

  int HttpPort() const { return httpPort_; }
  int HttpsPort() const { return httpsPort_; }
  std::string HttpUrl(const std::string& path) const;
  std::string HttpsUrl(const std::string& path) const;
  // PEM file of the CA that issued the server certificate.
  const std::string& CaFile() const { return caFile_; }
  // The access log so far, one line per request:
  //   METHOD URI STATUS range=[RANGE HEADER] sent=BODY BYTES
  // nginx writes a request's line only after its last byte has gone out, so a
  // client can finish before the line exists: this waits until the log has
  // stopped growing (100 ms, at most 3 s) before it answers.
  std::string AccessLog() const;

 private:
  bool StartOnce(std::string& why);
  void Kill();

  NginxOptions options_;
  std::string dir_;
  std::string nativeDir_;
  std::string caFile_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::unique_ptr<rctest::ServerProcess> process_;
};

// Writes a new CA (ca.pem, ca.key) and a server certificate it signed for
// names (server.pem, server.key) into dir; throws std::runtime_error.
void MakeTestCertificates(const std::string& dir, const std::vector<std::string>& names);

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

}  // namespace rc_test
