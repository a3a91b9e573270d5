ov_bench(ui_shortcuts DEPS ui gui engine)
