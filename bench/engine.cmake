ov_bench(engine DEPS engine)
