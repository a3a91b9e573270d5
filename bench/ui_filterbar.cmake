ov_bench(ui_filterbar DEPS ui catalog gui engine)
