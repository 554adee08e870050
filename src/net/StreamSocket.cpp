/*
 * Carries the module's bytes to and from the stream library, first over a plain connection stream
 * and then, in SSLSocket, over a TLS stream opened on top of it. Create must succeed before
 * Connect can do anything. Connect drives the lower stream, while Send and Receive use the TLS
 * stream and give -1 until m_bConnected is set. The sink enters through a gate that counts running
 * notifications per thread. ReleaseStreams shuts that gate, releases the streams from the top down
 * and waits for other threads to leave.
 */
#include "net/StreamSocket.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "net/CSslSockNotify.h"

// ------------------------------------------------------------ StreamSocket

StreamSocket::~StreamSocket() { StreamSocket::Close(); }

void StreamSocket::Close() {
  if (INetStream* stream = m_pcStream.exchange(nullptr)) stream->Release();
  if (INetStreamNotify* sink = m_pcNotify.exchange(nullptr)) sink->Release();
}

bool StreamSocket::Connect(const char* host, long port) {
  INetStream* stream = m_pcStream;
  if (!stream) return false;
  char address[512];
  // A host and port longer than 511 characters together are cut short, not overrun.
  std::snprintf(address, sizeof address, "%s:%ld", host, port);
  if (stream->Open(reinterpret_cast<std::uintptr_t>(address)) != 0) return false;
  return stream->Connect() == 0;
}

std::int32_t StreamSocket::Send(const std::uint8_t* data, std::uint32_t length) {
  INetStream* stream = m_pcStream;
  if (!stream) return -1;
  // In: the bytes offered. Out: the bytes taken, which can differ from length. A failed Write
  // gives -1, so 0 still means success.
  std::uint32_t count = length;
  if (stream->Write(data, length, &count) != 0) return -1;
  return static_cast<std::int32_t>(count);
}

std::int32_t StreamSocket::Receive(std::uint8_t* buffer, std::uint32_t capacity) {
  INetStream* stream = m_pcStream;
  if (!stream) return -1;
  std::uint32_t count = capacity;
  if (stream->Read(buffer, capacity, &count) != 0) return -1;
  return static_cast<std::int32_t>(count);
}

bool StreamSocket::SetSockNotify(INetStreamNotify* sink) {
  // On failure the exchange writes the held sink into this local, which is dropped; the caller
  // then still owns its reference.
  INetStreamNotify* none = nullptr;
  return m_pcNotify.compare_exchange_strong(none, sink);
}

bool StreamSocket::GetSockNotify(INetStreamNotify** out) {
  INetStreamNotify* sink = m_pcNotify;
  if (!sink) return false;
  sink->AddRef();
  *out = sink;
  return true;
}

void StreamSocket::OnReceive(std::uint32_t) {}
void StreamSocket::OnSend(std::uint32_t) {}
void StreamSocket::OnConnect(std::uint32_t) {}
void StreamSocket::OnClose(std::uint32_t) {}

// --------------------------------------------------------------- SSLSocket

SSLSocket::SSLSocket() { LogPrintf("SSLSocket constructor\n"); }

SSLSocket::~SSLSocket() {
  LogPrintf("SSLSocket Destructor\n");
  SSLSocket::Close();
}

void SSLSocket::Close() {
  LogPrintf("SSLSocket::Close\n");
  ReleaseStreams();
}

void SSLSocket::ReleaseStreams() {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(gateMutex_);
    // Never set back, so the gate stays shut to other threads after the first close.
    closing_ = true;
    closers_.push_back(self);
  }
  // The TLS stream goes first: its release stops the connection's
  // notifications and waits for one that is running elsewhere.
  INetStream* tls;
  {
    // The lock covers only the exchange. Release waits for a running notification, and that one
    // may itself be waiting for this lock in RequestRead.
    std::lock_guard<std::mutex> use(streamUse_);
    tls = m_pcSslStream.exchange(nullptr);
  }
  if (tls) tls->Release();
  // A standing connection reports its close during this release.
  if (INetStream* stream = m_pcStream.exchange(nullptr)) stream->Release();
  if (INetStreamNotify* sink = m_pcNotify.exchange(nullptr)) sink->Release();
  // Cleared after the releases, because a sink call running during them may still set it to 1.
  m_bConnected = 0;
  std::unique_lock<std::mutex> lock(gateMutex_);
  // A close that began on the notification thread may still be unwinding
  // through this socket; it must be gone before the owner may destroy it.
  gateIdle_.wait(lock, [&] {
    // The closing thread's own entries are skipped: a close called from inside a notification
    // would otherwise wait for itself forever.
    for (const auto& t : inside_)
      if (t.thread != self && t.count > 0) return false;
    return true;
  });
  // Removes one entry only. If a handler closes again during the release, this thread is listed
  // twice, and the outer close must stay listed after the inner one ends.
  for (auto it = closers_.begin(); it != closers_.end(); ++it)
    if (*it == self) {
      closers_.erase(it);
      break;
    }
}

