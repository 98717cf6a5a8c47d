# Real-app tests: the built program in a private desktop (Xvfb, its own D-Bus session, an unlocked
# keyring, dbusmock standing in for the notification daemon and the tray host), one ctest test per
# scenario. The scenarios through the page need WebKitWebDriver, so only a build with
# HALVORN_TEST_AUTOMATION (the asan preset) runs them. They share one X/D-Bus set-up per test and
# run one at a time: each starts WebKit, which is heavy.
if(TARGET halvorn-antivirus)
  set(_app_dir "${CMAKE_CURRENT_SOURCE_DIR}/app")
  set(_app_direct boot autostart near-miss close tray xembed-tray second-launch geometry drives)
  set(_app_driven invoke page-exit csp frames other-frame navigation events links token storage reload
      screenshot login-item notify-click choose-folder tray-states tray-looks refusals record-restart
      hidden-start catch-up twins reopen-scan)
  set(_app_cases ${_app_direct})
  if(HALVORN_TEST_AUTOMATION)
    list(APPEND _app_cases ${_app_driven})
    # The offline list needs the secret half of the build's list key, to start the services with.
    if(HALVORN_TEST_LIST_SECRET_KEY)
      list(APPEND _app_cases offline-list)
    else()
      message(STATUS "app tests: offline-list needs the build's own list key pair (cmake/TestListKey.cmake)")
    endif()
  else()
    message(STATUS "app tests: the page scenarios need -DHALVORN_TEST_AUTOMATION=ON")
  endif()
  if(NOT EXISTS "${_app_dir}/node_modules/selenium-webdriver")
    message(WARNING "app tests: run scripts/install-deps.sh (npm ci in tests/app) before ctest")
  endif()
  foreach(case ${_app_cases})
    add_test(NAME app.${case}
             COMMAND "${_app_dir}/run.sh" "$<TARGET_FILE:halvorn-antivirus>" "^${case}: ")
    set_tests_properties(app.${case} PROPERTIES
      LABELS "app"
      TIMEOUT 400
      RESOURCE_LOCK halvorn_app_desktop
      ENVIRONMENT "HALVORN_TEST_SHOTS=${CMAKE_BINARY_DIR}/app-screenshots;HALVORN_TEST_LIST_KEY=${HALVORN_TEST_LIST_SECRET_KEY}"
      # node's runner reports a pattern that matched nothing as a pass; this keeps a renamed
      # scenario from passing silently.
      FAIL_REGULAR_EXPRESSION "ℹ pass 0")
  endforeach()
endif()
