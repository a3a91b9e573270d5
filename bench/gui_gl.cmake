ov_bench(gui_gl DEPS gui_sdl)
