ov_bench(presets DEPS engine)
