# The real launcher window under Xvfb and openbox (label gui).
if(TARGET veltrin)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(mode window no-display helper)
    add_test(NAME gui.launcher_${mode}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/launcher_window.py
        $<TARGET_FILE:veltrin> ${CMAKE_BINARY_DIR}/test-artifacts/gui ${mode})
    set_tests_properties(gui.launcher_${mode} PROPERTIES LABELS gui TIMEOUT 240)
  endforeach()
endif()
if(TARGET veltrin)
  add_test(NAME gui.settings_frame
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/settings_frame.py
      $<TARGET_FILE:veltrin> ${CMAKE_BINARY_DIR}/test-artifacts/gui)
  set_tests_properties(gui.settings_frame PROPERTIES LABELS gui TIMEOUT 240)
endif()
