ov_bench(denoise_service DEPS engine)
