ov_bench(rawdev DEPS raw)
