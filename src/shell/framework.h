// Our webview application framework, as the launcher sees it: the application object handed to
// the start-up hook and to every command call, window "main"'s operations, one command call of
// the page, and the entry that builds the window and runs the event loop.
//
// This header is free of GTK/WebKit so that the command dispatcher, the start-up hook and the
// headless test programs can use it; the GTK implementation lives in src/shell/*.cc.
// Threads: `AppHandle` methods and `App::spawn` may be called from any thread; `Window`
// operations and `App::get_window` only on the UI (main) thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace veltrin::shell {

// A monitor as the window system reports it: full size in physical pixels and scale factor.
struct Monitor {
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The operations of one window; UI thread only. Failures carry the framework's description.
class Window {
 public:
  virtual ~Window() = default;

  virtual Status start_dragging() = 0;
  virtual Status close() = 0;  // requests the close; the window goes when the loop gets to it
  virtual Status minimize() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;

  // The monitor the window is on; nullopt inside the result when there is none.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  // Logical sizes.
  virtual Status set_min_size(double width, double height) = 0;
  virtual Status set_size(double width, double height) = 0;
  virtual Status center() = 0;
};

// The running application: events and minimise (any thread), windows (UI thread), and the
// asynchronous task runtime that command bodies run on.
class App : public AppHandle {
 public:
  // Window by label; nullptr when there is no such window. UI thread only.
  virtual Window* get_window(const std::string& label) = 0;
  // Runs `task` on a worker thread; returns at once.
  virtual void spawn(std::function<void()> task) = 0;
};

using AppPtr = std::shared_ptr<App>;

// One call of a launcher command from the page. `reply` settles it exactly once, from any
// thread: `ok` true resolves the page's promise with the JSON text `json_text`, false rejects it
// with the JSON value in `json_text` (the launcher always rejects with a string).
struct InvokeCall {
  std::string command;
  json args = json::object();
  AppPtr app;
  std::function<void(bool ok, std::string json_text)> reply;
};

// The start-up hook: called once on the UI thread after window "main" exists.
using SetupHook = std::function<void(const AppPtr&)>;
// The command handler: called on the UI thread for every launcher command that passed the
// permission check; false when the command is unknown (the framework then rejects the call).
using InvokeHandler = std::function<bool(InvokeCall)>;

}  // namespace veltrin::shell
