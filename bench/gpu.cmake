ov_bench(gpu DEPS gpu pipeline)
