# Photo Merge as users run it: the merge commands against the peers' whole processes.
ov_bench(merge_command DEPS engine merge)
