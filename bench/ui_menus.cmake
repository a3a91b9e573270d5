ov_bench(ui_menus DEPS ui)
