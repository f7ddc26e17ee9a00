// AppHandle: what background work and command bodies may ask of the running application.
//
// The window shell implements it for the real window; tests and `veltrin-invoke` use headless
// implementations. Every method may be called from any thread; implementations post window work
// to the UI thread themselves. Events reach the page in the order they were emitted.
#pragma once

#include <memory>
#include <string>

#include "core/json.h"

namespace veltrin {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload to the page ("launcher-state", ...).
  virtual void emit(const std::string& event, const json& payload) = 0;

  // Minimises window "main"; false when there is no such window or the request failed.
  virtual bool minimize_main_window() = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace veltrin
