ov_bench(import DEPS engine)
