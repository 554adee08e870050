// relay pack: publishes an upgrade location from a folder of module files.
//
// OUT/master.cab holds the master version file, OUT/index.cab the index and
// OUT/packages/<module path>.cab one package per module, all MSZIP cabinets
// holding settings texts or the module file. Given the previous output, the
// versions carry over: a module whose bytes changed gets its version raised,
// and the master version rises when anything changed, so clients fetch
// exactly the changed modules. New modules and a first master version start
// at 2, because a client takes a file it already has, and a location it has
// never checked, as version 1.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "platform/cabinet_writer.h"
#include "relaycomms/blob.h"
#include "settings_store.h"
#include "upgrade/cabinet.h"
#include "upgrade/digest.h"
#include "upgrade/file_ops.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "relay pack --section NAME --base-url URL [--global] [--previous DIR] [--dry-run] SOURCE_DIR OUT_DIR";

// The name global index entries carry in place of the client's global folder.
const char kGlobalPlaceholder[] = "ortelan_global";
constexpr long long kFirstVersion = 2;
constexpr std::size_t kMaxModuleName = 255;

struct Options {
  std::string section, baseUrl, previous, source, out;
  bool global = false;
  bool dryRun = false;  // say what would be published; write nothing
};

struct Module {
  std::string indexName;  // the index section name (Windows separators)
  std::string urlPath;    // below OUT/packages and the base address, '/' separated
  fs::path file;
  std::string bytes;
  std::string fileSha;
  long long mtime = 0;
};

bool ReadFile(const fs::path& p, std::string* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

std::string Sha256Hex(const std::string& bytes) { return ::Sha256Hex(bytes.data(), bytes.size()); }

std::string UrlEncodePath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Writes a one-member MSZIP cabinet; a failure keeps the old file.
bool WriteCabinet(const fs::path& path, const std::string& member, const std::string& bytes, long long mtime,
                  std::string* why) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return platform_cabinet::WriteSingleMemberCabinet(path.string(), member, bytes.data(), bytes.size(), mtime,
                                                    why);
}

// Seconds since 1970 (UTC) of the file's last change, 0 when unknown.
long long ModifiedTime(const fs::path& file) {
  std::error_code ec;
  fs::file_time_type when = fs::last_write_time(file, ec);
  if (ec) return 0;
  using namespace std::chrono;
  return floor<seconds>(file_clock::to_sys(when)).time_since_epoch().count();
}

std::string GetText(CSettingsStore& store, const std::string& section, const char* key) {
  char value[1024];
  store.GetString(section.c_str(), key, value, sizeof value);
  return value;
}

bool SameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> SectionNames(CSettingsStore& store) {
  std::vector<std::string> names;
  char name[256];
  for (std::int32_t i = 0; i < store.GetSectionCount(); ++i)
    if (store.GetSectionName(i, name, sizeof name)) names.push_back(name);
  return names;
}

// The settings text inside one of our cabinets.
bool ReadCabinetText(const fs::path& path, CSettingsStore* out, std::string* why) {
  std::string bytes;
  if (!ReadFile(path, &bytes)) {
    *why = "cannot read " + path.string();
    return false;
  }
  zrCryptBlob src{static_cast<std::uint32_t>(bytes.size()), 0, reinterpret_cast<std::uint8_t*>(bytes.data())};
  zrCryptBlob text{};
  CabError e;
  ExtractCabinetToMemory(&src, &text, &e);
  if (!text.data) {
    *why = path.string() + ": " + CabErrorText(e);
    return false;
  }
  out->Parse(reinterpret_cast<const char*>(text.data), text.size);
  zrCryptBlobFree(&text);
  return true;
}

bool CollectModules(const Options& o, std::vector<Module>* modules, std::string* why) {
  std::error_code ec;
  fs::recursive_directory_iterator it(o.source, ec), end;
  if (ec) {
    *why = "cannot read " + o.source + ": " + ec.message();
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      *why = ec.message();
      return false;
    }
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), o.source).generic_string();
    Module m;
    m.urlPath = (o.global ? std::string(kGlobalPlaceholder) + "/" : "") + rel;
    m.indexName = m.urlPath;
    std::replace(m.indexName.begin(), m.indexName.end(), '/', '\\');
    if (!IsContainedRelativePath(m.indexName.c_str()) || m.indexName.size() > kMaxModuleName ||
        m.indexName.find_first_of("[]=\r\n") != std::string::npos) {
      *why = "cannot publish a module named '" + m.indexName + "'";
      return false;
    }
    m.file = it->path();
    if (!ReadFile(m.file, &m.bytes)) {
      *why = "cannot read " + m.file.string();
      return false;
    }
    // Sizes are 32-bit signed settings values, and cabinets hold less anyway.
    if (m.bytes.size() > 0x7FFF0000u) {
      *why = m.file.string() + " is too large for a cabinet";
      return false;
    }
    m.mtime = ModifiedTime(m.file);
    m.fileSha = Sha256Hex(m.bytes);
    modules->push_back(std::move(m));
  }
  std::sort(modules->begin(), modules->end(),
            [](const Module& a, const Module& b) { return a.indexName < b.indexName; });
  return true;
}

