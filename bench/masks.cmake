ov_bench(masks DEPS engine ui)
