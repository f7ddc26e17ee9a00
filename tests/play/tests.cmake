# play-install-child: the play job's install step in a process of its own, for the kill tests of
# a resumed install.
add_executable(play-install-child ${CMAKE_CURRENT_LIST_DIR}/play_install_child.cc)
target_compile_options(play-install-child PRIVATE ${VELTRIN_WARNINGS})
target_link_libraries(play-install-child PRIVATE veltrin_lib)
target_include_directories(play-install-child PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_precompile_headers(play-install-child REUSE_FROM veltrin_lib)
if(TARGET veltrin_itests)
  add_dependencies(veltrin_itests play-install-child)
  target_compile_definitions(veltrin_itests PRIVATE
    VELTRIN_PLAY_INSTALL_CHILD="$<TARGET_FILE:play-install-child>")
endif()
