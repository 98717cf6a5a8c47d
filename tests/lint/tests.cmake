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
# clang-tidy joins the test command once its findings are fixed across the tree; until then it is
# registered only on request.
option(HALVORN_LINT_TIDY "Register the clang-tidy check as a test (label lint)" OFF)
if(HALVORN_LINT_TIDY AND HALVORN_RUN_CLANG_TIDY AND CMAKE_EXPORT_COMPILE_COMMANDS)
  cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
  add_test(NAME lint.clang-tidy
           COMMAND "${CMAKE_SOURCE_DIR}/scripts/lint-cpp.sh" tidy "${CMAKE_BINARY_DIR}" ${_cores})
  # It takes every core while it runs, so ctest runs nothing beside it.
  set_tests_properties(lint.clang-tidy PROPERTIES LABELS "lint" TIMEOUT 900 RUN_SERIAL TRUE)
elseif(HALVORN_LINT_TIDY)
  message(WARNING "run-clang-tidy or the compile database is missing: the static check is not registered")
endif()
