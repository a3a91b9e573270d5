ov_bench(faces_service DEPS engine faces)
# OpenCV's dnn module is the peer of the per-photo scan row.
ov_bench_opencv(faces_service)
