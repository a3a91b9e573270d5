ov_bench(faces DEPS faces)
# OpenCV's resize is the peer of the letterbox row.
ov_bench_opencv(faces)
