# pack-fetch-child: one pack fetch in a process of its own, for the kill test.
veltrin_kill_test_child(pack-fetch-child ${CMAKE_CURRENT_LIST_DIR}/pack_fetch_child.cc
  VELTRIN_PACK_FETCH_CHILD)

# install-child: one install from a prepared extraction in a process of its own, for the kill test
# of the pack-file copy.
veltrin_kill_test_child(install-child ${CMAKE_CURRENT_LIST_DIR}/install_child.cc
  VELTRIN_INSTALL_CHILD)
