#include "geocode/fuzz/target.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <zlib.h>

#include "base/fuzz_seeds.hpp"
#include "geocode/unzip.hpp"

namespace geocode::fuzz {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// archive: a one-entry ZIP of `name` holding `packed` with `method`.
std::vector<std::uint8_t> archive(std::string_view name, std::string_view packed, std::uint16_t method,
                                  std::uint32_t unpacked) {
  std::string z = "PK\x03\x04";
  le(z, 20, 2), le(z, 0, 2), le(z, method, 2), le(z, 0, 4), le(z, 0, 4);
  le(z, static_cast<std::uint32_t>(packed.size()), 4), le(z, unpacked, 4);
  le(z, static_cast<std::uint32_t>(name.size()), 2), le(z, 0, 2);
  z += name;
  z += packed;
  const auto dir = static_cast<std::uint32_t>(z.size());
  z += "PK\x01\x02";
  le(z, 20, 2), le(z, 20, 2), le(z, 0, 2), le(z, method, 2), le(z, 0, 4), le(z, 0, 4);
  le(z, static_cast<std::uint32_t>(packed.size()), 4), le(z, unpacked, 4);
  le(z, static_cast<std::uint32_t>(name.size()), 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 4);
  le(z, 0, 4);
  z += name;
  const auto dir_size = static_cast<std::uint32_t>(z.size()) - dir;
  z += "PK\x05\x06";
  le(z, 0, 2), le(z, 0, 2), le(z, 1, 2), le(z, 1, 2), le(z, dir_size, 4), le(z, dir, 4), le(z, 0, 2);
  return {z.begin(), z.end()};
}

std::string deflate_raw(std::string_view in) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, static_cast<uLong>(in.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

int run(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::uint64_t kLimit = 1 << 16;
  if (auto r = unzip::extract(bytes, "cities15000.txt", kLimit)) {
    check(r->size() <= kLimit);
  } else {
    check(!r.error().message().empty());
  }
  (void)unzip::walk(bytes, [&](const unzip::Entry& e) {
    if (auto d = unzip::data(bytes, e)) {
      check(d->size() == e.compressed);
      if (e.method == 8) {
        if (auto out = unzip::inflate_raw(*d, kLimit)) check(out->size() <= kLimit);
      }
    }
    return true;
  });
  return 0;
}

std::vector<Seed> seeds() {
  const std::string text = "1\tParis\tParis\t\t48.85\t2.35\tP\tPPL\tFR\t\t11\n2\tLyon\tLyon\t\t45.75\t4.85\tP\tPPL\tFR\t\t84\n";
  return {
      {"stored.zip", archive("cities15000.txt", text, 0, static_cast<std::uint32_t>(text.size()))},
      {"deflated.zip", archive("dump/cities15000.txt", deflate_raw(text), 8, static_cast<std::uint32_t>(text.size()))},
  };
}

int write_seeds_from_env() {
  return base::fuzz::write_seeds_from_env(seeds());
}

}  // namespace geocode::fuzz
