# play-install-child: the play job's install step in a process of its own, for the kill tests of
# a resumed install.
veltrin_kill_test_child(play-install-child ${CMAKE_CURRENT_LIST_DIR}/play_install_child.cc
  VELTRIN_PLAY_INSTALL_CHILD)
