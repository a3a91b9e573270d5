ov_bench(ui_dialogs DEPS ui)
