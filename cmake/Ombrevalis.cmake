# Helpers every library folder uses.
#
#   ov_library(NAME SOURCES a.cpp b.cpp DEPS other_lib TBB::tbb)
#     one static library per folder; includes are rooted at libs/.
#   ov_tests(GROUP SOURCES a_test.cpp DEPS NAME [LABELS slow] [PROGRAMS target])
#     adds test sources to the test executable tests_<GROUP>; all groups are
#     created at the end by ov_finish_tests(). PROGRAMS: the programs the
#     group's tests start, built with tests_<GROUP> (a build of some groups
#     only, as the sanitizer stage's, has them too).
#   ov_test_environment(GROUP TEST VAR=VALUE)
#     runs one discovered test of tests_<GROUP> with VAR set (under ctest).

#
# Precompiled headers (OMBREVALIS_PCH, on by default) for the test programs
# and the benchmarks: the standard library headers most sources use with, for
# the test programs, the JSON layer and GoogleTest, and for the benchmarks
# Google Benchmark; each compiled once per build and shared by every test
# program or benchmark (REUSE_FROM). Libraries and fuzz targets go without:
# their sources include many large project headers, and a precompiled header
# of those (hundreds of megabytes) costs a small source more to load than it
# saves (one of the engine's headers costs some benchmarks more than it
# saves others); the libraries are compiled in batches instead (see below),
# and their objects stay free of build-folder paths, so ccache shares them
# between checkouts. The JSON header is named through the include path, not
# by absolute path, so the precompiled header is the same in every checkout.
# A precompiled header is used only by sources compiled with the macros it
# was made with (g++ refuses it otherwise, and parses the headers as usual):
# the shared ones are made with none, and the sources' own macros (from
# their libraries' packages) are ones these headers do not read.
# ov_use_pch(target TEST|BENCH [DEPS ...]) attaches one.

option(OMBREVALIS_PCH "Precompile the common standard, JSON and test-framework headers of the test programs and benchmarks" ON)

set(OV_STD_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <expected> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional>
  <set> <span> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>)
set(OV_PCH_HEADERS ${OV_STD_PCH_HEADERS} <json/json.hpp>)

# The test programs' own sources (OMBREVALIS_TEST_OPTIMIZE, -Og by default)
# are compiled with less optimisation than the libraries in a Release build:
# most of a test batch's time goes to optimising test bodies that run once,
# while the code under test is the libraries', which keep -O2 (the product's
# level). Floating-point results do not depend on it (-ffp-contract=off, no
# -ffast-math). The suites take the same processor time as with tests at -O2
# (about 220 s); their compilation a little over a third (-O1: a half).
# Other build types keep their own level (the fuzz build's -O1). An empty
# value compiles the tests like the libraries.
set(OMBREVALIS_TEST_OPTIMIZE "-Og" CACHE STRING
    "Optimisation of the test programs' own sources in Release builds (the libraries keep -O2)")
