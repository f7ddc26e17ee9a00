# End-to-end checks: every tests/e2e/*_e2e.py drives the real command dispatcher through
# veltrin-invoke (given as its argument) and runs as one CTest with the label e2e.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB E2E_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_e2e.py)
foreach(script ${E2E_SCRIPTS})
  get_filename_component(e2e_name ${script} NAME_WE)
  add_test(NAME e2e.${e2e_name} COMMAND ${Python3_EXECUTABLE} ${script} $<TARGET_FILE:veltrin-invoke>)
  set_tests_properties(e2e.${e2e_name} PROPERTIES LABELS e2e TIMEOUT 300)
endforeach()

# veltrin-world-service: the offline world and a packs feed with the demo pack, stand-alone, for
# play_e2e.py (found beside veltrin-invoke).
add_executable(veltrin-world-service ${CMAKE_CURRENT_LIST_DIR}/world_service.cc
  ${CMAKE_CURRENT_LIST_DIR}/../demo/demo_pack.cc)
target_compile_options(veltrin-world-service PRIVATE ${VELTRIN_WARNINGS})
target_link_libraries(veltrin-world-service PRIVATE veltrin_test_support)
target_precompile_headers(veltrin-world-service REUSE_FROM veltrin_test_support)