bool SSLSocket::EnterNotification() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(gateMutex_);
  if (closing_) {
    bool closer = false;
    for (const auto& t : closers_) closer |= t == self;
    if (!closer) return false;
  }
  // Calls nest: OnNetClose may call OnReadReady on the same thread, which makes the count 2, and
  // the entry goes only after both have left.
  for (auto& t : inside_)
    if (t.thread == self) {
      ++t.count;
      return true;
    }
  inside_.push_back({self, 1});
  return true;
}

void SSLSocket::LeaveNotification() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(gateMutex_);
  for (auto it = inside_.begin(); it != inside_.end(); ++it)
    if (it->thread == self) {
      if (--it->count == 0) inside_.erase(it);
      break;
    }
  // Under the lock: the closer that this wakes may destroy the socket, and
  // the condition variable with it, as soon as it sees the gate empty.
  gateIdle_.notify_all();
}

bool SSLSocket::Create() {
  if (m_pcStream || m_pcNotify) return false;
  INetStreamNotify* sink = nullptr;
  // Leaves two references to the sink: one held in m_pcNotify, one in this local. The failure path
  // below gives back both.
  if (!GetSockNotify(&sink)) return false;
  INetStream* stream = nullptr;
  if (CreateStream(&stream, sink, nullptr, kStreamConnection) != 0) {
    sink->Release();
    if (INetStreamNotify* own = m_pcNotify.exchange(nullptr)) own->Release();
    return false;
  }
  m_pcStream = stream;
  sink->Release();  // the library keeps its own reference
  INetStream* tls = nullptr;
  if (CreateStream(&tls, nullptr, nullptr, kStreamSslClientVerified) != 0) {
    Close();
    return false;
  }
  // Stored before Open, so that the Close on a failed Open releases it too.
  m_pcSslStream = tls;
  stream->AddRef();
  std::uint32_t opened = tls->Open(reinterpret_cast<std::uintptr_t>(stream));
  stream->Release();
  if (opened != 0) {
    Close();
    return false;
  }
  return true;
}

bool SSLSocket::Connect(const char* host, long port) {
  INetStream* stream = m_pcStream;
  if (!stream) {
    m_bConnected = 0;
    return false;
  }
  char address[512];
  std::snprintf(address, sizeof address, "%s:%ld", host, port);
  // Kept before the attempt starts, since a failure can be logged from the library's thread before
  // this call returns.
  std::memcpy(address_, address, sizeof address);
  if (stream->Open(reinterpret_cast<std::uintptr_t>(address)) != 0) {
    m_bConnected = 0;
    return false;
  }
  // False also covers an attempt still under way; its outcome arrives through OnConnect.
  bool connected = stream->Connect() == 0;
  // Only an immediate connection is recorded here. Otherwise the flag is
  // left alone: the library may already have run the whole handshake on
  // its own thread and set it, and clearing it now would leave an
  // established connection whose every read is refused.
  if (connected) m_bConnected = 1;
  return connected;
}

void SSLSocket::RequestRead() {
  // Held to the end, so a close cannot take and release the TLS stream while the request is being
  // made.
  std::lock_guard<std::mutex> use(streamUse_);
  INetStream* tls = m_pcSslStream;
  if (!tls) return;
  IStreamReadRequest* request = nullptr;
  if (tls->QueryInterface(kIID_IStreamReadRequest, reinterpret_cast<void**>(&request)) != 0) return;
  request->RequestRead();
  request->Release();
}

