# veltrin-demo-service: the HTTPS fixture as a stand-alone demo web service on loopback
# (scripts/run and the end-to-end checks start it). Test builds only; never installed.
add_executable(veltrin-demo-service ${CMAKE_CURRENT_LIST_DIR}/demo_service.cc
  ${CMAKE_CURRENT_LIST_DIR}/demo_pack.cc)
target_compile_options(veltrin-demo-service PRIVATE ${VELTRIN_WARNINGS})
target_link_libraries(veltrin-demo-service PRIVATE veltrin_test_support)
target_precompile_headers(veltrin-demo-service REUSE_FROM veltrin_test_support)

# The account commands of a test build, run by veltrin-invoke against the demo service.
if(TARGET veltrin-invoke)
  add_test(NAME e2e.account_demo_service
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/account_e2e.py
      $<TARGET_FILE:veltrin-demo-service> $<TARGET_FILE:veltrin-invoke>)
  set_tests_properties(e2e.account_demo_service PROPERTIES LABELS e2e TIMEOUT 180)
endif()

# The demo in the real window: skin, server card, opener, and the session across restarts. Their
# time-out is a net for a hang only (see tests/gui/tests.cmake).
if(TARGET veltrin AND VELTRIN_TEST_HOOKS)
  add_test(NAME gui.demo_window
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/demo_window.py $<TARGET_FILE:veltrin>
      $<TARGET_FILE:veltrin-demo-service> ${CMAKE_BINARY_DIR}/test-artifacts/demo)
  set_tests_properties(gui.demo_window PROPERTIES LABELS gui TIMEOUT 1200)

  # News items whose fields are not texts, through the launcher's events into the real window.
  add_test(NAME gui.demo_hostile_news
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/hostile_news.py $<TARGET_FILE:veltrin>
      $<TARGET_FILE:veltrin-demo-service> ${CMAKE_BINARY_DIR}/test-artifacts/demo)
  set_tests_properties(gui.demo_hostile_news PROPERTIES LABELS gui TIMEOUT 1200)

  # A 10,000-item news feed, the server card across a state, a sign-out during a skin retry.
  add_test(NAME gui.demo_live_page
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/live_page.py $<TARGET_FILE:veltrin>
      $<TARGET_FILE:veltrin-demo-service> ${CMAKE_BINARY_DIR}/test-artifacts/demo)
  set_tests_properties(gui.demo_live_page PROPERTIES LABELS gui TIMEOUT 1200)

  # A state's cost in the real window with one news item and with 100,000.
  add_test(NAME gui.demo_news_cost
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/news_cost.py $<TARGET_FILE:veltrin>
      $<TARGET_FILE:veltrin-demo-service> ${CMAKE_BINARY_DIR}/test-artifacts/demo)
  set_tests_properties(gui.demo_news_cost PROPERTIES LABELS gui TIMEOUT 1200)
endif()
