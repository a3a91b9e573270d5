ov_bench(merge_job DEPS engine merge)
