ov_bench(segment DEPS segment engine)
