/*
 * Builds small PE DLLs by writing a source text beside the target path, turning it into an object
 * with a MinGW tool and linking that object. Both makers follow the same path: write and close the
 * source, run windres or as, run ld, then delete the intermediate files whatever the outcome. The
 * exit code of each tool decides the result, so a failed first step keeps the linker from running.
 */
#include "pe_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/run_program.h"
#include "support/server_process.h"

namespace test_support {

namespace {

std::string Tool(PeKind kind, const char* name) {
  return std::string(kind == PeKind::kPe32 ? "i686" : "x86_64") + "-w64-mingw32-" + name;
}

// The MinGW tools are the build machine's: a Windows test under Wine runs
// them natively too (server_process.h).
bool Run(const std::string& cmd) {
  std::string output;
  int rc = rctest::RunNative(rctest::Words(cmd), &output);
  if (rc != 0) std::fprintf(stderr, "%s", output.c_str());
  if (rc != 0) std::fprintf(stderr, "fixture command failed (%d): %s\n", rc, cmd.c_str());
  return rc == 0;
}

bool Link(const std::string& path, const std::string& object, PeKind kind) {
  // The entry address 0 gives the DLL no entry point, since the objects hold only data or
  // resources and define no start symbol.
  return Run(Tool(kind, "ld") + " --dll -e 0 -o '" + path + "' '" + object + "'");
}

}  // namespace

std::string MakeTempDir(const std::string& tag) {
  // An empty TMPDIR counts as unset. With neither, the tag "pe" gives the template
  // /tmp/rc-pe-XXXXXX.
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/rc-" + tag + "-XXXXXX";
#ifdef _WIN32
  // No mkdtemp: a fresh name, then a folder that must not exist yet.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // _mktemp_s overwrites the X characters in place, so each attempt needs a fresh copy of the
    // template.
    std::string name = templ;
    if (_mktemp_s(name.data(), name.size() + 1) != 0) return "";
    if (!CreateDirectoryA(name.c_str(), nullptr)) continue;
    // With its drive, as a host names its folders.
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(name.c_str(), sizeof full, full, nullptr);
    // On success n is the length without the terminator. When the buffer is too small it is the
    // size needed instead, so the name is returned as it was.
    return n > 0 && n < sizeof full ? std::string(full, n) : name;
  }
  return "";
#else
  if (!mkdtemp(templ.data())) return "";
  return templ;
#endif
}

bool MakeVersionedPe(const std::string& path, const VersionRecord& record, PeKind kind) {
  std::string rc = path + ".rc", obj = path + ".o";
  {
    // The inner scope closes the stream, so the whole script is on disk before windres opens it.
    std::ofstream out(rc);
    out << "1 VERSIONINFO\nFILEVERSION 1,2,3,4\nPRODUCTVERSION 1,2,3,4\nFILEOS 0x4\nFILETYPE 0x2\n"
        << "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"" << record.table << "\"\n    BEGIN\n";
    if (!record.fileVersion.empty()) out << "      VALUE \"FileVersion\", \"" << record.fileVersion << "\"\n";
    out << "      VALUE \"ProductName\", \"relay test\"\n    END\n  END\n";
    if (!record.translation.empty())
      out << "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", " << record.translation << "\n  END\n";
    out << "END\n";
  }
  // The script holds no preprocessor directives, so cat can pass it through unchanged and no C
  // compiler is needed.
  bool ok = Run(Tool(kind, "windres") + " --preprocessor=cat -i '" + rc + "' -o '" + obj + "'") &&
            Link(path, obj, kind);
  unlink(rc.c_str());
  unlink(obj.c_str());
  return ok;
}

bool MakePlainPe(const std::string& path, PeKind kind) {
  // An object with one data section and no resources.
  std::string s = path + ".s", obj = path + ".o";
  {
    std::ofstream out(s);
    out << ".data\n.long 42\n";
  }
  bool ok = Run(Tool(kind, "as") + " -o '" + obj + "' '" + s + "'") && Link(path, obj, kind);
  unlink(s.c_str());
  unlink(obj.c_str());
  return ok;
}

}  // namespace test_support
