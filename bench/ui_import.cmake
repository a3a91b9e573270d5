ov_bench(ui_import DEPS ui)
