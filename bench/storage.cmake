ov_bench(storage DEPS catalog spdlog::spdlog)
# SQLite only for the side-by-side load of the same rows.
find_package(SQLite3)
if(SQLite3_FOUND)
  target_link_libraries(bench_storage PRIVATE SQLite::SQLite3)
  target_compile_definitions(bench_storage PRIVATE OMBREVALIS_BENCH_SQLITE=1)
endif()
