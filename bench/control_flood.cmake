# The control channel's owner under a flood of clients, the server in a
# process of its own (control_flood_bench.cpp).
ov_bench(control_flood DEPS ombrevalis_app)
add_dependencies(bench_control_flood control_test_server)
