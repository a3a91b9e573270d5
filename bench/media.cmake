ov_bench(media DEPS engine)
