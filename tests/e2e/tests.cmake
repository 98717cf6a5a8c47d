# The whole product end to end: the real app and the reference services in a private desktop,
# one user's journey through onboarding, scan, quarantine, restore, real-time protection, restart,
# log-out and Quit (tests/e2e/run.sh). It drives the page through WebKitWebDriver, so only a build with
# HALVORN_TEST_AUTOMATION (the asan preset) runs it. Screenshots of every step go to
# <build>/e2e-screenshots.
if(TARGET halvorn-antivirus AND TARGET halvorn-services)
  if(HALVORN_TEST_AUTOMATION)
    add_test(NAME e2e.journey
             COMMAND "${CMAKE_CURRENT_LIST_DIR}/run.sh"
                     "$<TARGET_FILE:halvorn-antivirus>" "$<TARGET_FILE:halvorn-services>")
    set_tests_properties(e2e.journey PROPERTIES
      LABELS "e2e"
      TIMEOUT 600
      # Among the longest tests: started early, so the run does not end on it alone.
      COST 500
      # WebKit is heavy: never beside the other real-app tests.
      RESOURCE_LOCK halvorn_app_desktop
      ENVIRONMENT "HALVORN_TEST_SHOTS=${CMAKE_BINARY_DIR}/e2e-screenshots")
  else()
    message(STATUS "e2e test: needs -DHALVORN_TEST_AUTOMATION=ON")
  endif()
endif()