std::int32_t SSLSocket::Send(const std::uint8_t* data, std::uint32_t length) {
  INetStream* tls = m_pcSslStream;
  if (!m_bConnected || !tls) return -1;
  std::uint32_t count = length;
  if (tls->Write(data, length, &count) != 0) return -1;
  return static_cast<std::int32_t>(count);
}

std::int32_t SSLSocket::Receive(std::uint8_t* buffer, std::uint32_t capacity) {
  INetStream* tls = m_pcSslStream;
  // After a failed handshake step on a standing connection the sink clears the flag before it
  // calls OnReceive, so the reader gets -1 here and stops.
  if (!m_bConnected || !tls) return -1;
  std::uint32_t count = capacity;
  if (tls->Read(buffer, capacity, &count) != 0) return -1;
  return static_cast<std::int32_t>(count);
}

bool SSLSocket::GetSockNotify(INetStreamNotify** out) {
  if (!m_pcNotify) {
    CSslSockNotify* sink = CSslSockNotify::Create(this);
    if (!sink) return false;
    // If another sink was stored in the meantime, the surplus one is released and the stored one
    // is handed out.
    if (!SetSockNotify(sink)) sink->Release();
  }
  return StreamSocket::GetSockNotify(out);
}

void SSLSocket::OnNetConnect(std::uint32_t error) {
  // Success is reported by the end of the handshake instead.
  if (error != 0) OnConnect(error);
}

std::uint32_t SSLSocket::IsHandshaking() {
  INetStream* tls = m_pcSslStream;
  // 0 means a missing TLS stream as well as a finished handshake, which is why the sink also asks
  // TlsGone.
  if (!tls) return 0;
  ISslStreamControl* control = nullptr;
  if (tls->QueryInterface(kIID_ISslStreamControl, reinterpret_cast<void**>(&control)) != 0) return 0;
  std::uint32_t result = control->IsHandshaking();
  control->Release();
  return result;
}

bool SSLSocket::HandshakeStep() {
  INetStream* tls = m_pcSslStream;
  if (!tls) return false;
  ISslStreamControl* control = nullptr;
  if (tls->QueryInterface(kIID_ISslStreamControl, reinterpret_cast<void**>(&control)) != 0) return false;
  // True says only that the step did not fail; the handshake may need more steps, so the sink asks
  // IsHandshaking again.
  bool ok = control->HandshakeStep() == 0;
  control->Release();
  return ok;
}

void SSLSocket::LogConnectFailure(std::uint32_t netError) {
  char reason[512] = "";
  switch (netError) {
    case 0: {
      ISslStreamFailure* failure = nullptr;
      INetStream* tls = m_pcSslStream;
      if (tls && tls->QueryInterface(kIID_ISslStreamFailure, reinterpret_cast<void**>(&failure)) == 0) {
        failure->GetFailureText(reason, sizeof reason);
        failure->Release();
      }
      // Also reached when the TLS stream is already gone or offers no failure text.
      if (!reason[0]) std::snprintf(reason, sizeof reason, "TLS handshake failed");
      break;
    }
    case 10061: std::snprintf(reason, sizeof reason, "connection refused"); break;
    case 10060: std::snprintf(reason, sizeof reason, "timed out"); break;
    case 10065: std::snprintf(reason, sizeof reason, "host unreachable"); break;
    case 10051: std::snprintf(reason, sizeof reason, "network unreachable"); break;
    case 10049: std::snprintf(reason, sizeof reason, "address not available"); break;
    case 11001: std::snprintf(reason, sizeof reason, "host not found"); break;
    // A code without its own text is logged as a number: 10054 gives "network error 10054".
    default: std::snprintf(reason, sizeof reason, "network error %u", static_cast<unsigned>(netError));
  }
  LogPrintf("Connect to %s failed: %s\n", address_[0] ? address_ : "(no address)", reason);
}

std::uint32_t SSLSocket::GetPendingCount() {
  INetStream* tls = m_pcSslStream;
  if (!tls) return 0;
  ISslStreamPending* pending = nullptr;
  if (tls->QueryInterface(kIID_ISslStreamPending, reinterpret_cast<void**>(&pending)) != 0) return 0;
  // Starts at 0 because GetPending's status is not checked: a call that leaves it untouched counts
  // as nothing waiting, which ends the sink's drain.
  std::uint32_t count = 0;
  pending->GetPending(&count);
  pending->Release();
  return count;
}
