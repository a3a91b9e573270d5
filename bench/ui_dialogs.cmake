ov_bench(ui_dialogs DEPS ui)
# SQLite's count over the same photos, side by side, when it is there.
find_package(SQLite3 QUIET)
if(SQLite3_FOUND)
  target_link_libraries(bench_ui_dialogs PRIVATE SQLite::SQLite3)
  target_compile_definitions(bench_ui_dialogs PRIVATE OV_BENCH_SQLITE)
endif()
