ov_bench(raster DEPS raster)
