#pragma once
// The page's side of the command bridge, injected at document start into the app's own page
// only. The contract it implements is docs/bridge.md.

#include "bridge_scripts.h"

namespace halvorn::gtk {

inline constexpr const char* kBridgeHandlerName = "halvorn";

// The script world of the relay, the only one where the native message handler exists
// (ui/shell/bridge-relay.js says why that admits only the app's own page).
inline constexpr const char* kBridgeWorldName = "halvorn-bridge";

// The scripts themselves, kBridgeScript (the page's world) and kBridgeRelayScript (this world),
// are ui/shell/bridge-page.js and ui/shell/bridge-relay.js, embedded by the build.

}  // namespace halvorn::gtk
