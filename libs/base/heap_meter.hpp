// The heap meter: the bytes the program holds in its allocations now, and
// the most it held at once since the last reset, so that a test or a fuzz
// target can check what a piece of work really takes. The large pixel
// buffers (base/buffers.hpp) report to it in every program; the general
// allocator only in a program linked with the counting allocator
// (target base_heap_meter: malloc and its kin through it, or the address
// sanitizer's allocation hooks).
//
//   base::heap_meter::reset_peak();
//   const std::uint64_t before = base::heap_meter::now();
//   work();
//   const std::uint64_t took = base::heap_meter::peak() - before;
#pragma once

#include <cstddef>
#include <cstdint>

namespace base::heap_meter {

// add and sub: bytes taken and given back.
void add(std::size_t bytes) noexcept;
void sub(std::size_t bytes) noexcept;

std::uint64_t now() noexcept;
std::uint64_t peak() noexcept;
// reset_peak: the peak starts again from now.
void reset_peak() noexcept;

// counts_malloc: the general allocator reports here too; defined by the
// counting allocator alone, so a program that asks links it.
bool counts_malloc() noexcept;

}  // namespace base::heap_meter
