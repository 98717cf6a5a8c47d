# Web UI suites: type check, lint and format check, Vitest unit tests, and page tests in Debian's Chromium.
# They run from the source tree's ui/ folder with the npm packages that scripts/install-deps.sh installs.
# The content policy the app sends, printed for the page tests, which serve the page under it.
add_executable(ui_content_policy "${CMAKE_CURRENT_LIST_DIR}/content_policy.cpp")
halvorn_warnings(ui_content_policy)
target_link_libraries(ui_content_policy PRIVATE halvorn_desktop)

find_program(HALVORN_NPM npm)
if(HALVORN_NPM)
  set(_ui_dir "${CMAKE_SOURCE_DIR}/ui")
  add_test(NAME ui_typecheck COMMAND "${HALVORN_NPM}" run --silent typecheck WORKING_DIRECTORY "${_ui_dir}")
  # ESLint and Prettier's check: a lint error or an unformatted file fails the run.
  add_test(NAME ui_lint COMMAND "${HALVORN_NPM}" run --silent lint WORKING_DIRECTORY "${_ui_dir}")
  add_test(NAME ui_unit COMMAND "${HALVORN_NPM}" run --silent test:unit WORKING_DIRECTORY "${_ui_dir}")
  add_test(NAME ui_pages COMMAND "${HALVORN_NPM}" run --silent test:pages WORKING_DIRECTORY "${_ui_dir}")
  set_tests_properties(ui_typecheck ui_lint ui_unit PROPERTIES LABELS "ui" TIMEOUT 300)
  # Builds the page once and drives Chromium; the timeout is only a hang guard. The longest test
  # of the run: its cost starts it first even on a fresh build, which has no timings from a
  # previous run, so the rest of the run fills the other core beside it.
  set_tests_properties(ui_pages PROPERTIES LABELS "ui;pages" TIMEOUT 900 COST 1000
                       ENVIRONMENT "HALVORN_CONTENT_POLICY_PROGRAM=$<TARGET_FILE:ui_content_policy>")
  # The page's account client against the real account service (contracts/account_service.json).
  if(TARGET halvorn-services)
    add_test(NAME ui_contract COMMAND "${HALVORN_NPM}" run --silent test:contract WORKING_DIRECTORY "${_ui_dir}")
    set_tests_properties(ui_contract PROPERTIES LABELS "ui;services" TIMEOUT 300
                         ENVIRONMENT "HALVORN_SERVICES_PROGRAM=$<TARGET_FILE:halvorn-services>")
  endif()
else()
  message(WARNING "npm not found: the web UI tests are not registered")
endif()
