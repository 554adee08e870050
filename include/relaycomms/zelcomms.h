// The stream library (libZelcomms.so): byte streams to a server, created by
// its one export CreateStream. A connection stream carries TCP to "host:port"
// and reports what happens on it to a notification object; an SSL stream is
// opened on a connection stream and carries TLS over it.
//
//   INetStream* conn;  CreateStream(&conn, sink, nullptr, kStreamConnection);
//   INetStream* tls;   CreateStream(&tls, nullptr, nullptr, kStreamSslClientVerified);
//   tls->Open(reinterpret_cast<std::uintptr_t>(conn));
//   conn->Open(reinterpret_cast<std::uintptr_t>("host:port"));
//   conn->Connect();   // not yet established: the sink hears the rest
//
// Threads: the library has one notification thread; every sink call of every
// stream is made on it, one at a time, except OnNetClose during a last
// Release (made on the releasing thread). Read, Write and the SSL stream's
// handshake operations may be called from any thread: the library
// serialises them per stream.
//
// Lifetime: a sink may be called while the last reference of its stream is
// being released, never after that Release has returned. A last Release
// made on another thread waits for a notification of that stream that is
// running at the time, so the releasing thread must not hold a lock that the
// stream's notifications take. A Release made from inside one of the
// stream's own notifications does not wait.
#pragma once

#include <cstdint>

#include "relaycomms/types.h"

// The tables below use RC_STDCALL and the export CreateStream is a plain C
// function (RC_CDECL): relaycomms/types.h says why.

// Interface ids.
constexpr relaycomms::Guid kIID_IUnknownBase = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr relaycomms::Guid kIID_INetStreamNotify = {
    0x7E32EFF5, 0xEB38, 0x11D1, {0xAD, 0xA0, 0x00, 0x4F, 0x49, 0x02, 0x07, 0x53}};
constexpr relaycomms::Guid kIID_INetStreamNotify2 = {
    0x7E32EFF6, 0xEB38, 0x11D1, {0xAD, 0xA0, 0x00, 0x4F, 0x49, 0x02, 0x07, 0x53}};
// Both streams answer this id with the stream itself.
constexpr relaycomms::Guid kIID_INetStream = {
    0x7E32EFF7, 0xEB38, 0x11D1, {0xAD, 0xA0, 0x00, 0x4F, 0x49, 0x02, 0x07, 0x53}};
constexpr relaycomms::Guid kIID_ISslStreamControl = {
    0x7E32EFF8, 0xEB38, 0x11D1, {0xAD, 0xA0, 0x00, 0x4F, 0x49, 0x02, 0x07, 0x53}};
constexpr relaycomms::Guid kIID_ISslStreamPending = {
    0x7E32EFF9, 0xEB38, 0x11D1, {0xAD, 0xA0, 0x00, 0x4F, 0x49, 0x02, 0x07, 0x53}};
// The SSL stream's way for a receiver that stopped reading to ask for the
// read-ready notification again (IStreamReadRequest below).
constexpr relaycomms::Guid kIID_IStreamReadRequest = {
    0x7E32EFFA, 0xEB38, 0x11D1, {0xAD, 0xA0, 0x00, 0x4F, 0x49, 0x02, 0x07, 0x53}};
// The SSL stream's reason for a failed handshake (ISslStreamFailure below).
constexpr relaycomms::Guid kIID_ISslStreamFailure = {
    0x7E32EFFB, 0xEB38, 0x11D1, {0xAD, 0xA0, 0x00, 0x4F, 0x49, 0x02, 0x07, 0x53}};

// CreateStream flags.
//   0x01000000  a TCP connection stream (a sink is required; the address may
//               come now or with Open).
//   0x80000000  an SSL stream; 0x03000000 layers it on a connection stream
//               given to Open; 0x1 makes it the client end.
//   0x00000008  with an SSL stream: verify the server, i.e. its certificate
//               chain up to a trusted root and that the certificate names the
//               host the connection stream was opened on. The library offers
//               no unverified TLS: SSL flags without this bit are refused.
constexpr std::uint32_t kStreamConnection = 0x01000000u;
constexpr std::uint32_t kStreamSslClient = 0x83000001u;
constexpr std::uint32_t kStreamSslVerifyPeer = 0x00000008u;
constexpr std::uint32_t kStreamSslClientVerified = kStreamSslClient | kStreamSslVerifyPeer;

// Result codes of the library besides 0.
constexpr std::uint32_t kStreamPending = 0x8000000Au;      // Connect: not yet established
constexpr std::uint32_t kStreamFailed = 0x80004005u;       // generic failure
constexpr std::uint32_t kStreamInvalidArg = 0x80070057u;   // bad argument or flags
constexpr std::uint32_t kStreamNoInterface = 0x80004002u;  // QueryInterface
constexpr std::uint32_t kStreamNotImplemented = 0x80004001u;

