// The comms object's upgrade operations and the upgrade's way back to the
// comms object: its web requests, its progress notification and the host's
// OnDone.
#include "comms/comms_upgrade_host.h"

#include "comms/CIRelayObject.h"

// Forwards calls both ways between the comms object and its upgrade member: the host methods go
// through m_pComms, CIRelayObject's operations through m_cUpgrade. No method here takes a lock or
// queues anything itself. m_pComms is used without a null test, so the comms object must outlive
// these calls.
bool CommsUpgradeHost::StartWebTransfer(const char* address, const char* localFile) {
  return m_pComms->GetWebPage(address, nullptr, localFile, 0, 1) != 0;
}

void CommsUpgradeHost::RaiseProgress() { m_pComms->OnProgress(); }

void CommsUpgradeHost::ReportDone(std::uint32_t code) {
  // One load serves both the null test and the call, even if m_pcNotify changes in between.
  // Without a callback object the code is dropped, not kept for later. The call bypasses the event
  // ring, so it has no fixed order with what DeliverOneEvent delivers.
  if (IRelayNotify* notify = m_pComms->m_pcNotify.load()) notify->OnDone(code);
}

std::string CommsUpgradeHost::TransferFailure() {
  RelayWebFailure failure{};
  // The text is copied before the local record goes away; a zero result from LastFailure yields an
  // empty string.
  return m_pComms->LastFailure(&failure) ? std::string(failure.text) : std::string();
}

std::uint32_t CommsUpgradeHost::ReceivedBytes() {
  DWORD received = 0;
  m_pComms->GetCounts(&received, nullptr);
  return received;
}

relaycomms::rc_bool CIRelayObject::StartUpgrade(const char* baseFolder, const char* section,
                                                const char* masterVersionAddress) {
  return m_cUpgrade.StartUpgrade(baseFolder, section, masterVersionAddress) ? 1 : 0;
}

relaycomms::rc_bool CIRelayObject::StartUpgradeEx(const char* baseFolder, const char* operatorSection,
                                                  const char* operatorMasterAddress, const char* globalSection,
                                                  const char* globalMasterAddress, ModuleListEntry* moduleList,
                                                  const char* globalFolderName) {
  return m_cUpgrade.StartUpgradeEx(baseFolder, operatorSection, operatorMasterAddress, globalSection,
                                   globalMasterAddress, moduleList, globalFolderName)
             ? 1
             : 0;
}

std::uint32_t CIRelayObject::GetProgress() { return m_cUpgrade.GetProgress(); }
