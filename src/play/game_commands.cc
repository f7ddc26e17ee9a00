/*
 * Hands both commands to run_pack_job_command, differing only in job mode.
 */
#include "play/game_commands.h"

#include "play/play_job.h"

namespace veltrin {

// The job switches to kReinstall when an unfinished repair's mark remains.
Result<json> play_command(const AppHandlePtr& app) {
  return run_pack_job_command(app, JobMode::kPlay);
}

Result<json> reinstall_command(const AppHandlePtr& app) {
  return run_pack_job_command(app, JobMode::kReinstall);
}

}  // namespace veltrin
