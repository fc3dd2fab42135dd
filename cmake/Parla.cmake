# Helpers shared by the subsystem folders.
#
set(PARLA_SANITIZE_FOLDERS platform net media mixer protocol viewlib server tools)

# parla_test(NAME SOURCES... [LIBS ...] [LABELS ...] [SANITIZE])
#   A GoogleTest program registered with CTest. Tests labelled "lib" in the
#   library and server folders, or marked SANITIZE, also run in the sanitizer
#   builds.
function(parla_test name)
  cmake_parse_arguments(PT "SANITIZE" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT PARLA_TESTS)
    return()
  endif()
  add_executable(${name} ${PT_SOURCES} ${PT_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${PT_LIBS} parla_testsupport GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  # Library and server tests also run in the sanitizer builds: their label becomes
  # "lib-sanitize" (ctest -L takes a regular expression, so -L lib still finds them).
  set(labels ${PT_LABELS})
  if("lib" IN_LIST PT_LABELS)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" top "${rel}")
    if(top IN_LIST PARLA_SANITIZE_FOLDERS OR PT_SANITIZE)
      set_property(GLOBAL APPEND PROPERTY PARLA_LIB_TESTS ${name})
      list(TRANSFORM labels REPLACE "^lib$" "lib-sanitize")
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" ${PT_PROPERTIES})
endfunction()

# parla_missing_test_part(NAME WHAT) - the test NAME cannot be registered because
#   WHAT is missing. Under CI (CI=true when configuring) it becomes a test that
#   fails with that reason, so that the run cannot pass without it; elsewhere
#   the configure step says so.
function(parla_missing_test_part name what)
  if("$ENV{CI}" STREQUAL "true" OR "$ENV{CI}" STREQUAL "1")
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "${what} missing: ${name} cannot run")
    set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "missing")
  else()
    message(STATUS "${name} left out: ${what} missing")
  endif()
endfunction()

# parla_gui_properties(VAR TIMEOUT SECONDS [XVFB]) - CTest properties for tests
#   with Qt widgets or web views: no screen (offscreen), or with XVFB the X
#   display that tools/testenv/xvfb.sh gives; as root, Chromium's sandbox off (it refuses to
#   run as root). One value per property: a list value would be split on the
#   way into discovered tests.
# Tests that need an X display run under ${PARLA_XVFB}: a virtual display of their own.
find_program(PARLA_XVFB_PROGRAM Xvfb)
set(PARLA_XVFB ${PROJECT_SOURCE_DIR}/tools/testenv/xvfb.sh)
execute_process(COMMAND id -u OUTPUT_VARIABLE PARLA_BUILD_UID OUTPUT_STRIP_TRAILING_WHITESPACE)
function(parla_gui_properties var)
  cmake_parse_arguments(GP "XVFB" "TIMEOUT" "" ${ARGN})
  if(GP_XVFB)
    set(props TIMEOUT ${GP_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=xcb")
  else()
    set(props TIMEOUT ${GP_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  if(PARLA_BUILD_UID STREQUAL "0")
    list(APPEND props ENVIRONMENT_MODIFICATION
      "QTWEBENGINE_CHROMIUM_FLAGS=set:--no-sandbox --disable-gpu")
  endif()
  set(${var} ${props} PARENT_SCOPE)
endfunction()

# parla_bench(NAME SOURCES... [LIBS ...]) - a Google Benchmark program, run by scripts/bench.sh.
function(parla_bench name)
  cmake_parse_arguments(PB "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT PARLA_BENCH)
    return()
  endif()
  add_executable(${name} ${PB_SOURCES} ${PB_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${PB_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# parla_fuzzer(NAME SOURCES... [LIBS ...]) - a libFuzzer target, run for a bounded time by scripts/fuzz.sh.
function(parla_fuzzer name)
  cmake_parse_arguments(PF "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT PARLA_FUZZ)
    return()
  endif()
  add_executable(${name} ${PF_SOURCES} ${PF_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${PF_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY PARLA_FUZZERS ${name})
endfunction()

# Aggregate targets: the sanitizer builds build only what the "lib" tests need,
# the fuzz build only the fuzzers.
function(parla_aggregate_targets)
  get_property(libTests GLOBAL PROPERTY PARLA_LIB_TESTS)
  add_custom_target(parla_lib_tests)
  foreach(t ${libTests})
    add_dependencies(parla_lib_tests ${t})
  endforeach()
  # Programs the tests start.
  foreach(t parla-roomd parla-webd parla-client)
    if(TARGET ${t})
      add_dependencies(parla_lib_tests ${t})
    endif()
  endforeach()
  get_property(fuzzers GLOBAL PROPERTY PARLA_FUZZERS)
  add_custom_target(parla_fuzzers)
  foreach(t ${fuzzers})
    add_dependencies(parla_fuzzers ${t})
  endforeach()
endfunction()
