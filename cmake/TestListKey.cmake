# A test build's own known-bad list key pair, so that the real-app tests can run the services with
# the secret half and watch the app keep and use a list. Made once per build folder and kept only
# there (never committed, never in the code); the public half becomes the build setting, as
# scripts/run.sh hands over a development machine's own pair. Sets HALVORN_LIST_PUBLIC_KEY and
# HALVORN_TEST_LIST_SECRET_KEY (the secret-key file the tests start the services with), or leaves
# both alone when the pair cannot be made here.
find_program(HALVORN_MINISIGN minisign)
find_program(HALVORN_BASE64 base64)
if(NOT HALVORN_MINISIGN OR NOT HALVORN_BASE64)
  message(WARNING "test list key: minisign or base64 is missing (scripts/install-deps.sh installs "
                  "them); this test build keeps no offline list and its test is left out")
  return()
endif()

set(_list_key_dir "${CMAKE_BINARY_DIR}/test-list-key")
set(_list_key_secret "${_list_key_dir}/minisign.key")
set(_list_key_public "${_list_key_dir}/minisign.pub")
if(NOT EXISTS "${_list_key_secret}" OR NOT EXISTS "${_list_key_public}")
  file(MAKE_DIRECTORY "${_list_key_dir}")
  file(CHMOD "${_list_key_dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  # -W: no password, as the services need a key they can open unattended.
  execute_process(COMMAND "${HALVORN_MINISIGN}" -G -W -f -p "${_list_key_public}"
                          -s "${_list_key_secret}"
                  RESULT_VARIABLE _list_key_status OUTPUT_QUIET ERROR_VARIABLE _list_key_error)
  if(NOT _list_key_status EQUAL 0)
    message(FATAL_ERROR "test list key: minisign could not make a key pair: ${_list_key_error}")
  endif()
endif()
# The services open only a secret key that its owner alone can read.
file(CHMOD "${_list_key_secret}" PERMISSIONS OWNER_READ OWNER_WRITE)

# The build setting is the whole public-key file, in Base64.
execute_process(COMMAND "${HALVORN_BASE64}" -w0 "${_list_key_public}"
                OUTPUT_VARIABLE _list_key_base64 RESULT_VARIABLE _list_key_status)
if(NOT _list_key_status EQUAL 0 OR _list_key_base64 STREQUAL "")
  message(FATAL_ERROR "test list key: cannot read ${_list_key_public}")
endif()
set(HALVORN_LIST_PUBLIC_KEY "${_list_key_base64}")
set(HALVORN_TEST_LIST_SECRET_KEY "${_list_key_secret}")
# A pair deleted by hand is made again (and the app rebuilt with it) by the next build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_list_key_secret}"
                                                                 "${_list_key_public}")
message(STATUS "test list key: this build checks the known-bad list with the pair in ${_list_key_dir}")
