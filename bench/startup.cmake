ov_bench(startup DEPS base catalog)
# Starts the program itself.
target_compile_definitions(bench_startup PRIVATE OMBREVALIS_APP_PATH="$<TARGET_FILE:ombrevalis>")
add_dependencies(bench_startup ombrevalis)
