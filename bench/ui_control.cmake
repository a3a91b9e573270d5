ov_bench(ui_control DEPS ui gui gui_sdl engine)
