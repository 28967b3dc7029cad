# One test program per library (`<lib>_tests`) from every *_test.cpp under `dir`. The suites
# named in ALONE do not run beside the others in one process (they run the program or raise
# signals): they build into `<lib>_alone_tests`; those named in SERIAL, which load the machine,
# into `<lib>_serial_tests`. ctest runs every test in a process of its own and lists
# every test either way. The tests of `<lib>_serial_tests` load the machine (hundreds of
# connections, floods, another QUIC stack, timed tables): they run with no other test beside
# them (RUN_SERIAL) and carry the label "serial", so that scripts/test.sh runs them after the
# parallel batch. One program for each group rather than one for each file: each program's
# batches parse the libraries' headers again, so a program a file cost a ninth of the build.
# With OSTREL_STRESS_ONLY, only the files declaring a stress test (a suite or test name holding
# "Stress") are built; an edit of a test file configures again.
function(ostrel_add_tests dir lib)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ALONE;SERIAL")
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB_RECURSE support_sources CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  list(FILTER test_sources EXCLUDE REGEX "/support/")
  # What the helpers' library holds is compiled there, once (ostrel_add_test_helpers).
  set(helpers)
  if(TARGET ${lib}_test_helpers)
    get_target_property(helper_sources ${lib}_test_helpers SOURCES)
    list(REMOVE_ITEM support_sources ${helper_sources})
    set(helpers ${lib}_test_helpers)
  endif()
  if(OSTREL_STRESS_ONLY)
    set(stress_sources)
    foreach(src IN LISTS test_sources)
      file(STRINGS "${src}" stress REGEX "^TEST(_F)?\\([^)]*Stress")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
      if(stress)
        list(APPEND stress_sources "${src}")
      endif()
    endforeach()
    set(test_sources ${stress_sources})
  endif()
  set(support)
  if(support_sources)
    add_library(${lib}_test_support STATIC ${support_sources})
    target_link_libraries(${lib}_test_support PUBLIC ${lib} ${helpers} GTest::gtest GTest::gmock)
    target_include_directories(${lib}_test_support PUBLIC ${dir})
    target_compile_definitions(${lib}_test_support PUBLIC
      OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OSTREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    ostrel_test_optimisation(${lib}_test_support)
    set(support ${lib}_test_support)
  endif()
  set(shared_sources)
  set(alone_sources)
  set(serial_sources)
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    if(name IN_LIST arg_SERIAL)
      list(APPEND serial_sources "${src}")
    elseif(name IN_LIST arg_ALONE)
      list(APPEND alone_sources "${src}")
    else()
      list(APPEND shared_sources "${src}")
    endif()
  endforeach()
  if(shared_sources)
    ostrel_test_program(${lib}_tests ${lib} "${support}" "${dir}" "${shared_sources}" OFF)
  endif()
  if(alone_sources)
    ostrel_test_program(${lib}_alone_tests ${lib} "${support}" "${dir}" "${alone_sources}" OFF)
  endif()
  if(serial_sources)
    ostrel_test_program(${lib}_serial_tests ${lib} "${support}" "${dir}" "${serial_sources}" ON)
  endif()
endfunction()

# The files of `dir`/support named in SOURCES use no test framework (the clients that log in over
# loopback QUIC, temporary directories, keys): they build into `<lib>_test_helpers`, compiled
# once at the build's own level for the test programs, the benchmarks and the load program, and
# linked with `lib` and LINK. The test support of `lib` links it and leaves those files out.
function(ostrel_add_test_helpers dir lib)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;LINK")
  list(TRANSFORM arg_SOURCES PREPEND "${dir}/support/")
  add_library(${lib}_test_helpers STATIC ${arg_SOURCES})
  target_link_libraries(${lib}_test_helpers PUBLIC ${lib} ${arg_LINK})
  target_include_directories(${lib}_test_helpers PUBLIC ${dir})
endfunction()

function(ostrel_test_program target lib support dir sources serial)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${lib} ${support} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${dir})
  target_compile_definitions(${target} PRIVATE
    OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OSTREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(serial)
    # What these tests time or flood runs through their own code too (a QUIC load took twice
    # as long at -Og): kept at -O1.
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT 600 RUN_SERIAL ON LABELS serial)
  else()
    ostrel_test_optimisation(${target})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# Test code is compiled at -Og in the optimised builds: a fifth less compile time than -O1 (a
# tenth of the release build) for tests a few seconds slower in all, and the libraries under
# test keep the build's own level. Under ThreadSanitizer it stays at -O1: the stress tests ran
# up to ten times as long at -Og there, and the build took no less.
function(ostrel_test_optimisation target)
  if(OSTREL_TSAN)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  endif()
endfunction()

# The release programs allocate through jemalloc (scripts/setup.sh installs it): the C library's
# allocator keeps what many threads freed in its arenas, so a server whose crowd had left kept
# that memory; jemalloc gives it back. Never in the sanitizer, thread-sanitizer or fuzz builds,
# which bring allocators of their own.
function(ostrel_release_allocator target)
  if(OSTREL_SANITIZE OR OSTREL_TSAN OR OSTREL_FUZZ)
    return()
  endif()
  find_library(OSTREL_JEMALLOC NAMES jemalloc)
  if(NOT OSTREL_JEMALLOC)
    message(STATUS "jemalloc not found: ${target} allocates through the C library")
    return()
  endif()
  target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/app/allocator/jemalloc_conf.cpp")
  target_link_libraries(${target} PRIVATE ${OSTREL_JEMALLOC})
endfunction()
