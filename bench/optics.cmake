ov_bench(optics DEPS pipeline lensdb)
