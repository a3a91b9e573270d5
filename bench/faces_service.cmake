ov_bench(faces_service DEPS engine faces)
