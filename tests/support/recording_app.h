// RecordingApp: an AppHandle for tests that keeps every emitted event in order. QuietApp drops
// them (child processes of kill tests, which nobody watches).
// Thread-safe: background workers may emit while the test thread reads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/app_handle.h"

namespace veltrin::testing {

class RecordingApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    json payload;
  };

  void emit(const std::string& event, const json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload});
  }
  bool minimize_main_window() override { return false; }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Payloads of the events with the given name.
  std::vector<json> payloads(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

class QuietApp : public AppHandle {
 public:
  void emit(const std::string&, const json&) override {}
  bool minimize_main_window() override { return false; }
};

}  // namespace veltrin::testing
