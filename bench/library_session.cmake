ov_bench(library_session DEPS engine json)
# Starts the program itself.
target_compile_definitions(bench_library_session PRIVATE OMBREVALIS_APP_PATH="$<TARGET_FILE:ombrevalis>")
add_dependencies(bench_library_session ombrevalis)
