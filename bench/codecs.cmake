ov_bench(codecs DEPS codecs_testing JPEG::JPEG)
