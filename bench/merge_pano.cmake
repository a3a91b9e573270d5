ov_bench(merge_pano DEPS merge)
