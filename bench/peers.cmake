ov_bench(peers DEPS raw)
