ov_bench(render DEPS pipeline)