int Pack(const Options& o) {
  std::string why;
  std::vector<Module> modules;
  if (!CollectModules(o, &modules, &why)) {
    std::fprintf(stderr, "relay pack: %s\n", why.c_str());
    return 1;
  }

  // The previous output, if any: its master version and its index.
  fs::path prevDir = o.previous.empty() ? fs::path(o.out) : fs::path(o.previous);
  bool havePrevious = fs::exists(prevDir / "index.cab") || fs::exists(prevDir / "master.cab");
  if (!o.previous.empty() && !havePrevious) {
    std::fprintf(stderr, "relay pack: %s holds no earlier output\n", o.previous.c_str());
    return 1;
  }
  CSettingsStore prevIndex, prevMaster;
  long long prevMasterVersion = 0;
  if (havePrevious) {
    if (!ReadCabinetText(prevDir / "master.cab", &prevMaster, &why) ||
        !ReadCabinetText(prevDir / "index.cab", &prevIndex, &why)) {
      std::fprintf(stderr, "relay pack: earlier output: %s\n", why.c_str());
      return 1;
    }
    prevMasterVersion = prevMaster.GetInt(o.section.c_str(), "version", -1);
    if (prevMasterVersion < 0) {
      std::fprintf(stderr, "relay pack: earlier output in %s has no section [%s]\n", prevDir.string().c_str(),
                   o.section.c_str());
      return 1;
    }
  }

  std::string base = o.baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  CSettingsStore index;
  std::vector<std::string> previousNames = SectionNames(prevIndex);
  bool changed = false;
  int fresh = 0, updated = 0;
  for (const Module& m : modules) {
    fs::path cabPath = fs::path(o.out) / "packages" / (m.urlPath + ".cab");
    bool prev = std::any_of(previousNames.begin(), previousNames.end(),
                            [&](const std::string& n) { return SameNoCase(n, m.indexName); });
    long long version = kFirstVersion;
    const char* state = "new";
    bool build = true;
    if (prev) {
      const char* name = m.indexName.c_str();
      version = prevIndex.GetInt(name, "version", 0);
      if (GetText(prevIndex, m.indexName, "filesha256") == m.fileSha) {
        state = "same";
        // The earlier cabinet is reused when it is still the one the index
        // names; otherwise it is built again under the same version.
        fs::path prevCab = prevDir / "packages" / (m.urlPath + ".cab");
        std::string prevBytes;
        if (ReadFile(prevCab, &prevBytes) && Sha256Hex(prevBytes) == GetText(prevIndex, m.indexName, "sha256")) {
          build = false;
          std::error_code ec;
          if (!o.dryRun && fs::absolute(prevCab) != fs::absolute(cabPath)) {
            fs::create_directories(cabPath.parent_path(), ec);
            fs::copy_file(prevCab, cabPath, fs::copy_options::overwrite_existing, ec);
            if (ec) {
              std::fprintf(stderr, "relay pack: cannot copy %s: %s\n", prevCab.string().c_str(),
                           ec.message().c_str());
              return 1;
            }
          }
        }
      } else {
        state = "changed";
        version += 1;
        changed = true;
        ++updated;
      }
    } else {
      changed = true;
      ++fresh;
    }
    char member[260];
    std::snprintf(member, sizeof member, "%s", m.indexName.c_str());
    StripToFileName(member);
    if (o.dryRun) {
      std::printf("%-8s %s version %lld\n", state, m.indexName.c_str(), version);
      continue;
    }
    if (build && !WriteCabinet(cabPath, member, m.bytes, m.mtime, &why)) {
      std::fprintf(stderr, "relay pack: %s: %s\n", cabPath.string().c_str(), why.c_str());
      return 1;
    }
    std::string cabBytes;
    if (!ReadFile(cabPath, &cabBytes)) {
      std::fprintf(stderr, "relay pack: cannot read back %s\n", cabPath.string().c_str());
      return 1;
    }
    const char* n = m.indexName.c_str();
    std::string location = base + "/packages/" + UrlEncodePath(m.urlPath) + ".cab";
    index.SetInt(n, "version", static_cast<std::int32_t>(version));
    index.SetString(n, "location", location.c_str());
    index.SetInt(n, "compressedsize", static_cast<std::int32_t>(cabBytes.size()));
    index.SetInt(n, "size", static_cast<std::int32_t>(m.bytes.size()));
    index.SetString(n, "sha256", Sha256Hex(cabBytes).c_str());
    index.SetString(n, "filesha256", m.fileSha.c_str());
    char fileVersion[64];
    std::string winPath = m.file.string();
    std::replace(winPath.begin(), winPath.end(), '/', '\\');
    GetFileVersionString(winPath.c_str(), fileVersion, sizeof fileVersion);
    // A version text that the settings format cannot hold is left out.
    if (fileVersion[0]) index.SetString(n, "BinaryVersion", fileVersion);
    std::printf("%-8s %s version %lld\n", state, n, version);
  }
  int removed = 0;
  for (const std::string& name : previousNames) {
    bool still = std::any_of(modules.begin(), modules.end(),
                             [&](const Module& m) { return SameNoCase(m.indexName, name); });
    if (still) continue;
    changed = true;
    ++removed;
    std::printf("%-8s %s\n", "removed", name.c_str());
    if (!o.dryRun && fs::absolute(prevDir) == fs::absolute(fs::path(o.out)) &&
        IsContainedRelativePath(name.c_str())) {
      std::string urlPath = name;
      std::replace(urlPath.begin(), urlPath.end(), '\\', '/');
      std::error_code ec;
      fs::remove(fs::path(o.out) / "packages" / (urlPath + ".cab"), ec);
    }
  }

  long long master = havePrevious ? prevMasterVersion + (changed ? 1 : 0) : kFirstVersion;
  if (master < kFirstVersion) master = kFirstVersion;
  CSettingsStore masterIni;
  std::string indexLocation = base + "/index.cab";
  masterIni.SetInt(o.section.c_str(), "version", static_cast<std::int32_t>(master));
  masterIni.SetString(o.section.c_str(), "location", indexLocation.c_str());
  if (o.dryRun) {
    std::printf(
        "master version %lld (%s): %zu modules, %d new, %d changed, %d removed; nothing written (dry run)\n",
        master, changed || !havePrevious ? "would be raised" : "unchanged", modules.size(), fresh, updated,
        removed);
    return 0;
  }
  long long now = static_cast<long long>(std::time(nullptr));
  // Packages first, then the index, the master file last: a client never
  // reads a master version whose index or packages are not there yet.
  if (!WriteCabinet(fs::path(o.out) / "index.cab", "index.ini", index.Serialize(), now, &why) ||
      !WriteCabinet(fs::path(o.out) / "master.cab", "master.ini", masterIni.Serialize(), now, &why)) {
    std::fprintf(stderr, "relay pack: %s\n", why.c_str());
    return 1;
  }
  std::printf("master version %lld (%s): %zu modules, %d new, %d changed, %d removed\n", master,
              changed || !havePrevious ? "raised" : "unchanged", modules.size(), fresh, updated, removed);
  return 0;
}

