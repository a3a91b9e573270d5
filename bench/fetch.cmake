ov_bench(fetch DEPS fetch fetch_testing)
