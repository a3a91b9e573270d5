ov_bench(files DEPS engine)
