ov_bench(ui_bars DEPS ui catalog gui engine)
