# Catalog storage: safe file writes, the catalog store and journal, the
# library lock and the local-photo bookkeeping. Included by CMakeLists.txt.
find_package(spdlog REQUIRED GLOBAL)
find_package(fmt REQUIRED GLOBAL)
target_sources(catalog PRIVATE
  io.cpp safe_file.cpp store.cpp lock.cpp path_text.cpp journal.cpp local.cpp internal/fs.cpp internal/log.cpp)
target_link_libraries(catalog PRIVATE spdlog::spdlog fmt::fmt ZLIB::ZLIB)
set_source_files_properties(lock.cpp PROPERTIES COMPILE_DEFINITIONS "OV_PROGRAM_VERSION=\"${PROJECT_VERSION}\"")
ov_tests(storage
  SOURCES safe_file_test.cpp store_test.cpp lock_test.cpp journal_test.cpp local_test.cpp crash_test.cpp
  DEPS catalog spdlog::spdlog fmt::fmt)
