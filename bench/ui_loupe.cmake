ov_bench(ui_loupe DEPS ui catalog gui engine)
