// Fuzz targets of the camera decoders: each runs one maker's decoder on the
// input in both modes (and the nested block decoders on their own), and
// checks what a decode that succeeds gives back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace raw::vendor::fuzz {

int run_arw(const std::uint8_t* data, std::size_t size);
int run_orf(const std::uint8_t* data, std::size_t size);
int run_raf(const std::uint8_t* data, std::size_t size);
int run_rw2(const std::uint8_t* data, std::size_t size);
int run_cr2(const std::uint8_t* data, std::size_t size);
int run_cr3(const std::uint8_t* data, std::size_t size);
int run_nef(const std::uint8_t* data, std::size_t size);
int run_pef(const std::uint8_t* data, std::size_t size);
int run_srw(const std::uint8_t* data, std::size_t size);
int run_kodak(const std::uint8_t* data, std::size_t size);

// seeds gives small files of every layout of one maker ("arw", "orf",
// "raf", "rw2", "cr2", "cr3", "nef", "pef", "srw", "kodak"), made by the
// test-only writers.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds(const std::string& maker);

// write_seeds_from_env writes the maker's seeds into $OV_FUZZ_WRITE_SEEDS
// when it is set, then ends the process; returns 0 otherwise.
int write_seeds_from_env(const std::string& maker);

}  // namespace raw::vendor::fuzz
