#include "play/readiness.h"

#include "config/pack_meta_file.h"
#include "install/pack_current.h"
#include "launch/version_profile.h"
#include "provision/forge_install.h"
#include "provision/game_files.h"
#include "provision/java_discovery.h"
#include "provision/version_document.h"

namespace veltrin {
namespace {

// The game's version document with the client jar and libraries it lists, and Forge, installed as
// the install judges them by presence and size (a version file emptied, cut short or of another
// version, a missing or resized jar or library, or a Forge whose libraries are missing, is not
// there: the next play installs it again). Versions that the launch would refuse name no
// profile: a pack whose id would climb out of "versions" or split into folders never counts as
// installed.
bool forge_installed(const PackContext& ctx) {
  return check_launch_versions(ctx.minecraft_version, ctx.forge_version).ok() &&
         version_document_is(version_file_path(ctx.game_root, ctx.minecraft_version),
                             ctx.minecraft_version) &&
         version_jar_and_libraries_present(ctx) && forge_version_present(ctx);
}

bool java_usable(const PackContext& ctx) {
  return find_usable_java(ctx.java_path, ctx.game_root).has_value();
}

}  // namespace

PackReadiness is_game_ready(const PackContext& ctx, bool known) {
  return is_game_ready(ctx, known, PackMetaFile(ctx.instance_dir).read());
}

PackReadiness is_game_ready(const PackContext& ctx, bool known, const PackMetaRecord& meta) {
  const bool forge = forge_installed(ctx);
  bool fully_current =
      forge && java_usable(ctx) && pack_is_current(ctx.instance_dir, meta, ctx.version, ctx.build);

  const std::optional<InstalledPack> installed = meta.installed();
  std::optional<VersionOrder> order;
  if (installed) {
    order = compare_versions(ctx.version, ctx.build, installed->version, installed->build);
  }
  bool less = order == VersionOrder::kLess;
  bool greater = order == VersionOrder::kGreater;

  PackReadiness r;
  if (fully_current) {
    r.ready = true;
    r.downgrade = less;
    return r;
  }
  bool installed_looking = installed.has_value() && forge && java_usable(ctx) &&
                           count_jar_files(ctx.instance_dir / "mods") >= kInstalledPackJars;
  r.ready = installed_looking && (!known || less);
  r.checking = installed_looking && !known;
  r.update = known && greater;
  r.downgrade = less;
  return r;
}

}  // namespace veltrin
