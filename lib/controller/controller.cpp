// The host controller library: GetObjectController gives the controller,
// which makes CEncrypt settings stores (kind 2) and hands out the log sink.
#include <mutex>
#include <new>
#include <unordered_set>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "log_sink.h"
#include "relaycomms/controller.h"
#include "relaycomms/settings.h"
#include "settings_store.h"

#ifdef _WIN32
#define RC_CONTROLLER_EXPORT extern "C" __declspec(dllexport)
#else
#define RC_CONTROLLER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// Made on first use and never destroyed: module threads may still log while
// the process runs its exit handlers.
CLogSink& Sink() {
  static CLogSink* sink = new CLogSink(LogSinkConfig::FromEnvironment());
  return *sink;
}

class CScreenController final : public IScreenController {
 public:
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void** out) override {
    if (out) *out = nullptr;
    return relaycomms::kResultNotImplemented;
  }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }

  void* RC_STDCALL CreateObject(std::uint32_t kind, std::uint32_t /*arg*/) override {
    if (kind != kControllerObjectSettings) return nullptr;
    auto* store = new (std::nothrow) CSettingsStore;
    if (!store) return nullptr;
    void* handed = static_cast<CEncrypt*>(store);
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(handed);
    return handed;
  }

  // Only objects this controller made, and only once: a stray or repeated
  // DestroyObject is refused instead of freeing memory twice.
  std::int32_t RC_STDCALL DestroyObject(void* object, std::uint32_t kind) override {
    if (kind != kControllerObjectSettings || !object) return relaycomms::kResultInvalidArg;
    // Looked up by address before anything reads the object.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!live_.erase(object)) return relaycomms::kResultInvalidArg;
    }
    delete static_cast<CSettingsStore*>(static_cast<CEncrypt*>(object));
    return relaycomms::kResultOk;
  }

  ILogSink* RC_STDCALL GetLogSink() override { return &Sink(); }

 private:
  std::mutex mutex_;
  std::unordered_set<void*> live_;  // objects made and not yet destroyed
};

}  // namespace

RC_CONTROLLER_EXPORT IScreenController* GetObjectController() {
#ifdef _WIN32
  // The module frees the controller after each use yet keeps the log sink
  // it obtained, so once handed out the library stays loaded for good (the
  // Linux build links it with -z nodelete).
  static const bool pinned = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCSTR>(&GetObjectController), &self) != 0;
  }();
  (void)pinned;
#endif
  static CScreenController* controller = new CScreenController;
  return controller;
}

RC_CONTROLLER_EXPORT ControllerLogCallbackFn SetControllerLogCallback(ControllerLogCallbackFn callback,
                                                                      void* context) {
  return Sink().SetCallback(callback, context);
}
