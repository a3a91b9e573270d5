ov_bench(camera_look DEPS engine)
