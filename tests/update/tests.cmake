# The copied Linux update command, run for real against the reference release host (and a small
# HTTPS host for hostile manifests) with a recorder in place of sudo (needs openssl, minisign, curl and the UI's npm packages).
find_program(HALVORN_MINISIGN minisign)
if(HALVORN_MINISIGN)
  add_test(NAME update.command COMMAND /usr/bin/python3 "${CMAKE_CURRENT_LIST_DIR}/update_command_test.py")
  set(_update_env "HALVORN_UI_DIR=${CMAKE_SOURCE_DIR}/ui")
  # The end-to-end cases run the real release host of the reference services.
  if(TARGET halvorn-services)
    list(APPEND _update_env "HALVORN_SERVICES_BINARY=$<TARGET_FILE:halvorn-services>")
  endif()
  # Started early (COST), so the run does not end on it alone.
  set_tests_properties(update.command PROPERTIES LABELS "update" TIMEOUT 300 COST 300
    ENVIRONMENT "${_update_env}")
else()
  message(WARNING "minisign not found: the update command tests are not registered")
endif()
