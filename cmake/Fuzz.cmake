# libFuzzer targets.
#
#   cmake -DOMBREVALIS_FUZZ=ON -B build-fuzz   (see scripts/fuzz.sh)
#
# The fuzz build instruments everything with edge coverage (g++'s trace-pc,
# fed to libFuzzer through cmake/fuzz/coverage_shim.cpp) and comparison
# tracing, with the address and undefined-behaviour sanitizers (every report
# ends the program). The test programs built there run the suites under the
# sanitizers (scripts/sanitize.sh), with the libraries compiled once for both;
# their coverage calls go to cmake/fuzz/coverage_off.cpp. In the ordinary
# build the fuzz targets run as a deterministic mutation test (label "slow").
option(OMBREVALIS_FUZZ "Build the libFuzzer targets (coverage and sanitizers on)" OFF)

if(OMBREVALIS_FUZZ)
  file(GLOB ov_fuzzer_runtime "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a")
  if(NOT ov_fuzzer_runtime)
    message(FATAL_ERROR "OMBREVALIS_FUZZ needs the libFuzzer runtime (package libclang-rt-14-dev)")
  endif()
  list(GET ov_fuzzer_runtime 0 OV_FUZZER_RUNTIME)
  # -O1 and line tables only: the sanitizers and coverage make every
  # translation unit two to four times dearer to compile at -O2 -g, and CI
  # builds all of it; reports still name files and lines.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fsanitize-coverage=trace-pc,trace-cmp -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  # Every test program links most of the engine, and the sanitizers make
  # each one about 440 MB: fifty of them filled a CI machine's disk. Debug
  # sections compressed (the reports still name files and lines) and
  # relative relocations packed bring a program to about 250 MB.
  add_compile_options(-gz=zlib)
  add_link_options(-gz=zlib -Wl,-z,pack-relative-relocs)
  # The test programs' no-op coverage callbacks, compiled once for all.
  add_library(ov_coverage_off OBJECT "${CMAKE_SOURCE_DIR}/cmake/fuzz/coverage_off.cpp")
endif()

# ov_coverage_off(TARGET): a program of the fuzz build that is not a fuzz
# target (the application, a window test, a helper program) gets the no-op
# coverage callbacks its instrumented code calls; nothing otherwise.
function(ov_coverage_off target)
  if(OMBREVALIS_FUZZ)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:ov_coverage_off>)
  endif()
endfunction()

# ov_fuzz(NAME SOURCES main.cpp DEPS libs) adds the executable fuzz_NAME in
# the fuzz build; nothing otherwise.
function(ov_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT OMBREVALIS_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/cmake/fuzz/coverage_shim.cpp ${A_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS} ${OV_FUZZER_RUNTIME} Threads::Threads)
  # Every input through the shim's processor-time check.
  target_link_options(fuzz_${name} PRIVATE -Wl,--allow-multiple-definition -Wl,--wrap=LLVMFuzzerTestOneInput)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  ov_use_pch(fuzz_${name})
endfunction()
