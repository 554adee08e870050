// The comms object's side of the module upgrade: the way back from CUpgrade
// to the object's web requests and to the host's callback object.
#pragma once

#include <cstdint>

#include "upgrade/CUpgrade.h"

class CIRelayObject;

class CommsUpgradeHost final : public IUpgradeHost {
 public:
  explicit CommsUpgradeHost(CIRelayObject* comms) : m_pComms(comms) {}

  bool StartWebTransfer(const char* address, const char* localFile) override;
  void RaiseProgress() override;
  void ReportDone(std::uint32_t code) override;
  std::uint32_t ReceivedBytes() override;
  std::string TransferFailure() override;

 private:
  CIRelayObject* m_pComms;
};
