ov_bench(ui_app DEPS ui catalog gui engine)
