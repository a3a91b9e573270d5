ov_bench(faces DEPS faces)
