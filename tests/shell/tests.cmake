# Unit tests of the window shell's GTK-free parts (linked with the shell library).
if(TARGET veltrin_shell)
  file(GLOB SHELL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cc)
  add_executable(veltrin_shell_tests ${SHELL_TEST_SOURCES})
  target_compile_options(veltrin_shell_tests PRIVATE ${VELTRIN_WARNINGS})
  target_link_libraries(veltrin_shell_tests PRIVATE veltrin_shell veltrin_test_support
    GTest::gtest_main)
  gtest_discover_tests(veltrin_shell_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endif()
