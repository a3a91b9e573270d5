ov_bench(faces_runtime DEPS faces base_blas)
# OpenCV's dnn module is the executor rows' peer.
ov_bench_opencv(faces_runtime)
if(TARGET ov_opencv_peer)
  target_compile_definitions(bench_faces_runtime PRIVATE OV_OPENCV_PEER=1)
endif()
