// The launcher executable: the entry point over the GTK window shell.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_main.h"
#include "shell/assets.h"
#include "shell/gtk_app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = veltrin::app_main(args, veltrin::embedded_assets(), veltrin::shell::run_application);
  std::fflush(nullptr);
  // Background threads may still run; end without static destructors racing them.
  std::_Exit(code);
}
