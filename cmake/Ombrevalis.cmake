# Helpers every library folder uses.
#
#   ov_library(NAME SOURCES a.cpp b.cpp DEPS other_lib TBB::tbb)
#     one static library per folder; includes are rooted at libs/.
#   ov_tests(GROUP SOURCES a_test.cpp DEPS NAME [LABELS slow])
#     adds test sources to the test executable tests_<GROUP>; all groups are
#     created at the end by ov_finish_tests().

#
# Precompiled headers (OMBREVALIS_PCH, on by default) for the test programs
# only: the standard library headers most sources use, the JSON layer and
# GoogleTest, compiled once per build and shared by every test program
# (REUSE_FROM). Libraries, benchmarks and fuzz targets go without: a
# precompiled header differs in every build folder, so ccache could no longer
# share their objects between checkouts, and it saves them little.
# ov_use_pch(target TEST [DEPS ...]) attaches it.

option(OMBREVALIS_PCH "Precompile the common standard, JSON and test-framework headers of the test programs" ON)

set(OV_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <expected> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional>
  <set> <span> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  "${CMAKE_SOURCE_DIR}/libs/json/json.hpp")

if(OMBREVALIS_PCH)
  file(WRITE "${CMAKE_BINARY_DIR}/ov_pch.cpp" "// holds the shared precompiled headers\n")
  add_library(ov_test_pch STATIC "${CMAKE_BINARY_DIR}/ov_pch.cpp")
  target_include_directories(ov_test_pch PRIVATE "${CMAKE_SOURCE_DIR}/libs")
  target_link_libraries(ov_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(ov_test_pch PRIVATE ${OV_PCH_HEADERS} <gtest/gtest.h>)
endif()

# The checkout's and the corpus's folders for base/testing.hpp, in one object
# linked into every test program and benchmark (their own objects stay free
# of absolute paths, so ccache shares them between checkouts).
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/ov_test_paths.cpp" CONTENT
"// Generated: where the test programs find their fixtures and the corpus.
extern \"C\" const char* ov_test_source_dir() { return R\"ov(${CMAKE_SOURCE_DIR})ov\"; }
extern \"C\" const char* ov_test_corpus_dir() { return R\"ov(${CMAKE_SOURCE_DIR}/../shared/corpus)ov\"; }
")
add_library(ov_test_paths OBJECT "${CMAKE_BINARY_DIR}/ov_test_paths.cpp")

# SDL's compile flags define _REENTRANT, which the shared precompiled
# headers are not built with: targets that depend on SDL go without them
# (OV_NO_PCH_DEPS matches their dependencies).
set(OV_NO_PCH_DEPS "SDL|gui_sdl|ombrevalis_app")

# Unity builds (OMBREVALIS_UNITY, on by default): each test program is
# compiled in batches of OMBREVALIS_UNITY_BATCH sources, so the headers its
# sources share are read and instantiated once per batch. Sources of one test
# group therefore share one translation unit: helpers in their anonymous
# namespaces need distinct names (or a namespace named after the file).
option(OMBREVALIS_UNITY "Compile the test programs in batches of sources (unity build)" ON)
set(OMBREVALIS_UNITY_BATCH 8 CACHE STRING "Sources per batch of a test program's unity build")

function(ov_use_pch target)
  if(NOT OMBREVALIS_PCH)
    return()
  endif()
  cmake_parse_arguments(A "TEST" "" "DEPS" ${ARGN})
  if(A_DEPS MATCHES "${OV_NO_PCH_DEPS}")
    return()
  endif()
  if(A_TEST)
    target_precompile_headers(${target} REUSE_FROM ov_test_pch)
  endif()
endfunction()

function(ov_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/libs")
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  ov_use_pch(${name} DEPS ${A_DEPS})
endfunction()

function(ov_tests group)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(abs "")
  foreach(s IN LISTS A_SOURCES)
    get_filename_component(p "${s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND abs "${p}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY OV_TEST_GROUPS ${group})
  set_property(GLOBAL APPEND PROPERTY OV_TEST_${group}_SOURCES ${abs})
  set_property(GLOBAL APPEND PROPERTY OV_TEST_${group}_DEPS ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY OV_TEST_${group}_LABELS ${A_LABELS})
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
    target_link_libraries(tests_${group} PRIVATE ${deps} ov_test_paths GTest::gtest GTest::gmock GTest::gtest_main)
    ov_use_pch(tests_${group} TEST DEPS ${deps})
    if(OMBREVALIS_UNITY)
      set_target_properties(tests_${group} PROPERTIES
        UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OMBREVALIS_UNITY_BATCH})
    endif()
    # Every test also carries its group's name as a label (ctest -L '^raw$').
    list(APPEND labels ${group})
    list(REMOVE_DUPLICATES labels)
    gtest_discover_tests(tests_${group} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}")
    # The discovered tests get a list-valued property as separate words (only
    # the first label would stick), so several labels are set by a script of
    # their own, read after the discovered tests.
    list(LENGTH labels label_count)
    if(label_count GREATER 1)
      set(script "${CMAKE_CURRENT_BINARY_DIR}/tests_${group}_labels.cmake")
      file(WRITE "${script}" "if(DEFINED tests_${group}_TESTS)\n"
                             "  set_tests_properties(\${tests_${group}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
                             "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    endif()
  endforeach()
endfunction()
