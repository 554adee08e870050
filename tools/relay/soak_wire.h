// What `relay serve --soak` and a soak host agree on: the message ids, the
// payload of a numbered message and the acknowledgement text. Both sides
// derive a message's filler from its connection and sequence number, so the
// host can tell a corrupted message from a good one without a copy.
#pragma once

#include <cstdint>
#include <string>

namespace relay::soak {

// A numbered message: <m c="CONN" s="SEQ">FILLER</m>.
constexpr std::uint32_t kDataId = 9100;
// Sent once the server has handed out its whole total: <done total="N"/>.
constexpr std::uint32_t kDoneId = 9101;
// From the host: the text "CONN COUNT", the number of messages of that
// connection it has taken out of its queue so far (cumulative).
constexpr std::uint32_t kAckId = 9102;

// Letters only, so the payload needs no escaping; the length varies from
// message to message (0 to 299) so packets straddle TLS records unevenly.
inline std::string Filler(std::uint64_t conn, std::uint64_t seq) {
  std::size_t length = static_cast<std::size_t>((conn * 131 + seq * 17) % 300);
  std::string text(length, 'a');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (conn * 31 + seq * 7 + i) % 26);
  return text;
}

inline std::string DataPayload(std::uint64_t conn, std::uint64_t seq) {
  return "<m c=\"" + std::to_string(conn) + "\" s=\"" + std::to_string(seq) + "\">" + Filler(conn, seq) + "</m>";
}

}  // namespace relay::soak
