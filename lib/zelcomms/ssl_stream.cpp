// The TLS stream over a connection stream, stepped by its owner; the TLS
// engine under it is the system's own (posix/, win32/).
#include <algorithm>
#include <cstring>
#include <string>

#include "internal.h"

namespace zelcomms {

SslStream::~SslStream() {
  tls_.reset();
  if (conn_) conn_->Release();
}

std::uint32_t SslStream::QueryInterface(const relaycomms::Guid& iid, void** out) {
  if (!out) return kStreamInvalidArg;
  if (iid == kIID_IUnknownBase || iid == kIID_INetStream) {
    *out = static_cast<INetStream*>(this);
  } else if (iid == kIID_ISslStreamControl) {
    *out = static_cast<ISslStreamControl*>(this);
  } else if (iid == kIID_ISslStreamPending) {
    *out = static_cast<ISslStreamPending*>(this);
  } else if (iid == kIID_ISslStreamFailure) {
    *out = static_cast<ISslStreamFailure*>(this);
  } else if (iid == kIID_IStreamReadRequest) {
    *out = static_cast<IStreamReadRequest*>(this);
  } else {
    return kStreamNoInterface;
  }
  AddRef();
  return 0;
}

std::uint32_t SslStream::AddRef() {
  std::uint64_t add = Transient() ? kTransient + 1 : 1;
  return static_cast<std::uint32_t>(refs_.fetch_add(add) + add);
}

std::uint32_t SslStream::Release() {
  if (Transient() && (refs_.load() >> 32) != 0) {
    std::uint64_t old = refs_.fetch_sub(kTransient + 1);
    return static_cast<std::uint32_t>(old - 1);  // never the last: an owner ends it
  }
  std::uint64_t old = refs_.fetch_sub(1);
  std::uint32_t left = static_cast<std::uint32_t>(old) - 1;
  std::uint32_t transient = static_cast<std::uint32_t>(old >> 32);
  if (left > transient) return left;
  // A notification still running may query this stream while the release
  // below waits for it; its AddRef and Release pairs must not end it twice.
  if (dying_.exchange(true)) return left;
  // The connection's notifications drive this stream through its owner:
  // none may be running on it while it goes.
  if (conn_) conn_->StopNotifications();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tls_ && !failed_ && !fatal_ && tls_->Finished()) tls_->Shutdown();
  }
  delete this;
  return 0;
}

std::uint32_t SslStream::Open(std::uintptr_t argument) {
  auto* given = reinterpret_cast<INetStream*>(argument);
  if (!given) return kStreamInvalidArg;
  // Only a connection stream of this library can carry the TLS stream.
  auto* conn = dynamic_cast<ConnStream*>(given);
  if (!conn) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_) return kStreamFailed;
  conn->AddRef();
  conn_ = conn;
  return 0;
}

std::uint32_t SslStream::Connect() { return kStreamNotImplemented; }
std::uint32_t SslStream::Reserved() { return kStreamNotImplemented; }

bool SslStream::StartLocked() {
  if (started_) return tls_ != nullptr;
  started_ = true;
  if (!conn_) return false;
  std::string host = conn_->Host();
  if (host.empty()) return false;
  tls_ = NewTlsSession(conn_, host);
  return tls_ != nullptr;
}

std::uint32_t SslStream::IsHandshaking() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!conn_) return 0;
  if (failed_) return 1;
  // After a fatal error the engine may no longer count the handshake finished; the
  // stream has ended, and no handshake is under way.
  if (fatal_) return 0;
  return (!tls_ || !tls_->Finished()) ? 1 : 0;
}

std::uint32_t SslStream::GetFailureText(char* buffer, std::uint32_t capacity) {
  if (!buffer || capacity == 0) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = std::min<std::size_t>(failText_.size(), capacity - 1);
  std::memcpy(buffer, failText_.data(), n);
  buffer[n] = 0;
  return 0;
}

std::uint32_t SslStream::HandshakeStep() {
  bool abort = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return kStreamFailed;
    if (!StartLocked()) {
      failed_ = true;
      abort = true;
      failText_ = "the TLS connection could not be set up";
    } else if (!tls_->Finished() && tls_->Handshake(&failText_) == TlsSession::Step::Failed) {
      failed_ = true;
      abort = true;
    }
  }
  if (!abort) return 0;
  // A failed handshake is final: the transport goes without a close report,
  // so the owner hears of the failure exactly once.
  if (conn_) conn_->Abort();
  return kStreamFailed;
}

std::uint32_t SslStream::GetPending(std::uint32_t* count) {
  if (!count) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  *count = (tls_ && !failed_) ? static_cast<std::uint32_t>(tls_->Pending()) : 0;
  return 0;
}

std::uint32_t SslStream::RequestRead() {
  if (conn_) conn_->RequestRead();
  return 0;
}

std::uint32_t SslStream::Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) {
  if (!count || (!buffer && capacity)) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!tls_ || failed_ || !tls_->Finished()) return kStreamFailed;
  std::size_t got = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (got < capacity) {
    std::size_t n = 0;
    const TlsSession::ReadResult r = tls_->Read(out + got, capacity - got, &n);
    if (r == TlsSession::ReadResult::Data) {
      got += n;
      continue;
    }
    if (r == TlsSession::ReadResult::Wait) break;
    const bool closeNotify = r == TlsSession::ReadResult::Closed;
    // The peer's close_notify, a fatal alert, bytes that are not TLS, or the
    // transport ending without close_notify: no more data can come, and the
    // connection is reported closed once the bytes read so far are taken
    // (the caller gets them first).
    if (!closeNotify) fatal_ = true;
    if (conn_) conn_->EndFromAbove(closeNotify ? 0 : kNetErrorAborted);
    if (got == 0 && !closeNotify) return kStreamFailed;
    break;
  }
  *count = static_cast<std::uint32_t>(got);
  return 0;
}

std::uint32_t SslStream::Write(const void* data, std::uint32_t length, std::uint32_t* count) {
  if (!count || (!data && length)) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!tls_ || failed_ || !tls_->Finished()) return kStreamFailed;
  if (length == 0) {
    *count = 0;
    return 0;
  }
  // Refuse up front what the connection could not queue whole: a record cut
  // short would break the TLS stream for good.
  if (!conn_->CanQueue(std::uint64_t{length} + length / 8 + 4096)) return kStreamFailed;
  if (!tls_->Write(data, length)) return kStreamFailed;
  *count = length;
  return 0;
}

}  // namespace zelcomms

// ------------------------------------------------------------------ export

RC_EXPORT std::uint32_t CreateStream(INetStream** out, INetStreamNotify* sink, const char* address,
                                     std::uint32_t flags) {
  using namespace zelcomms;
  if (!out) return kStreamInvalidArg;
  if (flags == kStreamConnection) {
    if (!sink) return kStreamInvalidArg;
    auto conn = std::make_shared<ConnStream>(sink);
    conn->Pin(conn);
    if (address && conn->Open(reinterpret_cast<std::uintptr_t>(address)) != 0) {
      conn->Release();
      return kStreamInvalidArg;
    }
    *out = conn.get();
    return 0;
  }
  if (flags == kStreamSslClientVerified) {
    if (sink || address) return kStreamInvalidArg;
    *out = static_cast<INetStream*>(new SslStream());
    return 0;
  }
  return kStreamInvalidArg;
}
