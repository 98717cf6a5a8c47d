# The copied Linux update command, run for real against a local HTTPS release host with a recorder
# in place of sudo (needs openssl, minisign, curl and the UI's npm packages).
find_program(HALVORN_MINISIGN minisign)
if(HALVORN_MINISIGN)
  add_test(NAME update.command COMMAND /usr/bin/python3 "${CMAKE_CURRENT_LIST_DIR}/update_command_test.py")
  set_tests_properties(update.command PROPERTIES LABELS "update" TIMEOUT 300
    ENVIRONMENT "HALVORN_UI_DIR=${CMAKE_SOURCE_DIR}/ui")
else()
  message(WARNING "minisign not found: the update command tests are not registered")
endif()
