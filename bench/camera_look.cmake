ov_bench(camera_look DEPS engine raw_vendor_testing)
