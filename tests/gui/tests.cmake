# The real launcher window under Xvfb and openbox (label gui). The window check drives the page
# through the test hooks, so it exists only in builds that have them. The scripts wait for the
# events they need, guarded against a hang by the launcher's own progress (its CPU time, and the
# time it had, not a clock: launcher_window.wait_while_working), so a loaded machine only makes
# them slower and a hung launcher fails them within minutes; the tests' time-out is a last net.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# That guard, on stand-in processes: a stopped launcher, a step that never comes.
add_test(NAME gui.hang_guard
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/hang_guard.py)
set_tests_properties(gui.hang_guard PROPERTIES LABELS gui TIMEOUT 600)
if(TARGET veltrin)
  set(gui_modes no-display helper)
  if(VELTRIN_TEST_HOOKS)
    list(PREPEND gui_modes window quiet)
  endif()
  foreach(mode ${gui_modes})
    add_test(NAME gui.launcher_${mode}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/launcher_window.py
        $<TARGET_FILE:veltrin> ${CMAKE_BINARY_DIR}/test-artifacts/gui ${mode})
    set_tests_properties(gui.launcher_${mode} PROPERTIES LABELS gui TIMEOUT 1200)
  endforeach()
endif()
if(TARGET veltrin)
  add_test(NAME gui.settings_frame
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/settings_frame.py
      $<TARGET_FILE:veltrin> ${CMAKE_BINARY_DIR}/test-artifacts/gui)
  set_tests_properties(gui.settings_frame PROPERTIES LABELS gui TIMEOUT 1200)
endif()
