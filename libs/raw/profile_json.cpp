/*
 * Reads and writes HSV tables as JSON through a record of named fields, with the flat float list
 * shown as triples. Reading goes in two stages: the record fills a scratch table, then the checks
 * for DNG tags build the one handed out. Writing uses the same record, so both directions share
 * field names and order.
 */
#include "raw/profile_json.hpp"

#include <string>

namespace raw::profile {

namespace {

// The data field: entries as three-number arrays over the flat list.
struct Entries {
  static json::Status read(json::Reader& in, std::vector<float>& flat) {
    std::vector<std::array<float, 3>> entries;
    if (auto st = json::read(in, entries); !st) return st;
    // The list is replaced only after the whole array has been read; a failed read leaves it as it
    // was.
    flat.clear();
    flat.reserve(entries.size() * 3);
    for (const auto& e : entries) flat.insert(flat.end(), e.begin(), e.end());
    return {};
  }
  static void write(json::Writer& out, const std::vector<float>& flat) {
    out.begin_array();
    // The bound `i + 2` leaves out a trailing incomplete triple instead of reading past the end.
    for (std::size_t i = 0; i + 2 < flat.size(); i += 3) json::write(out, std::array<float, 3>{flat[i], flat[i + 1], flat[i + 2]});
    out.end_array();
  }
};

// Built on the first call and shared from then on.
const json::Record<HsvTable>& record() {
  static const auto r = json::Record<HsvTable>("HsvTable")
                            .field("hue_divisions", &HsvTable::hue_divisions)
                            .field("sat_divisions", &HsvTable::sat_divisions)
                            .field("val_divisions", &HsvTable::val_divisions)
                            .field<Entries>("data", &HsvTable::data)
                            .field("srgb_value", &HsvTable::srgb_value);
  return r;
}

}  // namespace

json::Status json_read(json::Reader& in, HsvTable& table) {
  // Reading into a scratch table keeps the caller's table unchanged on every failure path.
  HsvTable raw;
  if (auto st = record().read(in, raw); !st) return st;
  // The checks of the DNG reader: divisions within their limits, three
  // finite values per entry; scales are raised to at least 0.
  const std::uint64_t dims[3] = {raw.hue_divisions, raw.sat_divisions, raw.val_divisions};
  // Widening float to double is exact, so narrowing again inside the check restores the same
  // values.
  const std::vector<double> values(raw.data.begin(), raw.data.end());
  auto checked = HsvTable::from_tags(dims, values, raw.srgb_value ? 1 : 0);
  if (!checked) {
    return std::unexpected(json::Error("invalid value: a table of " + std::to_string(raw.hue_divisions) + " x " +
                                       std::to_string(raw.sat_divisions) + " x " +
                                       std::to_string(raw.val_divisions) + " divisions with " +
                                       std::to_string(raw.data.size() / 3) +
                                       " entries, expected struct HsvTable within the DNG table limits"));
  }
  // The check clears the flag for a table with one value division. Restoring it as read lets a
  // written table compare equal after reading it back.
  checked->srgb_value = raw.srgb_value;
  table = std::move(*checked);
  return {};
}

void json_write(json::Writer& out, const HsvTable& table) { record().write(out, table); }

}  // namespace raw::profile
