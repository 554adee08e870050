// Hosts read why a comms object's last web request failed through this
// export; the transfer records the reason where it sees the failure.
#include "comms/CIRelayObject.h"
#include "relaycomms/web_failure.h"

RC_EXPORT relaycomms::rc_bool GetWebFailure(void* object, RelayWebFailure* out) {
  if (!out) return 0;
  *out = RelayWebFailure{};
  if (!object) return 0;
  auto* comms = static_cast<CIRelayObject*>(static_cast<IRelayObject*>(object));
  return comms->LastFailure(out) ? 1 : 0;
}
