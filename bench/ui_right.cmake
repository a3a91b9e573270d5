ov_bench(ui_right DEPS ui)
