ov_bench(library_touch DEPS engine json)
# Starts the program itself.
target_compile_definitions(bench_library_touch PRIVATE OMBREVALIS_APP_PATH="$<TARGET_FILE:ombrevalis>")
add_dependencies(bench_library_touch ombrevalis)
