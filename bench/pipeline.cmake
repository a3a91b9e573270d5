ov_bench(pipeline DEPS pipeline)
