ov_bench(dock DEPS quolm_ui)
