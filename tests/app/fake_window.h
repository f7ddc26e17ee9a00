// FakeWindow: window "main" for dispatcher and start-up tests; records every operation and can
// be told to fail one. WindowApp: a headless application that has this window.
#pragma once

#include <string>
#include <vector>

#include "support/headless_app.h"

namespace veltrin::testing {

class FakeWindow : public shell::Window {
 public:
  std::vector<std::string> ops;
  // Compared with the whole recorded name, so a resize fails only when the text includes its size,
  // as in "set_size 1100x640". The monitor and inner_size queries ignore it: give their result
  // fields an error instead.
  std::string failing_op;  // this operation answers an error
  bool maximized = false;
  // The default is a successful answer that holds no monitor, which is a different case from a
  // failed query.
  Result<std::optional<shell::Monitor>> current = std::optional<shell::Monitor>();
  Result<std::optional<shell::Monitor>> primary = std::optional<shell::Monitor>();
  Result<shell::PhysicalSize> inner = shell::PhysicalSize{1100, 640};

  Status start_dragging() override { return op("start_dragging"); }
  Status close() override { return op("close"); }
  Status minimize() override { return op("minimize"); }
  Result<bool> is_maximized() override {
    if (auto s = op("is_maximized"); !s.ok()) return s.error();
    return maximized;
  }
  Status maximize() override {
    auto s = op("maximize");
    // The flag follows successful calls only, so a refused maximize leaves the state as it was.
    if (s.ok()) maximized = true;
    return s;
  }
  Status unmaximize() override {
    auto s = op("unmaximize");
    if (s.ok()) maximized = false;
    return s;
  }
  Result<std::optional<shell::Monitor>> current_monitor() override {
    ops.push_back("current_monitor");
    return current;
  }
  Result<std::optional<shell::Monitor>> primary_monitor() override {
    ops.push_back("primary_monitor");
    return primary;
  }
  Result<shell::PhysicalSize> inner_size() override {
    ops.push_back("inner_size");
    return inner;
  }
  Status set_min_size(double w, double h) override {
    // The conversion to int drops any fraction: 979.9 is recorded as 979.
    return op("set_min_size " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
  }
  Status set_size(double w, double h) override {
    return op("set_size " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
  }
  Status center() override { return op("center"); }

 private:
  Status op(const std::string& name) {
    // Recorded before the failure is decided, so refused operations appear in ops too.
    ops.push_back(name);
    if (name == failing_op) return make_error("window system says no: " + name);
    return ok_status();
  }
};

class WindowApp : public HeadlessApp {
 public:
  FakeWindow window;
  shell::Window* get_window(const std::string& label) override {
    // The pointer refers to a member and is valid only while this application lives.
    return label == "main" ? &window : nullptr;
  }
};

}  // namespace veltrin::testing
