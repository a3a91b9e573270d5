# The decode memory rows measured in a program linked as ombrevalis is: the
# program's own main() compiled in (under another name, never called), so
# that the same objects and shared libraries are linked and loaded.
ov_bench(program_peak DEPS ombrevalis_app raw heif)
target_sources(bench_program_peak PRIVATE "${CMAKE_SOURCE_DIR}/apps/ombrevalis/main.cpp")
set_source_files_properties("${CMAKE_SOURCE_DIR}/apps/ombrevalis/main.cpp" TARGET_DIRECTORY bench_program_peak
                            PROPERTIES COMPILE_DEFINITIONS "main=ombrevalis_program_main")
target_compile_definitions(bench_program_peak PRIVATE OMBREVALIS_APP_PATH="$<TARGET_FILE:ombrevalis>")
add_dependencies(bench_program_peak ombrevalis)
ov_program_link(bench_program_peak)
