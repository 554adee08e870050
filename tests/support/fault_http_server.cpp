/*
 * Accepts loopback connections on one thread and hands each to a worker thread that reads a single
 * request, records it, asks the handler for a reply and plays that reply out, faults included. The
 * position of a request in requests_ is the index given to the handler and the slot in sent_ that
 * counts its body bytes. lock_ guards both lists and the worker list. Blocking waits also watch
 * stopPipe_[0], so one wake-up from Stop releases the accept thread and the workers.
 */
#include "support/fault_http_server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/sockets.h"

namespace rc_test {

namespace {

namespace net = rctest::sockets;

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Starts at the first line break, which skips the request line. The colon must sit exactly at
// name.size(), so "Range" matches "Range: bytes=0-9" (colon at 5), and the comparison cannot run
// past the line. The last header has no line break after it, since Serve cuts the head before the
// blank line.
std::string FaultHttpServer::Request::Header(const std::string& name) const {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end;
  }
  return "";
}

FaultHttpServer::FaultHttpServer(Handler handler) : handler_(std::move(handler)) {
  // The wake-up pair and the listener must exist before the accept thread starts, because its loop
  // waits on both at once.
  if (!net::WakePair(stopPipe_)) throw std::runtime_error("no wake-up pair");
  listenFd_ = net::ListenLoopback(&port_);
  if (listenFd_ == net::kNone) throw std::runtime_error("cannot listen on loopback");
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

FaultHttpServer::~FaultHttpServer() { Stop(); }

std::string FaultHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<FaultHttpServer::Request> FaultHttpServer::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

// An index with no request yet gives 0. An ordinary reply is counted only once its whole body part
// has been sent, an endless one piece by piece.
std::size_t FaultHttpServer::BodyBytesSent(int index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return index >= 0 && static_cast<std::size_t>(index) < sent_.size() ? sent_[index] : 0;
}

// Only the first call does the work, so the destructor may follow an explicit Stop. The accept
// thread is joined first, after which no new worker can appear.
void FaultHttpServer::Stop() {
  if (stopping_.exchange(true)) return;
  net::Wake(stopPipe_[1]);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    workers.swap(workers_);
  }
  // Joined without holding lock_, because a worker may still need it to record its request or
  // count bytes. The sockets are closed only after their last users have ended.
  for (auto& t : workers) t.join();
  net::Close(listenFd_);
  net::Close(stopPipe_[0]);
  net::Close(stopPipe_[1]);
}

void FaultHttpServer::AcceptLoop() {
  for (;;) {
    int ready = net::Wait(listenFd_, false, stopPipe_[0]);
    if (ready == 0) return;
    if (ready < 0) continue;
    net::Handle fd = net::Accept(listenFd_);
    if (fd == net::kNone) continue;
    std::lock_guard<std::mutex> guard(lock_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FaultHttpServer::Serve(std::intptr_t fd) {
  // Waits for the client's data or its leaving, or for Stop; false on either end.
  auto waitReadable = [&]() { return net::Wait(fd, false, stopPipe_[0]) == 1; };
  std::string data;
  char buffer[8192];
  std::size_t headEnd;
  // Reads until the blank line that ends the head. A client that leaves early, or sends over 1 MiB
  // without one, is dropped unrecorded.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > 1 << 20 || !waitReadable()) {
      net::Close(fd);
      return;
    }
    long n = net::Recv(fd, buffer, sizeof buffer);
    if (n <= 0) {
      net::Close(fd);
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  request.head = data.substr(0, headEnd);
  // For "GET /file HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from
  // position 4.
  std::size_t sp1 = request.head.find(' ');
  std::size_t sp2 = request.head.find(' ', sp1 + 1);
  request.method = request.head.substr(0, sp1);
  request.target = request.head.substr(sp1 + 1, sp2 - sp1 - 1);
  // Without a Content-Length header this is 0 and no further body is awaited. Bytes that arrived
  // together with the head already count towards the body.
  std::size_t bodyLength = std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
  request.body = data.substr(headEnd + 4);
  while (request.body.size() < bodyLength && waitReadable()) {
    long n = net::Recv(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  int index;
  {
    // Both lists grow under one lock, so the same index fits both even when connections overlap.
    std::lock_guard<std::mutex> guard(lock_);
    index = static_cast<int>(requests_.size());
    requests_.push_back(request);
    sent_.push_back(0);
  }
  // Called without lock_, so the handler may itself call Requests(). Handlers of parallel
  // connections can run at the same time.
  Reply reply = handler_(request, index);
  if (reply.hangUp) {
    net::Close(fd);
    return;
  }
  auto countSent = [&](std::size_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    sent_[index] += n;
  };
  if (reply.endlessChunked) {
    // With sendLength cleared the body is not even chunked: it has no end
    // the client could know of.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n" +
                       reply.extraHeaders + (reply.sendLength ? "Transfer-Encoding: chunked\r\n" : "") +
                       "Connection: close\r\n\r\n";
    std::string piece = reply.body.empty() ? std::string(16384, 'z') : reply.body;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    // The chunk size is hexadecimal: the 16384-byte filler goes out after "4000". Only the piece,
    // not this framing, is counted as body bytes.
    std::string chunk = reply.sendLength ? size + piece + "\r\n" : piece;
    bool ok = net::SendAll(fd, head.data(), head.size());
    while (ok && !stopping_) {
      // A client that stops reading without leaving must not keep Stop waiting.
      if (net::Wait(fd, true, stopPipe_[0]) != 1) break;
      ok = net::SendAll(fd, chunk.data(), chunk.size());
      if (ok) countSent(piece.size());
    }
    net::Close(fd);
    return;
  }

  int status = reply.status;
  std::string headers = reply.extraHeaders;
  std::string body = reply.body;
  std::string range = request.Header("Range");
  if (status == 200 && !reply.ignoreRange && range.rfind("bytes=", 0) == 0) {
    std::size_t dash = range.find('-');
    std::size_t total = body.size();
    std::size_t from = std::strtoul(range.c_str() + 6, nullptr, 10);
    std::size_t to = dash + 1 < range.size() ? std::strtoul(range.c_str() + dash + 1, nullptr, 10) : total - 1;
    if (to >= total) to = total - 1;
    if (from >= total) {
      status = 416;
      headers += "Content-Range: bytes */" + std::to_string(total) + "\r\n";
      body.clear();
    } else {
      status = 206;
      headers += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                 std::to_string(total) + "\r\n";
      body = body.substr(from, to - from + 1);
    }
  }
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" + headers;
  if (reply.sendLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (net::SendAll(fd, head.data(), head.size()) && request.method != "HEAD") {
    // The limits count within the slice, if one was cut. Content-Length still names the full size,
    // so a 10000-byte body with cutAfter 5000 ends visibly short. If cutAfter and stallAfter are
    // equal, the stall wins.
    std::size_t limit = std::min({body.size(), reply.cutAfter, reply.stallAfter});
    bool sentBody = net::SendAll(fd, body.data(), limit);
    if (sentBody) countSent(limit);
    if (sentBody && limit < body.size() && reply.stallAfter == limit) {
      while (waitReadable() && net::Recv(fd, buffer, sizeof buffer) > 0) {
      }
    }
  }
  net::Close(fd);
}

}  // namespace rc_test
