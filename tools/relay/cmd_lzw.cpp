// relay lzw: the dictionary codec from the command line, and whole compressed
// wire packets for servers and tests that send compressed messages.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/CDictionaryCodec.h"
#include "codec/compressed_packet.h"
#include "command.h"

namespace {

// Compresses or expands bytes with the dictionary codec, or wraps them in a compressed packet,
// between files or standard streams. Run checks the action word first because Parse relies on it,
// then Parse turns the remaining words into an Args whose error text is empty on success. ReadAll
// loads the whole input before any output is opened, so IN and OUT may name the same file, and a
// failed conversion leaves OUT untouched. WriteAll's result decides the exit code.
constexpr const char* kUsage =
    "relay lzw {compress -l LEVEL | decompress -l LEVEL -n SIZE | packet -i ID} [IN|-] [OUT|-]";
constexpr const char* kUsageCompress = "relay lzw compress -l LEVEL [IN|-] [OUT|-]";
constexpr const char* kUsageDecompress = "relay lzw decompress -l LEVEL -n SIZE [IN|-] [OUT|-]";
constexpr const char* kUsagePacket = "relay lzw packet -i ID [IN|-] [OUT|-]";

// Decimal, or hexadecimal after 0x; the whole text must be the number.
bool ParseU32(const std::string& text, std::uint32_t* value) {
  // strtoull accepts a minus sign and wraps the result, so "-18446744073709551615" would come back
  // as 1; signs are refused up front.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  int base = 10;
  std::size_t start = 0;
  // A bare "0x" stays decimal and then fails at the x. A leading zero does not mean octal: "010"
  // is 10.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  // strtoull sets errno on overflow but never clears it, so an old error would look like a bad
  // number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str() + start, &end, base);
  // Rejects overflow, no digits ("0xg"), trailing text ("12k") and values above 32 bits; *value is
  // then left alone.
  if (errno || end == text.c_str() + start || *end || v > UINT32_MAX) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

struct Args {
  std::string error;
  const char* usage = kUsage;
  // Zero is a valid level, size and id, so presence needs its own flags.
  bool hasLevel = false, hasSize = false, hasId = false;
  std::uint32_t level = 0, size = 0, id = 0;
  std::vector<std::string> files;  // IN, OUT
};

// Needs args[0] to be one of the three actions. Stops at the first error; a repeated option keeps
// its last value.
Args Parse(const std::vector<std::string>& args) {
  Args a;
  const std::string& mode = args[0];
  const bool compress = mode == "compress", decompress = mode == "decompress", packet = mode == "packet";
  a.usage = compress ? kUsageCompress : decompress ? kUsageDecompress : kUsagePacket;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool wantsValue = arg == "-l" || arg == "-n" || arg == "-i";
    if (wantsValue) {
      const bool allowed = (arg == "-l" && !packet) || (arg == "-n" && decompress) || (arg == "-i" && packet);
      if (!allowed) {
        a.error = "option " + arg + " does not apply to " + mode;
        return a;
      }
      if (i + 1 == args.size()) {
        a.error = "option " + arg + " needs a value";
        return a;
      }
      // The next word is taken even if it looks like an option: "-l -n" reports that '-n' is not a
      // number.
      const std::string& value = args[++i];
      std::uint32_t v = 0;
      if (!ParseU32(value, &v)) {
        a.error = "'" + value + "' is not a number for " + arg;
        return a;
      }
      if (arg == "-l") {
        if (v > 3) {
          a.error = "level must be 0 to 3, not " + value;
          return a;
        }
        a.level = v;
        a.hasLevel = true;
      } else if (arg == "-n") {
        a.size = v;
        a.hasSize = true;
      } else {
        a.id = v;
        a.hasId = true;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" has length 1, so it passes this test and counts as a file name.
      a.error = "unknown option " + arg;
      return a;
    } else if (a.files.size() == 2) {
      a.error = "too many arguments";
      return a;
    } else {
      a.files.push_back(arg);
    }
  }
  if (!packet && !a.hasLevel)
    a.error = "missing -l LEVEL";
  else if (decompress && !a.hasSize)
    a.error = "missing -n SIZE";
  else if (packet && !a.hasId)
    a.error = "missing -i ID";
  return a;
}

bool ReadAll(const std::string& name, std::vector<std::uint8_t>* data) {
  FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "relay: lzw: cannot open '%s': %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  std::uint8_t chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) data->insert(data->end(), chunk, chunk + got);
  const bool failed = std::ferror(f);
  if (f != stdin) std::fclose(f);
  if (failed) {
    std::fprintf(stderr, "relay: lzw: cannot read '%s'\n", name.c_str());
    return false;
  }
  // Later casts to 32 bits depend on this limit; the largest input let through is 4294967294
  // bytes.
  if (data->size() >= UINT32_MAX) {
    std::fprintf(stderr, "relay: lzw: '%s' is larger than 4 GiB\n", name.c_str());
    return false;
  }
  return true;
}

bool WriteAll(const std::string& name, const std::uint8_t* data, std::size_t size) {
  FILE* f = name == "-" ? stdout : std::fopen(name.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "relay: lzw: cannot create '%s': %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  // The flush or close comes before "&& ok" so that it runs even after a failed write. Buffered
  // data may only reach the disk here, so a full disk can show up this late.
  ok = (f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0) && ok;
  if (!ok) std::fprintf(stderr, "relay: lzw: cannot write '%s'\n", name.c_str());
  return ok;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return relay::UsageError(kUsage, "missing compress, decompress or packet");
  if (args[0] != "compress" && args[0] != "decompress" && args[0] != "packet")
    return relay::UsageError(kUsage, "unknown action '" + args[0] + "'");
  const Args a = Parse(args);
  if (!a.error.empty()) return relay::UsageError(a.usage, a.error);

  const std::string in = a.files.size() > 0 ? a.files[0] : "-";
  const std::string out = a.files.size() > 1 ? a.files[1] : "-";
  std::vector<std::uint8_t> input;
  if (!ReadAll(in, &input)) return 1;

  if (args[0] == "packet") {
    const auto packet = relaycomms::codec::BuildCompressedPacket(a.id, input.data(), input.size());
    if (packet.empty()) {
      std::fprintf(stderr, "relay: lzw packet: the packet cannot be built\n");
      return 1;
    }
    return WriteAll(out, packet.data(), packet.size()) ? 0 : 1;
  }

  CDictionaryCodec codec;
  codec.SetLevel(static_cast<std::int8_t>(a.level));
  if (args[0] == "compress") {
    CodecBuffer plain{input.data(), static_cast<std::uint32_t>(input.size())};
    CodecBlob blob{};
    if (!codec.Compress(&plain, &blob)) {
      std::fprintf(stderr, "relay: lzw compress: %s\n",
                   input.empty() ? "the input is empty" : "the input cannot be compressed");
      return 1;
    }
    const bool ok = WriteAll(out, blob.data, blob.size);
    // The codec allocated this block, so it goes back through the codec, whether or not the write
    // worked.
    codec.Free(blob.data);
    return ok ? 0 : 1;
  }

  // The blob borrows input's memory, which must outlive the Decompress call. Level and expanded
  // size come from the command line.
  CodecBlob blob{input.data(), static_cast<std::uint8_t>(a.level), static_cast<std::uint32_t>(input.size()),
                 a.size};
  // Starts zeroed, so data that is still null after Decompress means failure.
  CodecBuffer plain{};
  codec.Decompress(&blob, &plain);
  if (!plain.data) {
    std::fprintf(stderr, "relay: lzw decompress: out of memory\n");
    return 1;
  }
  const bool ok = WriteAll(out, plain.data, plain.length);
  codec.Free(plain.data);
  return ok ? 0 : 1;
}

static relay::Registration reg{{"lzw", kUsage, &Run}};

}  // namespace
