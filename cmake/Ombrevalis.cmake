# Helpers every library folder uses.
#
#   ov_library(NAME SOURCES a.cpp b.cpp DEPS other_lib TBB::tbb)
#     one static library per folder; includes are rooted at libs/.
#   ov_tests(GROUP SOURCES a_test.cpp DEPS NAME [LABELS slow])
#     adds test sources to the test executable tests_<GROUP>; all groups are
#     created at the end by ov_finish_tests().

function(ov_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/libs")
  target_link_libraries(${name} PUBLIC ${A_DEPS})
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
    add_executable(tests_${group} ${srcs})
    target_link_libraries(tests_${group} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(tests_${group} PRIVATE
      OV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      OV_CORPUS_DIR="${CMAKE_SOURCE_DIR}/../shared/corpus")
    set(props "")
    if(labels)
      list(REMOVE_DUPLICATES labels)
      set(props PROPERTIES LABELS "${labels}")
    endif()
    gtest_discover_tests(tests_${group} DISCOVERY_TIMEOUT 60 ${props})
  endforeach()
endfunction()
