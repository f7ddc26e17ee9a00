# pack-fetch-child: one pack fetch in a process of its own, for the kill test.
add_executable(pack-fetch-child ${CMAKE_CURRENT_LIST_DIR}/pack_fetch_child.cc)
target_compile_options(pack-fetch-child PRIVATE ${VELTRIN_WARNINGS})
target_link_libraries(pack-fetch-child PRIVATE veltrin_lib)
target_include_directories(pack-fetch-child PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_precompile_headers(pack-fetch-child REUSE_FROM veltrin_lib)
if(TARGET veltrin_itests)
  add_dependencies(veltrin_itests pack-fetch-child)
  target_compile_definitions(veltrin_itests PRIVATE
    VELTRIN_PACK_FETCH_CHILD="$<TARGET_FILE:pack-fetch-child>")
endif()

# install-child: one install from a prepared extraction in a process of its own, for the kill test
# of the pack-file copy.
add_executable(install-child ${CMAKE_CURRENT_LIST_DIR}/install_child.cc)
target_compile_options(install-child PRIVATE ${VELTRIN_WARNINGS})
target_link_libraries(install-child PRIVATE veltrin_lib)
target_include_directories(install-child PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_precompile_headers(install-child REUSE_FROM veltrin_lib)
if(TARGET veltrin_itests)
  add_dependencies(veltrin_itests install-child)
  target_compile_definitions(veltrin_itests PRIVATE
    VELTRIN_INSTALL_CHILD="$<TARGET_FILE:install-child>")
endif()
