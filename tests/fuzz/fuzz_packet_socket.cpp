// Hostile server bytes into the packet socket's receive path: whatever
// arrives, in whatever pieces, it must neither crash nor read or write out
// of bounds, and memory stays bounded by what arrived.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/CXMLActiveSocket.h"
#include "xml/CXMLParser.h"

namespace {

class FuzzSocket : public CXMLActiveSocket {
 public:
  FuzzSocket(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) { m_bConnected = 1; }
  std::int32_t Send(const std::uint8_t*, std::uint32_t length) override {
    return static_cast<std::int32_t>(length);
  }
  // The first byte of each piece says how long the piece is.
  std::int32_t Receive(std::uint8_t* buffer, std::uint32_t capacity) override {
    if (pos_ >= size_) return -1;
    std::size_t n = 1 + static_cast<std::size_t>(data_[pos_++]) * 37;
    if (n > size_ - pos_) n = size_ - pos_;
    if (n > capacity) n = capacity;
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<std::int32_t>(n);
  }
  void OnReceivedXML(std::uint32_t id, CXMLParser*& message) override {
    char* text = nullptr;
    std::uint32_t capacity = 0, length = 0;
    message->GetXML(text, capacity, length, 0, 0, 1, 0, nullptr);
    message->FreeMemory(text);
    if (id & 1) SendXML(id, message, true);
  }
  bool More() const { return pos_ < size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzSocket socket(data, size);
  while (socket.More()) socket.OnReceive(0);
  return 0;
}
