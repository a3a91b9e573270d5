ov_bench(scenes DEPS scenes)