// Error values passed to OnNetConnect and OnNetClose: 0 or a Windows sockets
// code (10061 refused, 10060 timed out, 10054 reset, 10051/10065
// unreachable, 11001 host not found, 10022 bad address, 10053 aborted: the
// TLS stream ended with a fatal alert or bytes that are not TLS).
constexpr std::uint32_t kNetErrorRefused = 10061;
constexpr std::uint32_t kNetErrorAborted = 10053;

// What the library calls on the object given to CreateStream. Results mean
// nothing to the library.
class INetStreamNotify {
 public:
  virtual std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  virtual std::uint32_t RC_STDCALL OnReadReady() = 0;                      // data waits to be read
  virtual std::uint32_t RC_STDCALL OnWriteReady() = 0;                     // the stream can take data
  virtual std::uint32_t RC_STDCALL OnNetConnect(std::uint32_t error) = 0;  // 0: transport up
  virtual std::uint32_t RC_STDCALL OnNetClose(std::uint32_t error) = 0;    // transport closed

 protected:
  ~INetStreamNotify() = default;
};

class INetStream {
 public:
  virtual std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  // *count holds the capacity on entry and the bytes placed on success
  // (which may be 0 when nothing waits).
  virtual std::uint32_t RC_STDCALL Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) = 0;
  // Takes the whole buffer or nothing: what the kernel cannot take yet is
  // kept by the library and sent as the peer reads. *count holds the length
  // on entry and the bytes taken on success.
  virtual std::uint32_t RC_STDCALL Write(const void* data, std::uint32_t length, std::uint32_t* count) = 0;
  // Connection stream: a "host:port" text; the port follows the last colon
  // ("::1:443" and "[::1]:443" both name an IPv6 literal). SSL stream: the connection stream to run on.
  virtual std::uint32_t RC_STDCALL Open(std::uintptr_t argument) = 0;
  // Connection stream: resolve and start connecting without blocking;
  // returns kStreamPending and reports the outcome with OnNetConnect.
  virtual std::uint32_t RC_STDCALL Connect() = 0;

 protected:
  ~INetStream() = default;
};

class ISslStreamControl {
 public:
  virtual std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  virtual std::uint32_t RC_STDCALL Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) = 0;
  virtual std::uint32_t RC_STDCALL Write(const void* data, std::uint32_t length, std::uint32_t* count) = 0;
  virtual std::uint32_t RC_STDCALL Open(std::uintptr_t argument) = 0;
  virtual std::uint32_t RC_STDCALL Connect() = 0;
  // Unused slot, kept so the handshake operations sit where callers expect
  // them; answers kStreamNotImplemented.
  virtual std::uint32_t RC_STDCALL Reserved() = 0;
  // Nonzero while the handshake is not complete.
  virtual std::uint32_t RC_STDCALL IsHandshaking() = 0;
  // The handshake work due now; 0 = the step succeeded (which includes
  // "waiting for the peer"), anything else = the handshake failed.
  virtual std::uint32_t RC_STDCALL HandshakeStep() = 0;

 protected:
  ~ISslStreamControl() = default;
};

class ISslStreamPending {
 public:
  virtual std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  // Decrypted bytes waiting to be read.
  virtual std::uint32_t RC_STDCALL GetPending(std::uint32_t* count) = 0;

 protected:
  ~ISslStreamPending() = default;
};

// A receiver that stopped taking bytes (its own queue was full) gets no
// further read-ready call for what already waits: the library only calls
// again when new bytes arrive, and a peer held back by flow control sends
// none. RequestRead asks for one read-ready call on the notification thread
// soon, whatever waits; requests made before that call count as one. After
// the stream has reported its close, the call still comes while bytes that
// arrived before the close wait to be read.
class IStreamReadRequest {
 public:
  virtual std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  virtual std::uint32_t RC_STDCALL RequestRead() = 0;

 protected:
  ~IStreamReadRequest() = default;
};

class ISslStreamFailure {
 public:
  virtual std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  // Why the handshake failed, for a log line ("certificate verify failed:
  // self-signed certificate"): copied into buffer, cut to capacity - 1
  // characters and terminated; empty while it has not failed.
  virtual std::uint32_t RC_STDCALL GetFailureText(char* buffer, std::uint32_t capacity) = 0;

 protected:
  ~ISslStreamFailure() = default;
};

// The export. Result 0: *out holds a new stream with one reference for the
// caller.
RC_EXPORT std::uint32_t RC_CDECL CreateStream(INetStream** out, INetStreamNotify* sink, const char* address,
                                              std::uint32_t flags);
typedef std::uint32_t(RC_CDECL* CreateStreamFn)(INetStream**, INetStreamNotify*, const char*, std::uint32_t);

// The library's one setting: an extra file of trusted CA certificates (PEM)
// that SSL streams accept besides the system store.
constexpr const char* kCaFileVariable = "RELAYCOMMS_CA_FILE";
