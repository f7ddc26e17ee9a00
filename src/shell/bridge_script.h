// The script the window injects into every page before the page's own scripts: the global
// `window.__VELTRIN__` (docs/bridge.md) for command calls, events and window operations, and
// the drag region. Constant text; any thread.
#pragma once

namespace veltrin::shell {

extern const char kBridgeScript[];

// Name of the reply-capable script message handler the bridge posts command calls to.
inline constexpr char kBridgeHandlerName[] = "veltrin";

}  // namespace veltrin::shell
