ov_bench(catalog DEPS catalog)
