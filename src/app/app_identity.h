// The launcher's application context: identity, window "main", the page's security policy, the
// embedded front end and the permissions of window "main". Built once, on a thread of its own,
// before the event loop starts. Pure; any thread.
#pragma once

#include "shell/app_context.h"

namespace veltrin {

inline constexpr char kProductName[] = "Veltrin";
inline constexpr char kAppIdentifier[] = "app.veltrin.launcher";

// The policy sent with every HTML page of the front end.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob: https:; font-src 'self' data:; connect-src ipc: http://ipc.localhost; "
    "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";

shell::AppContext build_app_context(const shell::AssetTable& assets);

}  // namespace veltrin
