// Set-up every test program shares: the launcher state snapshot that areas emit is the real one,
// as in the launcher itself.
#include "app/state_snapshot.h"

namespace {

const bool kStateBuilderInstalled = [] {
  veltrin::install_launcher_state_builder();
  return true;
}();

}  // namespace
