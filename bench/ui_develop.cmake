ov_bench(ui_develop DEPS ui)
