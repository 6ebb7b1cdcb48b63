# The GoogleTest cases run with the sanitizers' leak check on (the Python
# tests below excepted); their programs name the suppressions of the
# third-party libraries' own leaks themselves (leak_suppressions.cpp), as
# one ENVIRONMENT entry is all that reaches the discovered cases.
set(TARVEL_TEST_LEAK_CHECK "ASAN_OPTIONS=detect_leaks=1")

# tarvel_test(NAME SOURCES file... LIBS lib... [DEPENDS target...])
# A GoogleTest executable in build/tests, its cases registered with CTest.
function(tarvel_test name)
  if(NOT TARVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock pthread)
  if(TARVEL_SANITIZE)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/platform/testing/leak_suppressions.cpp)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE TARVEL_BIN_DIR="${TARVEL_BIN_DIR}"
                                              TARVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(labels "")
  if(name IN_LIST TARVEL_THREADED_TESTS)
    set(labels threaded)
    add_dependencies(threaded_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
                       PROPERTIES ENVIRONMENT "${TARVEL_TEST_LEAK_CHECK}"
                                  ENVIRONMENT_MODIFICATION "TARVEL_HEADLESS=set:1" TIMEOUT 120
                                  LABELS "${labels}")
endfunction()

# tarvel_test_under_window_manager(NAME)
# Registers the cases of a display test a second time, prefixed
# "NAME.openbox.", to run with a real window manager on their display
# (decorations, focus and its close), as well as on the bare display.
function(tarvel_test_under_window_manager name)
  if(NOT TARVEL_TESTS)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}.openbox."
                       PROPERTIES ENVIRONMENT "${TARVEL_TEST_LEAK_CHECK};TARVEL_TEST_WM=openbox"
                                  ENVIRONMENT_MODIFICATION "TARVEL_HEADLESS=set:1" TIMEOUT 120)
endfunction()

# tarvel_python_test(NAME SCRIPT [DEPENDS target...])
# A Python script run with the program folder as its argument (a driver
# called from another language), when an interpreter is found.
function(tarvel_python_test name script)
  if(NOT TARVEL_TESTS)
    return()
  endif()
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${script} ${TARVEL_BIN_DIR})
  # The leak check stays off here: the interpreter keeps its own objects
  # to the end of the process without freeing them, and a suppression of
  # the interpreter would cover every stack under it, the driver's too.
  set(env "ASAN_OPTIONS=detect_leaks=0")
  if(TARVEL_SANITIZE)
    # The interpreter is not built with the sanitizers: their runtime goes first.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND env "LD_PRELOAD=${asan_runtime}")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 60 ENVIRONMENT "${env}")
endfunction()

# tarvel_embed_data(TARGET SYMBOL FILE)
# Compiles the bytes of FILE into TARGET as the exported data `SYMBOL` (and
# `SYMBOL_size`), the way a library carries a data resource.
function(tarvel_embed_data target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol} -P ${CMAKE_SOURCE_DIR}/cmake/embed_data.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed_data.cmake VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