// Whether `path` is `folder` or lies below it, links resolved as far as the
// path exists (OUT_DIR need not exist yet).
bool Inside(const std::string& path, const std::string& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) return false;
  fs::path f = fs::weakly_canonical(fs::absolute(folder), ec);
  if (ec) return false;
  auto pi = p.begin(), fi = f.begin();
  for (; fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // the empty last element of "dir/"
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

int Run(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= args.size()) return false;
      *into = args[++i];
      return true;
    };
    if (a == "--section") {
      if (!value(&o.section)) return relay::UsageError(kUsage, "--section needs a name");
    } else if (a == "--base-url") {
      if (!value(&o.baseUrl)) return relay::UsageError(kUsage, "--base-url needs an address");
    } else if (a == "--previous") {
      if (!value(&o.previous)) return relay::UsageError(kUsage, "--previous needs a folder");
    } else if (a == "--global") {
      o.global = true;
    } else if (a == "--dry-run") {
      o.dryRun = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return relay::UsageError(kUsage, "unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return relay::UsageError(kUsage, "needs SOURCE_DIR and OUT_DIR");
  o.source = positional[0];
  o.out = positional[1];
  if (o.section.empty() || o.section.find_first_of("[]\r\n") != std::string::npos)
    return relay::UsageError(kUsage, "--section needs a name without brackets or line breaks");
  if (o.baseUrl.rfind("http://", 0) != 0 && o.baseUrl.rfind("https://", 0) != 0)
    return relay::UsageError(kUsage, "--base-url must be an http:// or https:// address");
  if (o.baseUrl.find_first_of(" \r\n") != std::string::npos)
    return relay::UsageError(kUsage, "--base-url must not hold blanks or line breaks");
  if (!fs::is_directory(o.source)) return relay::UsageError(kUsage, o.source + " is not a folder");
  // An output folder inside the source folder would be collected by the
  // next pack and published as modules of its own.
  if (Inside(o.out, o.source))
    return relay::UsageError(kUsage, "OUT_DIR " + o.out + " lies inside SOURCE_DIR " + o.source);
  std::error_code ec;
  if (o.dryRun) return Pack(o);
  fs::create_directories(o.out, ec);
  if (ec) {
    std::fprintf(stderr, "relay pack: cannot create %s: %s\n", o.out.c_str(), ec.message().c_str());
    return 1;
  }
  return Pack(o);
}

relay::Registration reg{{"pack", kUsage, &Run}};

}  // namespace
