#include "cab_builder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/server_process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace test_support {

namespace {

#ifdef _WIN32
// Under Wine a program of the host system started by path runs as one: the
// command goes to the host's shell, paths and all, as std::system would on
// Linux. The test paths are "/tmp/..." paths, which mean the same file to
// both sides while the current drive is Wine's root drive. Two things differ
// from a Windows program: the process handle Wine gives back ends at once,
// so the shell leaves its exit status in a file that is waited for; and the
// environment Wine hands on is a Windows one, in which GLib (under gcab)
// cannot find files, so the tool gets a plain one.
int System(const std::string& cmd) {
  static int serial = 0;
  std::string marker = "/tmp/rc-system-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
  std::string line = "/usr/bin/env -i PATH=/usr/bin:/bin /bin/sh -c \"(" + cmd + "); echo $? > '" + marker +
                     ".tmp' && mv '" + marker + ".tmp' '" + marker + "'\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  for (int waited = 0; waited < 120000; waited += 10) {
    std::ifstream in(marker);
    int code;
    if (in >> code) {
      in.close();
      DeleteFileA(marker.c_str());
      return code;
    }
    Sleep(10);
  }
  return -1;
}
#else
int System(const std::string& cmd) { return std::system(cmd.c_str()); }
#endif

void Put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, std::uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
void Set32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string BuildCabinet(const std::vector<CabMember>& members, const CabOptions& o) {
  std::string all;
  for (const auto& m : members) all += m.data;
  const std::size_t kBlock = 32768;
  std::size_t blocks = all.empty() ? 0 : (all.size() + kBlock - 1) / kBlock;

  std::string h;
  h += "MSCF";
  Put32(h, 0);
  Put32(h, 0);  // total size, set below
  Put32(h, 0);
  Put32(h, 0);  // files offset, set below
  Put32(h, 0);
  h += static_cast<char>(o.versionMinor);
  h += static_cast<char>(o.versionMajor);
  Put16(h, 1);
  Put16(h, static_cast<std::uint32_t>(members.size()));
  std::uint16_t flags = (o.continuedFromPrevious ? 1 : 0) | (o.continuedToNext ? 2 : 0);
  Put16(h, flags);
  Put16(h, 0x1234);
  Put16(h, o.continuedFromPrevious ? 1 : 0);
  if (o.continuedFromPrevious) {
    h += std::string("prev.cab") + '\0';
    h += std::string("disk") + '\0';
  }
  if (o.continuedToNext) {
    h += std::string("next.cab") + '\0';
    h += std::string("disk") + '\0';
  }
  std::size_t folderAt = h.size();
  Put32(h, 0);  // first data block, set below
  Put16(h, static_cast<std::uint32_t>(blocks));
  Put16(h, o.compType);
  Set32(h, 16, static_cast<std::uint32_t>(h.size()));
  std::uint32_t offset = 0;
  for (const auto& m : members) {
    Put32(h, static_cast<std::uint32_t>(m.data.size()));
    Put32(h, offset);
    Put16(h, 0);
    Put16(h, 0x5A21);  // 2025-01-01
    Put16(h, 0);
    Put16(h, 0x20);
    h += m.name;
    h += '\0';
    offset += static_cast<std::uint32_t>(m.data.size());
  }
  Set32(h, folderAt, static_cast<std::uint32_t>(h.size()));
  for (std::size_t b = 0; b < blocks; ++b) {
    std::string chunk = all.substr(b * kBlock, kBlock);
    Put32(h, 0);  // no checksum
    Put16(h, static_cast<std::uint32_t>(chunk.size()));
    Put16(h, static_cast<std::uint32_t>(chunk.size()));
    h += chunk;
  }
  Set32(h, 8, static_cast<std::uint32_t>(h.size()));
  return h;
}

bool GcabCreate(const std::string& dir, const std::string& cabPath, const std::vector<std::string>& members,
                bool zip) {
  // gcab is the build machine's: it is given the paths as it sees them.
  std::string cmd = "cd '" + rctest::NativePath(dir) + "' && gcab -c" + (zip ? "z" : "") + " '" +
                    rctest::NativePath(cabPath) + "'";
  for (const auto& m : members) cmd += " '" + m + "'";
  int rc = System(cmd);
  if (rc != 0) std::fprintf(stderr, "gcab failed (%d): %s\n", rc, cmd.c_str());
  return rc == 0;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace test_support
