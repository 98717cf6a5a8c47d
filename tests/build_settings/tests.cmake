# The configure-time address rule, run as a script over a table of addresses: each case names the
# address, whether the build is a development build, and whether it must be accepted.
set(_cases
  "https://av.halvorn.example|OFF|accept"
  "https://av.halvorn.example:8443/base|OFF|accept"
  "http://127.0.0.1:8765|ON|accept"
  "http://localhost:8765/antivirus/latest.json|ON|accept"
  "http://[::1]:8765|ON|accept"
  "http://127.0.0.1:8765|OFF|refuse"
  "http://av.halvorn.example|ON|refuse"
  "http://127.0.0.1.evil.example|ON|refuse"
  "http://localhost.evil.example:80|ON|refuse"
  "ftp://av.halvorn.example|ON|refuse"
  "https://|ON|refuse"
  "|ON|refuse")
set(_n 0)
foreach(_case ${_cases})
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _url)
  list(GET _fields 1 _dev)
  list(GET _fields 2 _want)
  math(EXPR _n "${_n} + 1")
  set(_name "build_settings.service_url_${_n}_${_want}")
  add_test(NAME "${_name}"
           COMMAND "${CMAKE_COMMAND}" "-DURL=${_url}" "-DDEVELOPMENT=${_dev}"
                   -P "${CMAKE_SOURCE_DIR}/cmake/CheckServiceUrls.cmake")
  set_tests_properties("${_name}" PROPERTIES LABELS "build_settings")
  if(_want STREQUAL "refuse")
    # The refusal's own word, so a broken script cannot pass for a refusal.
    set_tests_properties("${_name}" PROPERTIES PASS_REGULAR_EXPRESSION "refused: ")
  endif()
endforeach()
