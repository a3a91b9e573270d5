ov_bench(faces_runtime DEPS faces base_blas)
