ov_bench(gui DEPS gui)
