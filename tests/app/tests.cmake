# veltrin-invoke: runs one launcher command headless (test builds only; never installed).
add_executable(veltrin-invoke ${CMAKE_CURRENT_LIST_DIR}/veltrin_invoke.cc)
target_compile_options(veltrin-invoke PRIVATE ${VELTRIN_WARNINGS})
target_link_libraries(veltrin-invoke PRIVATE veltrin_test_support)
target_precompile_headers(veltrin-invoke REUSE_FROM veltrin_test_support)
if(TARGET veltrin_itests)
  add_dependencies(veltrin_itests veltrin-invoke)
  target_compile_definitions(veltrin_itests PRIVATE
    VELTRIN_INVOKE_PATH="$<TARGET_FILE:veltrin-invoke>")
endif()
