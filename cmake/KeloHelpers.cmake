# Helpers shared by every subsystem folder.
#
# kelo_add_library(<target> [LINK <libs...>])
#   One library per subsystem folder: every *.cpp directly in the folder is a source.
#   Include paths are relative to the repository root ("utils/char_string.h").
#
# kelo_add_tests(<target> [LINK <libs...>])
#   Every tests/*_test.cpp becomes one GoogleTest executable; files named
#   *_threads_test.cpp are labelled "threads" (run under ThreadSanitizer by
#   `make test-tsan`), *_slow_test.cpp are labelled "slow" (left out of `make test`).
#   Every tests/*_test.py is run with the system python3.
#   Tests see KELO_SOURCE_DIR, KELO_BUILD_DIR and KELO_BIN_DIR in their environment, and
#   TMPDIR and XDG_RUNTIME_DIR in the run's scratch folder (KELO_TEST_SCRATCH below).
#
# kelo_test_uses_scratch(<tests...>)
#   For a test added with add_test: it runs once the scratch folder is made and before it
#   goes (its ENVIRONMENT is to start with KELO_TEST_ENV).

function(kelo_add_library target)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LINK})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# KELO_TEST_SCRATCH: the folder that every test gets as TMPDIR, with XDG_RUNTIME_DIR in it (where
# the bridge makes its socket folders): one per build folder, named after its path and short
# enough for the address of a local socket in it. The run's first test makes it afresh and its
# last removes it with all that is left there (the CTest fixture kelo_scratch,
# scripts/test-scratch.sh): nothing that a test or a program it started leaves, also after a
# failure or a kill, stays in /tmp. What tests share machine-wide on purpose stays in /tmp: the
# lock of the service ports (net/tests/net_test_support.h) and the virtual displays' locks
# (scripts/xvfb-run-free.sh), which the runs of other build folders take too.
string(MD5 kelo_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${kelo_build_hash}" 0 12 kelo_build_hash)
set(KELO_TEST_SCRATCH "/tmp/kelo-tests-${kelo_build_hash}")

set(KELO_TEST_ENV
  "KELO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "KELO_BUILD_DIR=${CMAKE_BINARY_DIR}"
  "KELO_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  "TMPDIR=${KELO_TEST_SCRATCH}"
  "XDG_RUNTIME_DIR=${KELO_TEST_SCRATCH}/runtime")

function(kelo_test_uses_scratch)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED kelo_scratch)
endfunction()

# The fixture itself, once (from the top folder, after enable_testing).
function(kelo_add_test_scratch)
  add_test(NAME kelo.scratch.setup COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-scratch.sh setup ${KELO_TEST_SCRATCH})
  set_tests_properties(kelo.scratch.setup PROPERTIES FIXTURES_SETUP kelo_scratch LABELS scripts TIMEOUT 300)
  add_test(NAME kelo.scratch.cleanup COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-scratch.sh cleanup ${KELO_TEST_SCRATCH})
  set_tests_properties(kelo.scratch.cleanup PROPERTIES FIXTURES_CLEANUP kelo_scratch LABELS scripts TIMEOUT 300)
endfunction()

# KELO_WINDOW_TEST_ENV: the environment of the window programs' tests (lenscal's and klimg2exr's
# windows, kdenoise's preview). glibc fills freed memory with a pattern (MALLOC_PERTURB_), so that
# a window, dialog or event loop still reached after it was freed fails the run at once, and not
# once in hundreds of runs under load. The sanitizer builds have their own allocator and ignore it.
set(KELO_WINDOW_TEST_ENV ${KELO_TEST_ENV} "MALLOC_PERTURB_=165")

# KELO_PRELOAD_SANITIZER_ENV: the environment of a test whose interpreter (python3, ruby) is not
# instrumented but loads one of our instrumented libraries into its own process. The address
# sanitizer's runtime has to come first in such a process, so it is preloaded; so is the C++
# runtime, because the interpreter is a C program and the sanitizer must find __cxa_throw when it
# starts. The interpreter keeps its own heap until the process ends, so leaks are not checked
# there (the libraries' own tests check theirs), and Ruby gives its threads signal stacks of its
# own, which the sanitizer must not try to unmap. Empty without the address sanitizer.
set(KELO_PRELOAD_SANITIZER_ENV "")
if(KELO_SANITIZE MATCHES "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE kelo_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                  OUTPUT_VARIABLE kelo_cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(KELO_PRELOAD_SANITIZER_ENV "LD_PRELOAD=${kelo_asan_runtime} ${kelo_cxx_runtime}"
      "ASAN_OPTIONS=detect_leaks=0:use_sigaltstack=0")
endif()

function(kelo_add_tests target)
  if(NOT KELO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(exe ${folder}_${name})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${target} ${ARG_LINK} GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
      KELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KELO_BUILD_DIR="${CMAKE_BINARY_DIR}"
      KELO_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set(labels ${folder})
    if(name MATCHES "_threads_test$")
      list(APPEND labels threads)
    endif()
    if(name MATCHES "_slow_test$")
      list(APPEND labels slow)
    endif()
    gtest_discover_tests(${exe}
      TEST_PREFIX "${folder}."
      TEST_LIST ${exe}_TESTS
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600)
    # List-valued properties do not survive gtest_discover_tests' PROPERTIES (the list is
    # split into separate arguments), so they are set by a script that ctest runs after
    # the discovery script has defined the tests.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake
      "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\" ENVIRONMENT \"${KELO_TEST_ENV}\" FIXTURES_REQUIRED kelo_scratch)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake)
  endforeach()
  file(GLOB pytests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.py)
  foreach(src ${pytests})
    get_filename_component(name ${src} NAME_WE)
    add_test(NAME ${folder}.py.${name} COMMAND ${KELO_PYTHON} ${src}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(labels ${folder} python)
    if(name MATCHES "_slow_test$")
      list(APPEND labels slow)
    endif()
    set_tests_properties(${folder}.py.${name} PROPERTIES LABELS "${labels}"
                         ENVIRONMENT "${KELO_TEST_ENV}" TIMEOUT 600 FIXTURES_REQUIRED kelo_scratch)
  endforeach()
endfunction()

# kelo_add_fuzzer(<name> <source> LINK <libs...>): a libFuzzer target, only with KELO_FUZZ=ON.
function(kelo_add_fuzzer name src)
  if(NOT KELO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# kelo_add_benchmark(<name> <source> LINK <libs...>): a Google Benchmark executable.
function(kelo_add_benchmark name src)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  # Every one prints the processor and the kernel level beside its table.
  add_executable(${name} ${src} ${CMAKE_SOURCE_DIR}/bench/machine_context.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LINK} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
