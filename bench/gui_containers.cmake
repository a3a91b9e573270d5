ov_bench(gui_containers DEPS gui)
