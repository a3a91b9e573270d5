ov_bench(denoise_product DEPS denoise_core)
