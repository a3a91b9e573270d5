ov_bench(vendor DEPS raw raw_vendor_testing)
