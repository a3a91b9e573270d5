ov_bench(denoise DEPS denoise gpu)
# OpenCV's dnn module is the peer of the CPU tile row.
ov_bench_opencv(denoise)
