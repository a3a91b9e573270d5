ov_bench(ui_widgets DEPS ui)
