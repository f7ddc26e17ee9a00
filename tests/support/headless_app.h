// HeadlessApp: the application object without a window, for tests and `veltrin-invoke`.
// Events go to a callback in emission order (one at a time); there is no window "main";
// tasks run on threads of their own, which `wait_tasks` joins. Any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/framework.h"

namespace veltrin::testing {

class HeadlessApp : public shell::App {
 public:
  using EventSink = std::function<void(const std::string& event, const json& payload)>;
  explicit HeadlessApp(EventSink sink = nullptr) : sink_(std::move(sink)) {}
  ~HeadlessApp() override { wait_tasks(); }

  void emit(const std::string& event, const json& payload) override {
    std::lock_guard lock(emit_mu_);
    events_.push_back({event, payload});
    if (sink_) sink_(event, payload);
  }
  bool minimize_main_window() override { return false; }
  shell::Window* get_window(const std::string&) override { return nullptr; }
  void spawn(std::function<void()> task) override {
    std::lock_guard lock(tasks_mu_);
    tasks_.emplace_back(std::move(task));
  }

  // Joins every task started so far (and those they start).
  void wait_tasks() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(tasks_mu_);
        batch.swap(tasks_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) {
        // The last owner of the application may be a task itself; it cannot join itself.
        if (t.get_id() == std::this_thread::get_id()) {
          t.detach();
        } else {
          t.join();
        }
      }
    }
  }

  struct Event {
    std::string name;
    json payload;
  };
  std::vector<Event> events() const {
    std::lock_guard lock(emit_mu_);
    return events_;
  }

 private:
  EventSink sink_;
  mutable std::mutex emit_mu_;
  std::vector<Event> events_;
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

// Runs one launcher command through the dispatcher and waits for its answer.
struct InvokeOutcome {
  bool handled = false;
  bool ok = false;
  std::string json_text;  // the answer, or the rejection (a JSON string)
};
InvokeOutcome invoke_and_wait(const std::shared_ptr<HeadlessApp>& app, const std::string& command,
                              const json& args);

}  // namespace veltrin::testing
