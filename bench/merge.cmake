ov_bench(merge DEPS merge)
