ov_bench(develop DEPS develop)
