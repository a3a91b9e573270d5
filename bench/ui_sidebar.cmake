ov_bench(ui_sidebar DEPS ui)
