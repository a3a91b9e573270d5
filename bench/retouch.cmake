ov_bench(retouch DEPS pipeline)
