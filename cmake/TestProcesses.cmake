# No test may leave a process behind. Every test runs with a marker in its environment, which the
# processes it starts inherit (D-Bus and its activated services, X servers, WebKit's helpers,
# daemons that leave their parent); once all other tests are over, the fixture's cleanup test
# (tests/processes) fails if any process still carries it. The marker names the build folder, so
# that test runs of other builds on the same machine are never taken for this one's.
set(HALVORN_TEST_MARKER "HALVORN_TEST_RUN=${CMAKE_BINARY_DIR}")
set(HALVORN_TEST_FIXTURE halvorn_test_processes)

# For gtest_discover_tests' PROPERTIES: those tests only appear when ctest runs.
set(HALVORN_TEST_PROCESS_PROPERTIES
    ENVIRONMENT "${HALVORN_TEST_MARKER}" FIXTURES_REQUIRED ${HALVORN_TEST_FIXTURE})

# Marks every test that add_test added in the calling folder so far.
function(halvorn_mark_test_processes)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_test ${_tests})
    set_property(TEST ${_test} APPEND PROPERTY ENVIRONMENT "${HALVORN_TEST_MARKER}")
    set_property(TEST ${_test} APPEND PROPERTY FIXTURES_REQUIRED ${HALVORN_TEST_FIXTURE})
  endforeach()
endfunction()