function(ov_test_compile_options target)
  if(OMBREVALIS_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Release>:${OMBREVALIS_TEST_OPTIMIZE}>")
  endif()
endfunction()

if(OMBREVALIS_PCH)
  file(WRITE "${CMAKE_BINARY_DIR}/ov_pch.cpp" "// holds the shared precompiled headers\n")
  add_library(ov_test_pch STATIC "${CMAKE_BINARY_DIR}/ov_pch.cpp")
  target_include_directories(ov_test_pch PRIVATE "${CMAKE_SOURCE_DIR}/libs")
  target_link_libraries(ov_test_pch PRIVATE GTest::gtest)
  # Made with the test programs' options, so that it is the header they load.
  ov_test_compile_options(ov_test_pch)
  target_precompile_headers(ov_test_pch PRIVATE ${OV_PCH_HEADERS} <gtest/gtest.h>)
endif()

# The checkout's, the corpus's and the build's folders for base/testing.hpp
# and base/referee_outputs.hpp, in one object
# linked into every test program and benchmark (their own objects stay free
# of absolute paths, so ccache shares them between checkouts).
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/ov_test_paths.cpp" CONTENT
"// Generated: where the test programs find their fixtures and the corpus.
extern \"C\" const char* ov_test_source_dir() { return R\"ov(${CMAKE_SOURCE_DIR})ov\"; }
extern \"C\" const char* ov_test_corpus_dir() { return R\"ov(${CMAKE_SOURCE_DIR}/../shared/corpus)ov\"; }
extern \"C\" const char* ov_test_build_dir() { return R\"ov(${CMAKE_BINARY_DIR})ov\"; }
")
add_library(ov_test_paths OBJECT "${CMAKE_BINARY_DIR}/ov_test_paths.cpp")

# SDL's compile flags define _REENTRANT, which the shared precompiled
# headers are not built with: targets that depend on SDL go without them
# (OV_NO_PCH_DEPS matches their dependencies).
set(OV_NO_PCH_DEPS "SDL|gui_sdl|ombrevalis_app")

# Unity builds (OMBREVALIS_UNITY, on by default): libraries and test programs
# are compiled in batches of sources, so the headers their sources share are
# read, and their templates instantiated and compiled, once per batch instead
# of once per source. Sources of one library (or of one test group) therefore
# share one translation unit: helpers in their anonymous namespaces need
# distinct names, or the file's body goes in a namespace named after the
# file. A source with compile flags of its own, or marked
# SKIP_UNITY_BUILD_INCLUSION, is compiled alone.
#
# A library's batches hold OMBREVALIS_UNITY_BATCH sources (32): the engine's
# and the user interface's sources each read some 12 to 20 s of headers, so
# every further batch costs that again (their batches of eight took 863 and
# 907 processor-seconds, of sixteen 545 and 669, of 32 about 380 and 473).
# A batch of 32 needs up to 2.2 GB to compile: the batches of the libraries
# of more than 32 sources take turns two at a time (a Ninja pool), so that a
# build on many cores stays within a few GB. Under the sanitizers (the fuzz build too),
# whose checks and line tables make every translation unit two to three
# times larger, a library's batches hold 16 sources.
#
# A test program is compiled as one batch of all its sources by default
# (OMBREVALIS_TEST_UNITY_BATCH 0): its sources include the same large
# headers of the library they test, and every further batch parses them and
# instantiates and compiles their templates again (the engine's 60 test
# sources took 287 processor-seconds in eight batches at -O2, 85 in one at
# -O1, against 160 in one at -O2). A whole group is one translation unit, so
# the anonymous-namespace rule above holds for every test file of a group.
# Under the sanitizers (the fuzz build too) the test programs keep batches of
# eight: with their checks and line tables the engine's tests in one batch
# need 4.8 GB to compile.
option(OMBREVALIS_UNITY "Compile libraries and test programs in batches of sources (unity build)" ON)
if(OMBREVALIS_FUZZ OR OMBREVALIS_SANITIZE)
  set(ov_library_batch_default 16)
  set(ov_test_batch_default 8)
else()
  set(ov_library_batch_default 32)
  set(ov_test_batch_default 0)
endif()
set(OMBREVALIS_UNITY_BATCH ${ov_library_batch_default} CACHE STRING "Sources per batch of a library's unity build")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS ov_large_library_batches=2)
set(OMBREVALIS_TEST_UNITY_BATCH ${ov_test_batch_default} CACHE STRING
    "Sources per batch of a test program's unity build (0: all in one)")
# A batch of more than 32 test sources (the engine's and the user
# interface's tests, in one batch each) needs 2 to 2.6 GB to compile: those
# take turns (a Ninja pool of one), so that a small machine never compiles
# two at once.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS ov_large_test_batches=1)

