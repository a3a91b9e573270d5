ov_bench(previews DEPS engine)
