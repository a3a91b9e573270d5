ov_bench(faces_service DEPS engine faces)
if(TARGET ov_opencv_peer)
  target_link_libraries(bench_faces_service PRIVATE ov_opencv_peer)
endif()