# A library's batches are generated here rather than by CMake's UNITY_BUILD,
# whose batch files name each source by absolute path: these name them by
# the include path rooted at libs/, so a batch and its object are the same in
# every checkout and ccache shares them. Called once the library's folder
# has been read, so that sources added later with target_sources join too.
function(ov_unity_library target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(bin ${target} BINARY_DIR)
  set(root "${CMAKE_SOURCE_DIR}/libs/")
  string(LENGTH "${root}" root_len)
  set(members "")
  foreach(s IN LISTS srcs)
    get_filename_component(p "${s}" ABSOLUTE BASE_DIR "${dir}")
    string(FIND "${p}" "${root}" at)
    if(NOT at EQUAL 0 OR NOT p MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(skip "${p}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(defs "${p}" COMPILE_DEFINITIONS)
    get_source_file_property(opts "${p}" COMPILE_OPTIONS)
    get_source_file_property(flags "${p}" COMPILE_FLAGS)
    if(skip OR defs OR opts OR flags)
      continue()
    endif()
    list(APPEND members "${p}")
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  set(batch_size ${OMBREVALIS_UNITY_BATCH})
  set(batch 0)
  set(in_batch 0)
  set(text "")
  set(batches "")
  foreach(p IN LISTS members)
    string(SUBSTRING "${p}" ${root_len} -1 rel)
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL batch_size)
      set(out "${bin}/${target}_unity/batch_${batch}.cpp")
      file(CONFIGURE OUTPUT "${out}" CONTENT "${text}")
      list(APPEND batches "${out}")
      math(EXPR batch "${batch} + 1")
      set(in_batch 0)
      set(text "")
    endif()
  endforeach()
  if(in_batch GREATER 0)
    set(out "${bin}/${target}_unity/batch_${batch}.cpp")
    file(CONFIGURE OUTPUT "${out}" CONTENT "${text}")
    list(APPEND batches "${out}")
  endif()
  set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batches})
  if(count GREATER 32 AND batch_size GREATER 16)
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE ov_large_library_batches)
  endif()
  # The sources are included by the batches, so g++ takes them for headers
  # and warns about a class that uses an anonymous-namespace type, which is
  # only a fault in a real header.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

function(ov_use_pch target)
  if(NOT OMBREVALIS_PCH)
    return()
  endif()
  cmake_parse_arguments(A "TEST;BENCH" "" "DEPS" ${ARGN})
  if(A_DEPS MATCHES "${OV_NO_PCH_DEPS}")
    return()
  endif()
  if(A_TEST)
    target_precompile_headers(${target} REUSE_FROM ov_test_pch)
  elseif(A_BENCH AND TARGET ov_bench_pch)
    target_precompile_headers(${target} REUSE_FROM ov_bench_pch)
  endif()
endfunction()

