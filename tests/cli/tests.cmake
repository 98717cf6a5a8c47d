# The command-line scanner, run as a program against a hash-check service on loopback.
if(TARGET halvorn-scan)
  file(GLOB _cli_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*_test.cpp")
  add_executable(tests_cli ${_cli_tests})
  halvorn_warnings(tests_cli)
  halvorn_fast_build_like(tests_cli ${HALVORN_TEST_PCH_OWNER})
  target_link_libraries(tests_cli PRIVATE halvorn_test_support GTest::gtest_main GTest::gmock)
  target_compile_definitions(tests_cli PRIVATE HALVORN_SCAN_PROGRAM="$<TARGET_FILE:halvorn-scan>")
  add_dependencies(tests_cli halvorn-scan)
  gtest_discover_tests(tests_cli DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES LABELS "cli" TIMEOUT 120 ${HALVORN_TEST_PROCESS_PROPERTIES})
endif()
