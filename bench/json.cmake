ov_bench(json DEPS json catalog)
