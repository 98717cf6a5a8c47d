# C++ format and static checks (label lint), so a violation fails the test command like a failed
# test. clang-tidy reads this build's compile database and runs on every core.
find_program(HALVORN_CLANG_FORMAT clang-format)
find_program(HALVORN_RUN_CLANG_TIDY run-clang-tidy)
if(HALVORN_CLANG_FORMAT)
  add_test(NAME lint.clang-format COMMAND "${CMAKE_SOURCE_DIR}/scripts/lint-cpp.sh" format)
  set_tests_properties(lint.clang-format PROPERTIES LABELS "lint" TIMEOUT 120)
else()
  message(WARNING "clang-format not found: the format check is not registered")
endif()
option(HALVORN_LINT_TIDY "Register the clang-tidy check as a test (label lint)" ON)
if(HALVORN_LINT_TIDY AND HALVORN_RUN_CLANG_TIDY AND CMAKE_EXPORT_COMPILE_COMMANDS)
  cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
  # clang-tidy needs minutes of processor time; most tests spend theirs waiting (on a browser, a
  # timeout, a server), so it starts first and runs at the lowest priority, on the time they
  # leave idle, instead of beside nothing at the end.
  add_test(NAME lint.clang-tidy
           COMMAND nice -n 19 "${CMAKE_SOURCE_DIR}/scripts/lint-cpp.sh" tidy "${CMAKE_BINARY_DIR}" ${_cores})
  set_tests_properties(lint.clang-tidy PROPERTIES LABELS "lint" TIMEOUT 1200 COST 2000)
elseif(HALVORN_LINT_TIDY)
  message(WARNING "run-clang-tidy or the compile database is missing: the static check is not registered")
endif()
