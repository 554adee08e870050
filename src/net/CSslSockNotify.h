// The SSL socket's notification sink: what the stream library calls. It
// steps the TLS handshake on read-ready and write-ready and turns the
// library's events into the socket's event operations.
#pragma once

#include <atomic>
#include <cstdint>

#include "relaycomms/zelcomms.h"

class SSLSocket;

class CSslSockNotify final : public INetStreamNotify {
 public:
  // A new sink for `socket` with one reference, or null.
  static CSslSockNotify* Create(SSLSocket* socket);

  std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) override;
  std::uint32_t RC_STDCALL AddRef() override;
  std::uint32_t RC_STDCALL Release() override;
  std::uint32_t RC_STDCALL OnReadReady() override;
  std::uint32_t RC_STDCALL OnWriteReady() override;
  std::uint32_t RC_STDCALL OnNetConnect(std::uint32_t error) override;
  std::uint32_t RC_STDCALL OnNetClose(std::uint32_t error) override;

  SSLSocket* Socket() const { return m_pcSock; }

 private:
  explicit CSslSockNotify(SSLSocket* socket) : m_pcSock(socket) {}
  ~CSslSockNotify() = default;

  std::atomic<std::int32_t> m_lRefCount{0};
  SSLSocket* m_pcSock;  // not counted: the socket outlives its streams
};
