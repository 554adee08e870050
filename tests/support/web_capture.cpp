/*
 * Collects log text and debugger text in two lists under one mutex, so that a writer on another
 * thread and the reading test do not clash. A nested sink passes log text to its owner, while
 * debugger text arrives through a static callback that gets the object as its context pointer. The
 * getters work on copies taken under the lock.
 */
#include "support/web_capture.h"

#include "base/log.h"
#include "platform/debug_output.h"

namespace rc_test {

class WebCapture::Sink : public ILogSink {
 public:
  explicit Sink(WebCapture* owner) : owner_(owner) {}
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  // The count is constant because WebCapture owns the sink and deletes it itself; Release frees
  // nothing.
  std::uint32_t RC_STDCALL AddRef() override { return 1; }
  std::uint32_t RC_STDCALL Release() override { return 1; }
  std::int32_t RC_STDCALL WriteText(std::uint32_t, const char* text) override {
    std::lock_guard<std::mutex> guard(owner_->lock_);
    owner_->log_.emplace_back(text ? text : "");
    return 0;
  }
  std::int32_t RC_STDCALL WriteXml(std::uint32_t, IXMLParser*) override { return 0; }
  virtual ~Sink() = default;

 private:
  WebCapture* owner_;
};

WebCapture::WebCapture() : sink_(new Sink(this)) {
  SetLogSink(sink_);
  SetDebugOutputCapture(&OnDebug, this);
}

WebCapture::~WebCapture() {
  // Both hooks are taken out before the sink is deleted, so that neither is left pointing at a
  // dead object.
  SetDebugOutputCapture(nullptr, nullptr);
  SetLogSink(nullptr);
  delete sink_;
}

void WebCapture::OnDebug(const char* text, void* self) {
  auto* capture = static_cast<WebCapture*>(self);
  std::lock_guard<std::mutex> guard(capture->lock_);
  capture->debug_.emplace_back(text ? text : "");
}

std::vector<std::string> WebCapture::Log() const {
  std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

std::vector<std::string> WebCapture::Debug() const {
  std::lock_guard<std::mutex> guard(lock_);
  return debug_;
}

std::string WebCapture::LogText() const {
  std::string all;
  for (const auto& s : Log()) all += s;
  return all;
}

std::string WebCapture::DebugText() const {
  std::string all;
  for (const auto& s : Debug()) all += s;
  return all;
}

void WebCapture::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  log_.clear();
  debug_.clear();
}

}  // namespace rc_test
