ov_bench(storage DEPS catalog spdlog::spdlog)
