ov_bench(query DEPS catalog)
