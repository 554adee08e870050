#include "net/StreamSocket.h"

#include <cstdio>

#include "module/log.h"
#include "net/CSslSockNotify.h"

// ------------------------------------------------------------ StreamSocket

StreamSocket::~StreamSocket() { StreamSocket::Close(); }

void StreamSocket::Close() {
  if (INetStream* stream = m_pcStream) {
    stream->Release();
    m_pcStream = nullptr;
  }
  if (INetStreamNotify* sink = m_pcNotify) {
    m_pcNotify = nullptr;
    sink->Release();
  }
}

bool StreamSocket::Connect(const char* host, long port) {
  if (!m_pcStream) return false;
  char address[512];
  std::snprintf(address, sizeof address, "%s:%ld", host, port);
  if (m_pcStream->Open(reinterpret_cast<std::uintptr_t>(address)) != 0) return false;
  return m_pcStream->Connect() == 0;
}

std::int32_t StreamSocket::Send(const std::uint8_t* data, std::uint32_t length) {
  if (!m_pcStream) return -1;
  std::uint32_t count = length;
  if (m_pcStream->Write(data, length, &count) != 0) return -1;
  return static_cast<std::int32_t>(count);
}

std::int32_t StreamSocket::Receive(std::uint8_t* buffer, std::uint32_t capacity) {
  if (!m_pcStream) return -1;
  std::uint32_t count = capacity;
  if (m_pcStream->Read(buffer, capacity, &count) != 0) return -1;
  return static_cast<std::int32_t>(count);
}

bool StreamSocket::SetSockNotify(INetStreamNotify* sink) {
  if (m_pcNotify) return false;
  m_pcNotify = sink;
  return true;
}

bool StreamSocket::GetSockNotify(INetStreamNotify** out) {
  if (!m_pcNotify) return false;
  m_pcNotify->AddRef();
  *out = m_pcNotify;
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
  // The TLS stream goes first: its release waits until no notification of
  // the connection runs elsewhere, so the fields below are not read while
  // they change.
  if (INetStream* tls = m_pcSslStream) {
    tls->Release();
    m_pcSslStream = nullptr;
  }
  if (INetStream* stream = m_pcStream) {
    stream->Release();  // a standing connection reports its close here
    m_pcStream = nullptr;
  }
  if (INetStreamNotify* sink = m_pcNotify) {
    m_pcNotify = nullptr;
    sink->Release();
  }
  m_bConnected = 0;
}

bool SSLSocket::Create() {
  if (m_pcStream || m_pcNotify) return false;
  INetStreamNotify* sink = nullptr;
  if (!GetSockNotify(&sink)) return false;
  if (CreateStream(&m_pcStream, sink, nullptr, kStreamConnection) != 0) {
    m_pcStream = nullptr;
    sink->Release();
    INetStreamNotify* own = m_pcNotify;
    m_pcNotify = nullptr;
    own->Release();
    return false;
  }
  sink->Release();  // the library keeps its own reference
  if (CreateStream(&m_pcSslStream, nullptr, nullptr, kStreamSslClientVerified) != 0) {
    m_pcSslStream = nullptr;
    Close();
    return false;
  }
  m_pcStream->AddRef();
  std::uint32_t opened = m_pcSslStream->Open(reinterpret_cast<std::uintptr_t>(m_pcStream));
  m_pcStream->Release();
  if (opened != 0) {
    Close();
    return false;
  }
  return true;
}

bool SSLSocket::Connect(const char* host, long port) {
  if (!m_pcStream) {
    m_bConnected = 0;
    return false;
  }
  char address[512];
  std::snprintf(address, sizeof address, "%s:%ld", host, port);
  if (m_pcStream->Open(reinterpret_cast<std::uintptr_t>(address)) != 0) {
    m_bConnected = 0;
    return false;
  }
  bool connected = m_pcStream->Connect() == 0;
  m_bConnected = connected ? 1 : 0;
  return connected;
}

std::int32_t SSLSocket::Send(const std::uint8_t* data, std::uint32_t length) {
  if (!m_bConnected || !m_pcSslStream) return -1;
  std::uint32_t count = length;
  if (m_pcSslStream->Write(data, length, &count) != 0) return -1;
  return static_cast<std::int32_t>(count);
}

std::int32_t SSLSocket::Receive(std::uint8_t* buffer, std::uint32_t capacity) {
  if (!m_bConnected || !m_pcSslStream) return -1;
  std::uint32_t count = capacity;
  if (m_pcSslStream->Read(buffer, capacity, &count) != 0) return -1;
  return static_cast<std::int32_t>(count);
}

bool SSLSocket::GetSockNotify(INetStreamNotify** out) {
  if (!m_pcNotify) {
    CSslSockNotify* sink = CSslSockNotify::Create(this);
    if (!sink) return false;
    SetSockNotify(sink);
  }
  m_pcNotify->AddRef();
  *out = m_pcNotify;
  return true;
}

void SSLSocket::OnNetConnect(std::uint32_t error) {
  // Success is reported by the end of the handshake instead.
  if (error != 0) OnConnect(error);
}

std::uint32_t SSLSocket::IsHandshaking() {
  if (!m_pcSslStream) return 0;
  ISslStreamControl* control = nullptr;
  if (m_pcSslStream->QueryInterface(kIID_ISslStreamControl, reinterpret_cast<void**>(&control)) != 0)
    return 0;
  std::uint32_t result = control->IsHandshaking();
  control->Release();
  return result;
}

bool SSLSocket::HandshakeStep() {
  if (!m_pcSslStream) return false;
  ISslStreamControl* control = nullptr;
  if (m_pcSslStream->QueryInterface(kIID_ISslStreamControl, reinterpret_cast<void**>(&control)) != 0)
    return false;
  bool ok = control->HandshakeStep() == 0;
  control->Release();
  return ok;
}

std::uint32_t SSLSocket::GetPendingCount() {
  if (!m_pcSslStream) return 0;
  ISslStreamPending* pending = nullptr;
  if (m_pcSslStream->QueryInterface(kIID_ISslStreamPending, reinterpret_cast<void**>(&pending)) != 0)
    return 0;
  std::uint32_t count = 0;
  pending->GetPending(&count);
  pending->Release();
  return count;
}
