# Reads the build settings (one JSON file shared with the web UI's build) and turns them into a
# generated header, so the service addresses, the update key and the support contacts are never
# spelled out in code.
file(READ "${HALVORN_SETTINGS_FILE}" _halvorn_settings_json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${HALVORN_SETTINGS_FILE}")

function(_halvorn_setting out key)
  string(JSON _value ERROR_VARIABLE _err GET "${_halvorn_settings_json}" "${key}")
  if(_err)
    message(FATAL_ERROR "build settings: missing key ${key} in ${HALVORN_SETTINGS_FILE}")
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

_halvorn_setting(HALVORN_HASH_CHECK_BASE_URL hash_check_base_url)
_halvorn_setting(HALVORN_ACCOUNT_SERVICE_BASE_URL account_service_base_url)
_halvorn_setting(HALVORN_RELEASE_MANIFEST_URL release_manifest_url)
_halvorn_setting(HALVORN_UPDATE_PUBLIC_KEY update_public_key)
# A development build's own key pair is made outside the repository (scripts/run.sh) and its
# public half handed over here, so no key is ever committed.
set(HALVORN_UPDATE_PUBLIC_KEY_OVERRIDE "" CACHE STRING "Update public key replacing the settings file's")
if(NOT HALVORN_UPDATE_PUBLIC_KEY_OVERRIDE STREQUAL "")
  set(HALVORN_UPDATE_PUBLIC_KEY "${HALVORN_UPDATE_PUBLIC_KEY_OVERRIDE}")
endif()
# The key the known-bad list is checked with: its own pair, never the update key. Empty: this build
# keeps no offline list (a development build without one says so at configure time and in the log).
_halvorn_setting(HALVORN_LIST_PUBLIC_KEY list_public_key)
set(HALVORN_LIST_PUBLIC_KEY_OVERRIDE "" CACHE STRING "Known-bad list public key replacing the settings file's")
if(NOT HALVORN_LIST_PUBLIC_KEY_OVERRIDE STREQUAL "")
  set(HALVORN_LIST_PUBLIC_KEY "${HALVORN_LIST_PUBLIC_KEY_OVERRIDE}")
endif()
# A test build with no key given makes a pair of its own, so the app's tests reach the list too.
if(HALVORN_LIST_PUBLIC_KEY STREQUAL "" AND HALVORN_TEST_AUTOMATION)
  include(TestListKey)
endif()
if(HALVORN_LIST_PUBLIC_KEY STREQUAL "")
  message(STATUS "build settings: empty list_public_key, no offline known-bad list in this build")
endif()
_halvorn_setting(HALVORN_SUPPORT_SIGNAL support_signal)
_halvorn_setting(HALVORN_SUPPORT_EMAIL support_email)
_halvorn_setting(HALVORN_SUPPORT_WEBSITE support_website)

# A release build must carry the maker's update key; only development builds may leave it empty,
# so that no build that reaches users can ever skip the signature check by accident.
option(HALVORN_DEVELOPMENT_BUILD "Accept development-only build settings (an empty update key)"
       OFF)
if(HALVORN_UPDATE_PUBLIC_KEY STREQUAL "")
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel|RelWithDebInfo)$" AND NOT HALVORN_DEVELOPMENT_BUILD)
    message(FATAL_ERROR "build settings: update_public_key is empty in ${HALVORN_SETTINGS_FILE}; "
                        "a release build needs the maker's key (or -DHALVORN_DEVELOPMENT_BUILD=ON "
                        "for a local build)")
  endif()
  message(STATUS "build settings: empty update_public_key, development build")
endif()

# Release build types are development builds only when they say so; Debug and the test presets
# always are.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel|RelWithDebInfo)$" AND NOT HALVORN_DEVELOPMENT_BUILD)
  set(_halvorn_development OFF)
else()
  set(_halvorn_development ON)
endif()
# A development build's local release host serves HTTPS with a certificate made on this machine
# (scripts/run.sh); the copied update command trusts that file for its downloads. A release build
# trusts the system's certificate authorities only.
set(HALVORN_UPDATE_CA_FILE_OVERRIDE "" CACHE STRING
    "Certificate the development build's update command trusts for the local release host")
if(NOT HALVORN_UPDATE_CA_FILE_OVERRIDE STREQUAL "" AND NOT _halvorn_development)
  message(FATAL_ERROR "HALVORN_UPDATE_CA_FILE_OVERRIDE is for development builds only")
endif()
include(CheckServiceUrls)
foreach(_pair "hash_check_base_url;HALVORN_HASH_CHECK_BASE_URL"
              "account_service_base_url;HALVORN_ACCOUNT_SERVICE_BASE_URL"
              "release_manifest_url;HALVORN_RELEASE_MANIFEST_URL")
  list(GET _pair 0 _key)
  list(GET _pair 1 _var)
  halvorn_check_service_url("${_key}" "${${_var}}" "${_halvorn_development}" _url_error)
  if(_url_error)
    message(FATAL_ERROR "build settings: ${_url_error} (in ${HALVORN_SETTINGS_FILE})")
  endif()
endforeach()

# The certificate's path as a C++ string literal's contents.
string(REPLACE "\\" "\\\\" HALVORN_UPDATE_CA_FILE_LITERAL "${HALVORN_UPDATE_CA_FILE_OVERRIDE}")
string(REPLACE "\"" "\\\"" HALVORN_UPDATE_CA_FILE_LITERAL "${HALVORN_UPDATE_CA_FILE_LITERAL}")

set(HALVORN_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in"
               "${HALVORN_GENERATED_DIR}/halvorn/build_settings.h" @ONLY)
