/*
 * Fills the shell's AppContext by value from constants, the caller's asset table and the command
 * list from app/permissions.h, for app_main.cc to hand to the event loop.
 */
#include "app/app_identity.h"

#include "app/permissions.h"
#include "core/version.h"

namespace veltrin {

shell::AppContext build_app_context(const shell::AssetTable& assets) {
  shell::AppContext ctx;
  ctx.identity = {kProductName, kLauncherVersion, kAppIdentifier};
  ctx.window.label = "main";
  ctx.window.page = "/index.html";
  ctx.window.title = kProductName;
  ctx.window.width = 1100;
  ctx.window.height = 640;
  ctx.window.min_width = 900;
  ctx.window.min_height = 560;
  ctx.window.decorations = false;
  // Four bytes in red, green, blue, alpha order: #070B14, with 0xFF making it fully opaque.
  ctx.window.background_rgba[0] = 0x07;
  ctx.window.background_rgba[1] = 0x0B;
  ctx.window.background_rgba[2] = 0x14;
  ctx.window.background_rgba[3] = 0xFF;
  ctx.content_security_policy = kContentSecurityPolicy;
  ctx.assets = assets;
  ctx.icon_path = "/assets/logo.png";
  ctx.allowed_commands = main_window_allowed_commands();
  return ctx;
}

}  // namespace veltrin
