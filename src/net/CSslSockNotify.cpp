#include "net/CSslSockNotify.h"

#include <new>

#include "base/log.h"
#include "net/StreamSocket.h"

CSslSockNotify* CSslSockNotify::Create(SSLSocket* socket) {
  auto* sink = new (std::nothrow) CSslSockNotify(socket);
  if (sink) sink->AddRef();
  return sink;
}

std::uint32_t CSslSockNotify::QueryInterface(const relaycomms::Guid& iid, void** out) {
  if (!out) return kStreamInvalidArg;
  if (iid == kIID_IUnknownBase || iid == kIID_INetStreamNotify || iid == kIID_INetStreamNotify2) {
    *out = static_cast<INetStreamNotify*>(this);
    AddRef();
    return 0;
  }
  return kStreamNoInterface;
}

std::uint32_t CSslSockNotify::AddRef() { return static_cast<std::uint32_t>(m_lRefCount.fetch_add(1) + 1); }

std::uint32_t CSslSockNotify::Release() {
  std::int32_t left = m_lRefCount.fetch_sub(1) - 1;
  if (left != 0) return static_cast<std::uint32_t>(left);
  // "Socknitify" is spelled so on purpose: log readers match this line as it is.
  LogPrintf("Socknitify Release, m_pcSock = NULL\n");
  m_pcSock = nullptr;
  delete this;
  return 0;
}

std::uint32_t CSslSockNotify::OnReadReady() {
  SSLSocket* sock = m_pcSock;
  NotificationScope inside(sock);
  if (!inside) return 0;
  try {
    if (sock->IsHandshaking()) {
      if (!sock->HandshakeStep()) {
        if (!sock->m_bConnected) {
          sock->LogConnectFailure(0);
          sock->OnConnect(kNetErrorRefused);
        } else {
          sock->m_bConnected = 0;
          sock->OnReceive(0);
        }
        return 0;
      }
      if (sock->IsHandshaking() || sock->TlsGone()) return 0;
      if (!sock->m_bConnected) {
        sock->m_bConnected = 1;
        sock->OnConnect(0);
        if (sock->GetPendingCount() == 0) return 0;
      }
    }
    // A pass that leaves the waiting count unchanged ends the drain, so a
    // receiver that takes nothing cannot make it spin.
    std::uint32_t previous = 0;
    for (;;) {
      sock->OnReceive(0);
      std::uint32_t pending = sock->GetPendingCount();
      if (pending == 0 || pending == previous) break;
      previous = pending;
    }
  } catch (...) {
    LogPrintf("GP in CSslSockNotify::OnReadReady\n");
  }
  return 0;
}

std::uint32_t CSslSockNotify::OnWriteReady() {
  SSLSocket* sock = m_pcSock;
  NotificationScope inside(sock);
  if (!inside) return 0;
  if (!sock->IsHandshaking()) {
    sock->OnSend(0);
    return 0;
  }
  if (!sock->HandshakeStep()) {
    if (!sock->m_bConnected) {
      sock->LogConnectFailure(0);
      sock->OnConnect(kNetErrorRefused);
    } else {
      sock->m_bConnected = 0;
      sock->OnSend(0);
    }
    return 0;
  }
  // A close on the owner's thread may have released the TLS stream during
  // the step; that is no completed handshake.
  if (sock->IsHandshaking() || sock->TlsGone()) return 0;
  if (sock->m_bConnected) {
    sock->OnSend(0);
  } else {
    sock->m_bConnected = 1;
    sock->OnConnect(0);
  }
  return 0;
}

std::uint32_t CSslSockNotify::OnNetConnect(std::uint32_t error) {
  SSLSocket* sock = m_pcSock;
  LogPrintf("OnNetConnect\n");
  NotificationScope inside(sock);
  if (!inside) return 0;
  if (error == 0)
    sock->m_bNetConnected = 1;
  else
    sock->LogConnectFailure(error);
  sock->OnNetConnect(error);
  return 0;
}

std::uint32_t CSslSockNotify::OnNetClose(std::uint32_t error) {
  SSLSocket* sock = m_pcSock;
  NotificationScope inside(sock);
  if (!inside) return 0;
  if (sock->IsHandshaking()) {
    // A connection that closes during the handshake failed to connect; no
    // close follows.
    sock->HandshakeStep();
    sock->LogConnectFailure(0);
    sock->OnConnect(kNetErrorRefused);
    return 0;
  }
  if (sock->GetPendingCount() > 0) OnReadReady();
  sock->OnClose(error);
  return 0;
}
