ov_bench(faces DEPS faces base_blas)