# ov_soname(VAR LIBRARY): the versioned name (SONAME) of a shared library
# file, for a library the program opens on first use rather than links.
function(ov_soname var library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE dynamic ERROR_QUIET)
  string(REGEX MATCH "SONAME +([^ \n]+)" found "${dynamic}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "no SONAME in ${library}")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# ov_program_link(TARGET): links TARGET as the program is linked. The
# static initialisers' code (.text.startup) is kept together instead of
# spread over the whole text, so that a start touches a few pages of it
# rather than most of the program's file.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,keep-text-section-prefix" OV_HAVE_KEEP_TEXT_PREFIX)
function(ov_program_link target)
  if(OV_HAVE_KEEP_TEXT_PREFIX)
    target_link_options(${target} PRIVATE "LINKER:-z,keep-text-section-prefix")
  endif()
endfunction()

function(ov_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/libs")
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  ov_use_pch(${name} DEPS ${A_DEPS})
  if(OMBREVALIS_UNITY)
    # (a deferred call reads its arguments when it runs: pass the name as text)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL ov_unity_library [[${name}]])")
  endif()
endfunction()

function(ov_tests group)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;PROGRAMS" ${ARGN})
  set(abs "")
  foreach(s IN LISTS A_SOURCES)
    get_filename_component(p "${s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND abs "${p}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY OV_TEST_GROUPS ${group})
  set_property(GLOBAL APPEND PROPERTY OV_TEST_${group}_SOURCES ${abs})
  set_property(GLOBAL APPEND PROPERTY OV_TEST_${group}_DEPS ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY OV_TEST_${group}_LABELS ${A_LABELS})
  set_property(GLOBAL APPEND PROPERTY OV_TEST_${group}_PROGRAMS ${A_PROGRAMS})
endfunction()

function(ov_test_environment group test env)
  set_property(GLOBAL APPEND PROPERTY OV_TEST_${group}_ENVIRONMENT "${test}|${env}")
endfunction()

# ov_list_programs: every program the build makes that is not a test
# program, a benchmark or a fuzz target, one path a line in programs.txt
# of the build folder (the test of their command lines walks them). The
# app group's build makes them all, since that test is one of the group's
# (a build of chosen groups, as the sanitizer stage's, runs it too).
function(ov_list_programs)
  set(programs "")
  set(made "")
  set(dirs "${CMAKE_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE" AND NOT target MATCHES "^(tests|bench|fuzz)_")
        string(APPEND programs "$<TARGET_FILE:${target}>\n")
        list(APPEND made ${target})
      endif()
    endforeach()
  endwhile()
  if(TARGET tests_app AND made)
    add_dependencies(tests_app ${made})
  endif()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/programs.txt" CONTENT "${programs}")
endfunction()

function(ov_finish_tests)
  get_property(groups GLOBAL PROPERTY OV_TEST_GROUPS)
  if(groups)
    list(REMOVE_DUPLICATES groups)
  endif()
  foreach(group IN LISTS groups)
    get_property(srcs GLOBAL PROPERTY OV_TEST_${group}_SOURCES)
    get_property(deps GLOBAL PROPERTY OV_TEST_${group}_DEPS)
    get_property(labels GLOBAL PROPERTY OV_TEST_${group}_LABELS)
    list(REMOVE_DUPLICATES deps)
    if(OMBREVALIS_FUZZ)
      # Coverage-instrumented code needs the callbacks; tests ignore them.
      list(APPEND srcs $<TARGET_OBJECTS:ov_coverage_off>)
    endif()
    add_executable(tests_${group} ${srcs})
    list(LENGTH srcs batch_sources)
    if(OMBREVALIS_TEST_UNITY_BATCH GREATER 0 AND batch_sources GREATER OMBREVALIS_TEST_UNITY_BATCH)
      set(batch_sources ${OMBREVALIS_TEST_UNITY_BATCH})
    endif()
    if(OMBREVALIS_UNITY AND batch_sources GREATER 32)
      set_property(TARGET tests_${group} PROPERTY JOB_POOL_COMPILE ov_large_test_batches)
    endif()
    target_link_libraries(tests_${group} PRIVATE ${deps} ov_test_paths GTest::gtest GTest::gmock GTest::gtest_main)
    get_property(programs GLOBAL PROPERTY OV_TEST_${group}_PROGRAMS)
    if(programs)
      add_dependencies(tests_${group} ${programs})
    endif()
    ov_test_compile_options(tests_${group})
    ov_use_pch(tests_${group} TEST DEPS ${deps})
    if(OMBREVALIS_UNITY)
      set_target_properties(tests_${group} PROPERTIES
        UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OMBREVALIS_TEST_UNITY_BATCH})
    endif()
    # Every test also carries its group's name as a label (ctest -L '^raw$').
    list(APPEND labels ${group})
    list(REMOVE_DUPLICATES labels)
    # A test that hangs fails at its timeout instead of holding the run up.
    if(OMBREVALIS_FUZZ OR OMBREVALIS_SANITIZE)
      set(timeout 2400)
    else()
      set(timeout 900)
    endif()
    gtest_discover_tests(tests_${group} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
    # The discovered tests get a list-valued property as separate words (only
    # the first label would stick), so several labels are set by a script of
    # their own, read after the discovered tests.
    # A slow group's cases are the longest of their program's: a build
    # that has measured no test yet (a clean clone) starts them among the
    # first, after the longest window tests (COST; measured times win once
    # there are some).
    set(cost "")
    if("slow" IN_LIST labels)
      set(cost " COST 60")
    endif()
    list(LENGTH labels label_count)
    if(label_count GREATER 1)
      set(script "${CMAKE_CURRENT_BINARY_DIR}/tests_${group}_labels.cmake")
      file(WRITE "${script}" "if(DEFINED tests_${group}_TESTS)\n"
                             "  set_tests_properties(\${tests_${group}_TESTS} PROPERTIES LABELS \"${labels}\"${cost})\n"
                             "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    endif()
    # The tests given an environment of their own, likewise after discovery.
    get_property(environment GLOBAL PROPERTY OV_TEST_${group}_ENVIRONMENT)
    if(environment)
      set(script "${CMAKE_CURRENT_BINARY_DIR}/tests_${group}_environment.cmake")
      set(text "")
      foreach(entry IN LISTS environment)
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 0 test)
        list(GET parts 1 env)
        # (list(FIND): ctest reads the script under the old policies.)
        string(APPEND text "list(FIND tests_${group}_TESTS \"${test}\" at)\n"
                           "if(NOT at EQUAL -1)\n"
                           "  set_tests_properties(\"${test}\" PROPERTIES ENVIRONMENT \"${env}\")\n"
                           "endif()\n")
      endforeach()
      file(WRITE "${script}" "${text}")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    endif()
  endforeach()
endfunction()
