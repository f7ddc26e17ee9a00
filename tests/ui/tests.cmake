# The front end in the launcher's real window under Xvfb (label gui): the page loads with no
# script error and renders the launcher's state through the test hooks. Uses the window harness
# of tests/gui/.
if(TARGET veltrin AND VELTRIN_TEST_HOOKS AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/../gui/launcher_window.py)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME gui.front_end_page
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/window/page_smoke.py
      $<TARGET_FILE:veltrin> ${CMAKE_BINARY_DIR}/test-artifacts/gui)
  set_tests_properties(gui.front_end_page PROPERTIES LABELS gui TIMEOUT 240)
endif()
