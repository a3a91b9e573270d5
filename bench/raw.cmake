ov_bench(raw DEPS raw)
