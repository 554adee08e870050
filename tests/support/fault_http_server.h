// A small HTTP/1.1 server on a loopback port for tests that need a server to
// misbehave on purpose: cut a body in the middle, stall, hang up without an
// answer, send a chunked body that never ends, or answer with any status and
// headers (Location, Content-Range, ...). Each connection carries one request
// and one answer; every request is recorded with its headers.
//
//   rc_test::FaultHttpServer server([&](const auto& request, int index) {
//     rc_test::FaultHttpServer::Reply reply;
//     reply.body = resource;                 // Range requests get 206 slices
//     if (index == 0) reply.cutAfter = 5000; // first answer breaks off
//     return reply;
//   });
//   fetch(server.Url("/file"));
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rc_test {

class FaultHttpServer {
 public:
  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);

  struct Request {
    std::string method;
    std::string target;  // as on the request line
    std::string head;    // the request line and header lines as received
    std::string body;
    // The value of the first header of that name (case-insensitive), or "".
    std::string Header(const std::string& name) const;
  };

  struct Reply {
    int status = 200;
    // The resource. A request with "Range: bytes=A-" or "bytes=A-B" gets 206
    // and that slice (416 when A is past the end) unless ignoreRange is set.
    std::string body;
    bool ignoreRange = false;
    std::string extraHeaders;  // "Name: value\r\n" lines
    bool sendLength = true;    // send Content-Length (else the body ends with the connection)
    // After this many body bytes, close the connection.
    std::size_t cutAfter = kNever;
    // After this many body bytes, send nothing more and hold the connection
    // until the client closes it or the server stops.
    std::size_t stallAfter = kNever;
    // Close the connection without answering at all.
    bool hangUp = false;
    // Answer with a chunked body that never ends: `body` (or filler when
    // empty) over and over, until the client leaves or the server stops.
    // With sendLength cleared, a plain body that ends only with the
    // connection.
    bool endlessChunked = false;
  };

  // index counts the requests from 0.
  using Handler = std::function<Reply(const Request& request, int index)>;

  explicit FaultHttpServer(Handler handler);
  ~FaultHttpServer();
  FaultHttpServer(const FaultHttpServer&) = delete;
  FaultHttpServer& operator=(const FaultHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::vector<Request> Requests() const;
  // Body bytes written for the request of that index (so far).
  std::size_t BodyBytesSent(int index) const;
  void Stop();

 private:
  void AcceptLoop();
  void Serve(std::intptr_t fd);

  Handler handler_;
  std::intptr_t listenFd_ = -1;  // sockets (support/sockets.h)
  std::intptr_t stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex lock_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
  std::vector<std::size_t> sent_;
};

}  // namespace rc_test
