ov_bench(ui_grid DEPS ui catalog gui engine)
