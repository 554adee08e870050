/*
 * Runs a real nginx out of a temporary folder that holds its certificates, configuration and logs.
 * The constructor makes the folder and certificates once, then lets StartOnce choose ports, write
 * the configuration and launch the process, repeating that with new ports if it fails. Kill ends
 * only the process, so the folder survives between attempts, while Stop also removes the folder.
 * Files are written and read here through dir_, but nginx is given the same places as nativeDir_.
 */
#include "support/nginx_server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/server_process.h"

namespace rc_test {

namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string, which suits logs nginx may not have created
// yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A colon marks IPv6, and nothing but digits and dots marks IPv4. The certificate needs the
// distinction, as addresses and host names are different kinds of entry.
bool IsIpAddress(const std::string& name) {
  return name.find(':') != std::string::npos || name.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

void MakeTestCertificates(const std::string& dir, const std::vector<std::string>& names) {
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i)
    san += (i ? "," : "") + std::string(IsIpAddress(names[i]) ? "IP:" : "DNS:") + names[i];
  WriteAll(dir + "/server.ext", san +
                                    "\nbasicConstraints=critical,CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\n");
  const std::string cn = "/CN=" + (names.empty() ? std::string("localhost") : names[0]);
  // The order matters: the last step signs the request made by the second with the CA made by the
  // first, and reads server.ext, written above.
  std::vector<std::vector<std::string>> steps = {
      // The CA's key is RSA, whose signatures have a fixed width: about one
      // ECDSA signature in 128 has a half one byte short, which Wine's
      // certificate chain check rejects (see tools/relay/cert_sign.h).
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out",
       dir + "/ca.pem", "-days", "2", "-subj", "/CN=relaycomms throwaway test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/server.key", "-out", dir + "/server.csr", "-subj", cn},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", dir + "/server.ext"},
  };
  for (const auto& step : steps) {
    std::string output;
    if (rctest::RunNative(step, &output) != 0) throw std::runtime_error("openssl failed: " + output);
  }
}

