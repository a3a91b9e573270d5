// Coverage callbacks for test programs built in the fuzz build: the
// libraries there call these at every edge and comparison; outside
// libFuzzer nothing records them.
#include <cstdint>

#define OV_NO_COVERAGE extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void

OV_NO_COVERAGE __sanitizer_cov_trace_pc() {}
OV_NO_COVERAGE __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
OV_NO_COVERAGE __sanitizer_cov_trace_cmp2(std::uint16_t, std::uint16_t) {}
OV_NO_COVERAGE __sanitizer_cov_trace_cmp4(std::uint32_t, std::uint32_t) {}
OV_NO_COVERAGE __sanitizer_cov_trace_cmp8(std::uint64_t, std::uint64_t) {}
OV_NO_COVERAGE __sanitizer_cov_trace_const_cmp1(std::uint8_t, std::uint8_t) {}
OV_NO_COVERAGE __sanitizer_cov_trace_const_cmp2(std::uint16_t, std::uint16_t) {}
OV_NO_COVERAGE __sanitizer_cov_trace_const_cmp4(std::uint32_t, std::uint32_t) {}
OV_NO_COVERAGE __sanitizer_cov_trace_const_cmp8(std::uint64_t, std::uint64_t) {}
OV_NO_COVERAGE __sanitizer_cov_trace_cmpf(float, float) {}
OV_NO_COVERAGE __sanitizer_cov_trace_cmpd(double, double) {}
OV_NO_COVERAGE __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t*) {}
