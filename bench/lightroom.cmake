# SQLite is the benchmark's referee only: the program links no SQLite.
find_package(SQLite3 QUIET)
if(SQLite3_FOUND)
  ov_bench(lightroom DEPS engine ui gui sysmem SQLite::SQLite3 ZLIB::ZLIB)
else()
  message(STATUS "SQLite not found: no bench_lightroom, and bench_storage without its SQLite rows (bash scripts/peers.sh installs libsqlite3-dev)")
endif()
