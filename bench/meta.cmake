ov_bench(meta DEPS meta)
