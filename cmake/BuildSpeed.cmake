# The test command builds everything at -O0 with the sanitizers, and most of that time went into
# the same large headers (nlohmann/json, GoogleTest, cpp-httplib) parsed and their templates
# compiled again in every file. Each target now parses them once (precompiled headers) and
# compiles its files in batches of a few at a time (unity build): on two cores, half the
# compile time of a test program. Files must still include what they use: the batches and the
# precompiled headers would hide a missing include from this build, not from a release build.
# Optimised builds (the benches, the package) are built file by file, as a release is.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_fast_default ON)
else()
  set(_fast_default OFF)
endif()
option(HALVORN_FAST_BUILD "Precompiled headers and unity batches for the large targets"
       ${_fast_default})

set(HALVORN_PCH_HEADERS
  <nlohmann/json.hpp> <string> <string_view> <vector> <map> <memory> <optional> <functional>
  <filesystem> <chrono> <mutex> <thread> <atomic>)

# halvorn_fast_build(target [header...]): the common headers plus the target's own large ones.
function(halvorn_fast_build target)
  if(HALVORN_FAST_BUILD)
    target_precompile_headers(${target} PRIVATE ${HALVORN_PCH_HEADERS} ${ARGN})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endif()
endfunction()

# halvorn_fast_build_like(target from): the precompiled headers of `from`, built once. Both must
# be compiled with the same flags; GCC refuses a header precompiled for a library (built
# position-independent) in a program (built as a position-independent executable).
function(halvorn_fast_build_like target from)
  if(HALVORN_FAST_BUILD)
    target_precompile_headers(${target} REUSE_FROM ${from})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endif()
endfunction()
