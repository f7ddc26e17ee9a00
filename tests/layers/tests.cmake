# scripts/check-layers, which holds src/ to the layer table of docs/architecture.md: run over the
# checkout itself, and over planted copies that it must refuse (check_layers_test.py).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layers COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-layers)
add_test(NAME layers.planted
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_layers_test.py ${CMAKE_SOURCE_DIR})
set_tests_properties(layers layers.planted PROPERTIES LABELS unit)
