// What a host hands to StartUpgradeEx besides texts: the list of modules
// that the operator, not the global location, controls. The host owns the
// list and keeps it alive while the upgrade runs.
#pragma once

extern "C" {

struct ModuleListEntry {
  char name[256];         // local name of the module file, relative to the base folder
  ModuleListEntry* next;  // null at the end
};

// Codes of IRelayNotify::OnDone at the end of an upgrade.
enum UpgradeResult : unsigned {
  kUpgradeDone = 0,          // everything is in place
  kUpgradeFilesPending = 1,  // some files wait in "needmove." for the host to exit
  kUpgradeTransferFailed = 3,
};

}  // extern "C"
