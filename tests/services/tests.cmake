# The reference services' tests: real HTTP on loopback against the server, in-process on an
# ephemeral port, plus a few runs of the program itself.
if(TARGET halvorn_services_lib)
  file(GLOB _services_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*_test.cpp")
  add_executable(tests_services ${_services_tests} "${CMAKE_CURRENT_LIST_DIR}/fixture.cpp"
                                "${CMAKE_CURRENT_LIST_DIR}/pg_cluster.cpp")
  halvorn_warnings(tests_services)
  halvorn_fast_build(tests_services <gtest/gtest.h> <gmock/gmock.h> <httplib.h>)
  target_link_libraries(tests_services PRIVATE halvorn_services_lib halvorn_test_support GTest::gtest_main
                                               GTest::gmock)
  # The deployment test runs nginx with the same include files the operator page shows.
  target_compile_definitions(tests_services PRIVATE
    HALVORN_SERVICES_BINARY="$<TARGET_FILE:halvorn-services>"
    HALVORN_NGINX_UPSTREAM_CONF="${CMAKE_SOURCE_DIR}/services/deploy/nginx/upstream.conf"
    HALVORN_NGINX_PROXY_CONF="${CMAKE_SOURCE_DIR}/services/deploy/nginx/proxy.conf"
    HALVORN_TEST_PG_TEMPLATE="${CMAKE_CURRENT_BINARY_DIR}/pg-template")
  add_dependencies(tests_services halvorn-services)
  gtest_discover_tests(tests_services DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "services" TIMEOUT 120 ${HALVORN_TEST_PROCESS_PROPERTIES})
  # The same HTTP tests once more with the services on PostgreSQL (each test process starts a
  # throwaway cluster of its own, copied from one the build keeps).
  gtest_discover_tests(tests_services DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "postgresql."
                       PROPERTIES LABELS "services" TIMEOUT 180
                                  ENVIRONMENT "${HALVORN_TEST_MARKER}"
                                  # A property of its own: a list in ENVIRONMENT does not survive
                                  # test discovery, and the store setting was silently dropped.
                                  ENVIRONMENT_MODIFICATION "HALVORN_TEST_STORE=set:postgresql"
                                  FIXTURES_REQUIRED ${HALVORN_TEST_FIXTURE})
endif()

# The development package's maintainer scripts enable the services for no user.
add_test(NAME services.package_scripts
         COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/package_scripts_test.sh" "${CMAKE_SOURCE_DIR}/packaging")
set_tests_properties(services.package_scripts PROPERTIES LABELS "services")
