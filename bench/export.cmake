ov_bench(export DEPS engine)