NginxServer::NginxServer(NginxOptions options) : options_(std::move(options)) {
  if (options_.root.empty()) throw std::runtime_error("NginxServer needs a document root");
  // The folder is shared with nginx, which runs natively: the test writes
  // its configuration and reads its logs under dir_, nginx sees nativeDir_.
  dir_ = rctest::MakeNativeTempFolder("rc-nginx-");
  nativeDir_ = rctest::NativePath(dir_);
  // The destructor does not run for an object whose constructor throws, so the process and folder
  // have to be cleaned up here.
  try {
    for (const char* sub : {"logs", "temp", "conf"}) fs::create_directories(dir_ + "/" + sub);
    MakeTestCertificates(dir_ + "/conf", options_.certNames);
    caFile_ = (fs::path(dir_) / "conf" / "ca.pem").string();
    std::string why;
    // Another process may take a port between choosing and binding it.
    for (int attempt = 0; attempt < 5; ++attempt)
      if (StartOnce(why)) return;
    throw std::runtime_error("nginx did not start: " + why);
  } catch (...) {
    Stop();
    throw;
  }
}

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::StartOnce(std::string& why) {
  httpPort_ = FreeLoopbackPort();
  // The first port is not bound yet, so the second search could return the same one.
  do httpsPort_ = FreeLoopbackPort();
  while (httpsPort_ == httpPort_);
  const std::string& native = nativeDir_;
  const std::string temp = native + "/temp";
  // Used in both server blocks, so HTTP and HTTPS serve the same root, write to the same log and
  // share the extra directives.
  std::string server = "    root " + rctest::NativePath(fs::absolute(options_.root).string()) +
                       ";\n"
                       "    access_log " +
                       native +
                       "/logs/access.log rc;\n"
                       "    location / { }\n" +
                       options_.serverConfig + "\n";
  std::string conf;
  // nginx accepts load_module only ahead of the events and http blocks, so it goes first. If the
  // module file is not installed, the line is left out.
  if (options_.echoModule && fs::exists("/usr/lib/nginx/modules/ngx_http_echo_module.so"))
    conf += "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n";
  // With daemon and master_process off, nginx stays the single process that was started, so
  // process_ can watch and stop it. The pid, lock and temporary paths keep its files inside the
  // folder.
  conf +=
      "daemon off;\n"
      "master_process off;\n"
      "worker_processes 1;\n"
      "pid " +
      native +
      "/nginx.pid;\n"
      "lock_file " +
      native +
      "/nginx.lock;\n"
      "error_log " +
      native +
      "/logs/error.log warn;\n"
      "events { worker_connections 256; }\n"
      "http {\n"
      "  default_type application/octet-stream;\n"
      "  sendfile on;\n"
      "  client_body_temp_path " +
      temp +
      "/body;\n"
      "  proxy_temp_path " +
      temp +
      "/proxy;\n"
      "  fastcgi_temp_path " +
      temp +
      "/fastcgi;\n"
      "  uwsgi_temp_path " +
      temp +
      "/uwsgi;\n"
      "  scgi_temp_path " +
      temp +
      "/scgi;\n"
      "  client_body_buffer_size 64k;\n"
      "  log_format rc '$request_method $request_uri $status range=[$http_range] sent=$body_bytes_sent';\n"
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(httpPort_) + ";\n" + server +
      "  }\n"
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(httpsPort_) +
      " ssl;\n"
      "    ssl_certificate " +
      native +
      "/conf/server.pem;\n"
      "    ssl_certificate_key " +
      native + "/conf/server.key;\n" + server +
      "  }\n"
      "}\n";
  WriteAll(dir_ + "/conf/nginx.conf", conf);

  // Collects what nginx prints before it has opened its error log. The callback copies this path
  // because it can be called after StartOnce has returned.
  const std::string out = dir_ + "/logs/stderr.log";
  process_ = std::make_unique<rctest::ServerProcess>();
  bool started = process_->Start(
      {"/usr/sbin/nginx", "-p", native, "-c", native + "/conf/nginx.conf", "-e", native + "/logs/error.log"},
      [out](const std::string& chunk) { std::ofstream(out, std::ios::binary | std::ios::app) << chunk; }, true);
  if (!started) {
    process_.reset();
    why = "nginx could not be started";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Tested before the ports, since another process that took one of them would accept
    // connections too. The logs become the reason the constructor reports if no attempt succeeds.
    if (process_->Ended()) {
      process_->Stop();
      process_.reset();
      why = ReadAll(dir_ + "/logs/error.log") + ReadAll(out);
      return false;
    }
    if (rctest::LoopbackAccepts(httpPort_) && rctest::LoopbackAccepts(httpsPort_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why = "nginx did not open its ports in 10 s";
  Kill();
  return false;
}

// The process ends first, as it would otherwise go on writing into the folder being removed.
// Clearing dir_ makes a second call harmless. Read AccessLog before calling this, because the logs
// go with the folder.
void NginxServer::Stop() {
  Kill();
  if (!dir_.empty() && !std::getenv("RC_KEEP_NGINX_DIR")) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

void NginxServer::Kill() {
  if (process_) process_->Stop();
  process_.reset();
}

std::string NginxServer::HttpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

// A client that verifies the certificate needs this host among certNames; the defaults cover both
// localhost and 127.0.0.1.
std::string NginxServer::HttpsUrl(const std::string& path) const {
  return std::string("https://") + rctest::TlsLoopbackHost() + ":" + std::to_string(httpsPort_) + path;
}

std::string NginxServer::AccessLog() const {
  const std::string path = dir_ + "/logs/access.log";
  std::string last = ReadAll(path);
  int stable = 0;
  // Two equal readings in a row, 50 ms apart, count as settled, and a change starts the count
  // again. A log that grows before the first reading and then rests is returned after 150 ms. An
  // empty log settles as well, after 100 ms.
  for (int i = 0; i < 60 && stable < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string now = ReadAll(path);
    stable = now == last ? stable + 1 : 0;
    last = std::move(now);
  }
  return last;
}

}  // namespace rc_test
