ov_bench(preview DEPS preview)
