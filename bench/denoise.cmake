ov_bench(denoise DEPS denoise gpu)
