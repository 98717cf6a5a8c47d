# Refuses service addresses that would carry passwords, session tokens or file digests in the
# clear. Every build accepts https://; plain http:// only reaches a service on this machine
# (loopback), and only a development build may use it, since a build that reaches users must
# never talk to its services unencrypted.
#
# Used by BuildSettings.cmake, and on its own as a script (the tests run it that way):
#   cmake -DURL=<address> -DDEVELOPMENT=ON|OFF -P CheckServiceUrls.cmake
function(halvorn_check_service_url key url development out_error)
  set(${out_error} "" PARENT_SCOPE)
  if(url MATCHES "^https://[^/?#]+")
    return()
  endif()
  if(url MATCHES "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:[0-9]+)?(/|$)")
    if(NOT development)
      string(CONCAT _text "${key} is plain http (${url}); a release build needs https:// (plain "
                          "http is accepted for a loopback service in a development build only)")
      set(${out_error} "${_text}" PARENT_SCOPE)
    endif()
    return()
  endif()
  string(CONCAT _text "${key} must be an https:// address (plain http only for a loopback service "
                      "in a development build): ${url}")
  set(${out_error} "${_text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  halvorn_check_service_url(url "${URL}" "${DEVELOPMENT}" _error)
  if(_error)
    message(FATAL_ERROR "refused: ${_error}")
  endif()
endif()
