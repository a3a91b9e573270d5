/*
 * Feeds arbitrary bytes to the lens database parser and aborts when a parsed result breaks one of
 * the checked rules. run() turns the input into text and parses it; a refusal just needs a
 * message, while a database has its cameras looked up again and its profiles asked for
 * corrections. The seeds give the fuzzer starting inputs and go out through
 * write_seeds_from_env().
 */
#include "lensdb/fuzz/target.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/fuzz_seeds.hpp"
#include "lensdb/internal/text.hpp"
#include "lensdb/lensdb.hpp"

namespace lensdb::fuzz {

namespace {

// Aborts rather than using assert, so the checks also run in builds with NDEBUG, and libFuzzer
// reports the abort as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

int run(const std::uint8_t* data, std::size_t size) {
  const std::string text = internal::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto db = LensDb::parse(text);
  if (!db) {
    check(!db.error().message().empty());
    return 0;
  }
  for (const Camera& c : db->cameras) {
    // NaN fails this too, as both comparisons with it are false.
    check(c.crop_factor >= 0.05 && c.crop_factor <= 20);
    // Every camera whose model has a word is found again by its names.
    if (!tokens(c.model).empty()) check(db->find_camera(c.maker, c.model) != nullptr);
  }
  for (const Profile& p : db->profiles) {
    // Must precede the front() call below, which is undefined on an empty vector.
    check(!p.models.empty());
    check(p.aspect_ratio >= 1 && p.aspect_ratio <= 10);
    (void)db->find_lens(p.maker, p.models.front(), db->cameras.empty() ? nullptr : &db->cameras.front());
    // For the 24-70mm lens in the first seed these fall below the calibrated range, at its start,
    // inside it and beyond it.
    for (const double focal : {1.0, 24.0, 50.0, 200.0}) {
      Shot shot;
      shot.focal = focal;
      shot.width = 600;
      shot.height = 400;
      shot.aperture = 4.0;
      const auto c = p.correction(shot);
      // Having no correction for a shot is an allowed outcome.
      if (!c) continue;
      if (c->warp) {
        for (const auto& plane : c->warp->planes)
          for (double v : plane) check(std::isfinite(v));
      }
      if (c->vignette) {
        for (double v : c->vignette->k) check(std::isfinite(v));
      }
    }
  }
  return 0;
}

// The first seed covers several calibration models. The second aims at character data: its
// hexadecimal 41 and decimal 65 references both mean A, nbsp is not among the names XML
// predefines, and a CDATA section and a comment stand between elements.
std::vector<Seed> seeds() {
  return {
      {"full.xml", bytes(R"(<?xml version="1.0" encoding="UTF-8"?>
<lensdatabase version="1">
  <camera><maker>Nikon Corporation</maker><maker lang="en">Nikon</maker><model>Nikon D850</model>
    <mount>Nikon F AF</mount><cropfactor>1.0</cropfactor></camera>
  <lens><maker>Nikon</maker><model>Nikkor AF-S 24-70mm f/2.8G ED</model><mount>Nikon F AF</mount>
    <cropfactor>1.0</cropfactor><aspect-ratio>3:2</aspect-ratio>
    <calibration>
      <distortion model="ptlens" focal="24" a="0.011" b="-0.042" c="0.009"/>
      <distortion model="poly3" focal="50" k1="0.005"/>
      <distortion model="poly5" focal="70" k1="0.01" k2="-0.002"/>
      <tca model="poly3" focal="24" vr="1.0003" vb="0.9998" cr="0.0001" br="-0.0002"/>
      <tca model="linear" focal="70" kr="1.0001" kb="0.9999"/>
      <vignetting model="pa" focal="24" aperture="2.8" distance="10" k1="-0.5" k2="0.2" k3="-0.05"/>
      <vignetting model="pa" focal="24" aperture="5.6" distance="10" k1="-0.2"/>
      <vignetting model="pa" focal="70" aperture="2.8" distance="1000" k1="-0.3"/>
    </calibration>
  </lens>
  <lens><maker>Samyang</maker><model>8mm f/3.5 Fish-Eye</model><type>fisheye</type>
    <calibration><tca model="linear" focal="8" kr="1.001" kb="0.999"/></calibration></lens>
</lensdatabase>
)")},
      {"refs.xml", bytes("<lensdatabase><camera><maker>A&amp;B &#x41;</maker><model>M&#65;&nbsp;</model>"
                         "<![CDATA[x]]></camera><!-- c --></lensdatabase>")},
  };
}

int write_seeds_from_env() {
  return base::fuzz::write_seeds_from_env(seeds());
}

}  // namespace lensdb::fuzz
