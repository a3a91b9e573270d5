ov_bench(geocode DEPS geocode)
