ov_bench(merge_dialog DEPS ui engine)
