/*
 * Builds HEIF files in memory from short coded pictures kept as hex text. The put overloads append
 * big-endian numbers and raw bytes to a buffer, box and full_box wrap a finished body in its
 * header, and the property helpers return whole boxes that go into an ItemSpec. file then lays out
 * all items of a FileSpec, while image, add_picture and single fill in such a spec for the usual
 * cases.
 */
#include "heif/testing.hpp"

#include <map>
#include <stdexcept>
#include <string_view>

namespace heif::testing {
namespace {

// Accepts lower-case digits only and throws on anything else it reads. Digits are taken in pairs,
// so a last odd one is ignored.
Buffer unhex(std::string_view text) {
  auto digit = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    throw std::invalid_argument("bad hex digit");
  };
  Buffer out;
  // Comparing i + 1 with the size, instead of i with size - 1, keeps empty text from wrapping
  // around.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  return out;
}

// Writes the low `bytes` bytes of v, highest first, and drops the bits above them: 0x1234 in one
// byte is 0x34. Positions beyond the eighth byte are written as zero, since a shift by 64 or more
// is undefined; this lets a 12-byte run of zeros be one call.
void put(Buffer& b, std::uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) b.push_back(k < 8 ? static_cast<std::uint8_t>(v >> (8 * k)) : 0);
}
// Adds the characters alone, with no length and no ending zero; callers that need a terminator
// push it themselves.
void put(Buffer& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void put(Buffer& b, const Buffer& s) { b.insert(b.end(), s.begin(), s.end()); }

// Puts one version byte and three flag bytes ahead of the body, then lets box count them in the
// size.
Buffer full_box(const std::string& type, std::uint8_t version, std::uint32_t flags, const Buffer& body) {
  Buffer b;
  put(b, version, 1);
  put(b, flags, 3);
  put(b, body);
  return box(type, b);
}

// The parameter sets of the 16 x 16 tiles and of the 32 x 32 pictures.
constexpr std::string_view kVps8 = "40010c01ffff03700000030090000003000003001eba0240";
constexpr std::string_view kSpsTile =
    "42010103700000030090000003000003001ea020810596eaae9ae6e04040c08000000300800000030084";
constexpr std::string_view kPpsTile = "4401c173c189";

// Both content sides are `size`, and the coded size is fixed at 64 x 64. The parameter sets keep
// the order given, which is the order hvcc writes them in.
Stream make(std::uint32_t size, std::uint8_t chroma, std::uint8_t depth, std::initializer_list<std::string_view> sets,
            std::string_view data) {
  Stream s{size, size, 64, 64, chroma, depth, {}, unhex(data)};
  for (std::string_view p : sets) s.sets.push_back(unhex(p));
  return s;
}

}  // namespace

// The size field counts its own 4 bytes and the 4 of the type, so an empty body gives 8. The type
// must have exactly four characters or the header is misaligned.
Buffer box(const std::string& type, const Buffer& body) {
  Buffer b;
  put(b, body.size() + 8, 4);
  put(b, type);
  put(b, body);
  return b;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid
// and all callers share one object. The other pictures below work the same way.
const Stream& quad() {
  static const Stream s = make(
      32, 1, 8,
      {kVps8, "42010103700000030090000003000003001ea020810596eae4a6b9b81010302000000300200000030021", "4401c173c089"},
      "000000fc2801af06385af7b6dfba81ffffe411fa1fcd2294bf7d92c791c21ffff85231d7cf336c46fb78dbfff5898c58d7fb"
      "5c82c3e700ac7c632fa4fd6c782bf7b32d21973f2605ea622f44bb290bc48136e33f589caebbff25dd688ef5146c76e23855"
      "8f0a74f03c092b2dbd1e60b90c229fdc617e900175c561515f9ed3993efa0baeb05c0d5b093ec67d264cd9bce000b3bd85ca"
      "9d212d257c9f6e1b60e992fd1268dfb27d7f5f872c5bf5970c71254362d5cdfc1ad7e4f93e1bf8bf8d87d3c5359400dec004"
      "599b3efa5bbf68a77936c5681633cdafd7419fb4e22bb793d007f80e750283b0d842ac5ef19864a576468fa6cdd61d8622bc"
      "04d6e209adf0");
  return s;
}

const Stream& quad422() {
  static const Stream s = make(
      32, 2, 8,
      {"40010c01ffff0408000003009d3800000300001eba0240",
       "4201010408000003009d3800000300001eb020810596eae4a6b9b81010302000000300200000030021", "4401c173c089"},
      "000000fd2801af06385b52c0e17f3427ffffaebfecbf59570c0997c28e74b9abffff340c4527cf336c46fb78dbfff5898c4c"
      "003fcbbe8c3e700ac7c632fa4f86740e71eccb4865cfc9817a988bd12eca1d309e843c7ecf842d4ffc9775a23dd17bdbb023"
      "8558f0a74f03c092b2dbd252ebc4476ef50b9fa4005d71585457e7b4e64fbe82ebac170356c24fb19f4993366f380049b082"
      "e54e909692be4fb70db074c97e89346fd93ebfafc3962dfacb88f1ec3dbfd5cdfc1ad7e4f93e1bf8bf8e31064c0b2801bd80"
      "08b3367df4b77ed14ef26d8ad02c679b5fae833f69c4576f27a01334acccd5595945acd57bc6619295d91a3e9b375876188a"
      "f0135b88a1b080");
  return s;
}

const Stream& pq10() {
  static const Stream s = make(
      32, 1, 10,
      {"40010c01ffff0408000003009db800000300001eba0240",
       "4201010408000003009db800000300001ea0208104d96eae4a6b9b810103020000030002000003000210", "4401c173c089"},
      "000000602801af06385b63e566ff4c1e3c957f914a5fffeed9fd97b7a5a7fd917bc41403f630ee8fc0c81c5d62b679f00aea"
      "0d50b2cd16e6f3597cdbf63556e7932ee0db7145645e9a38143ff838c67376bd96691af01cc49e7280d38b565d57316f379a");
  return s;
}

const Stream& alpha() {
  static const Stream s = make(
      32, 0, 8,
      {"40010c01ffff0408000003009ff800000300001eba0240",
       "4201010408000003009ff800000300001ec08204165bab929ae6c08000000300800000030084", "4401c173c089"},
      "0000006f2801ae0c70f44e4f6880c19349ab268dffdb668bf452f6f1febec08ce21b0055ecba0afed9f0aff41ffe52432b99"
      "a7ab58bf065aa3f38c956812d362232b9c2840bf7b05949528992ecb6276cbe464d843bc63ea44dc9eb92c206687fb67bd12"
      "95c26eadfaa56a6ff4676b7a545ab0");
  return s;
}

// The four tiles share their parameter sets, chroma format and depth, so hvcc gives equal boxes
// for them and a FileSpec with `shared` set stores that box once.
const Stream& tile(int k) {
  static const Stream tiles[4] = {
      make(16, 1, 8, {kVps8, kSpsTile, kPpsTile},
           "000000322801af04f21687347164d2dffc977fffff2b4decbf92ea4126d508ecfd52c46026bf75eba064c4cd13a96cd0282b"
           "a8a75ea6"),
      make(16, 1, 8, {kVps8, kSpsTile, kPpsTile},
           "000000322801af04f21687347164d25ff85dfffffe5218ffff7faa4126d508ecfd52c46026bf75eba064c4cd13a96cd0282b"
           "a8a75ea6"),
      make(16, 1, 8, {kVps8, kSpsTile, kPpsTile},
           "000000322801af04f21687347164d2dffe3c3ffc8fec879fffda200126d508ecfd52c46026bf75eba064c4cd13a96cd0282b"
           "a8a75ea6"),
      make(16, 1, 8, {kVps8, kSpsTile, kPpsTile},
           "0000002b2801af04f2135da072354e9e8ff2072db3939d273e8052c285277d2dd68064c1317ed492202704f1701dfc"),
  };
  // The mask maps any k into the table: 4 gives tile 0 and -1 gives tile 3.
  return tiles[k & 3];
}

// Only the chroma format, the bit depth and the parameter sets come from the stream; the profile,
// constraint and level fields are the same for all of them.
Buffer hvcc(const Stream& s) {
  Buffer b;
  put(b, 1, 1);                  // configuration version
  put(b, 0x01, 1);               // profile space, tier, profile
  put(b, 0x60000000u, 4);        // profile compatibility
  put(b, 0x900000000000ull, 6);  // constraint flags
  put(b, 30, 1);                 // level
  put(b, 0xF000, 2);
  put(b, 0xFC, 1);
  put(b, 0xFC | s.chroma_format, 1);
  // The depth is stored as its excess over 8 in the low three bits, once for luma and once for
  // chroma: 10 bits give 0xFA. The depth must be 8 or more.
  put(b, 0xF8 | (s.bit_depth - 8), 1);
  put(b, 0xF8 | (s.bit_depth - 8), 1);
  put(b, 0, 2);     // frame rate
  // The low two bits hold the length size minus one, here 3, and must match the 4-byte lengths in
  // Stream::data.
  put(b, 0x0F, 1);  // NAL lengths of 4 bytes
  put(b, s.sets.size(), 1);
  for (const Buffer& set : s.sets) {
    // The NAL unit type sits in bits 1 to 6 of a set's first byte, so 0x42 gives 33, an SPS, and
    // the byte written is 0xA1. Each set gets an array of its own holding one unit, and must not
    // be empty.
    put(b, 0x80 | ((set[0] >> 1) & 63), 1);
    put(b, 1, 2);
    put(b, set.size(), 2);
    put(b, set);
  }
  return box("hvcC", b);
}

Buffer ispe(std::uint32_t width, std::uint32_t height) {
  Buffer b;
  put(b, width, 4);
  put(b, height, 4);
  return full_box("ispe", 0, 0, b);
}

Buffer nclx(std::uint16_t primaries, std::uint16_t transfer, std::uint16_t matrix, bool full_range) {
  Buffer b;
  put(b, "nclx");
  put(b, primaries, 2);
  put(b, transfer, 2);
  put(b, matrix, 2);
  // The range flag is the top bit of the last byte; the seven bits below it are reserved.
  put(b, full_range ? 0x80 : 0, 1);
  return box("colr", b);
}

// Uses the same box type as nclx; the four characters at the start of the body tell a reader which
// form follows.
Buffer colr_icc(const Buffer& profile) {
  Buffer b;
  put(b, "prof");
  put(b, profile);
  return box("colr", b);
}

Buffer clap(const Clap& c) {
  Buffer b;
  // The casts keep the two's complement bits of the signed offsets, so -3 is written as FF FF FF
  // FD.
  for (std::uint32_t v : {c.width_n, c.width_d, c.height_n, c.height_d, static_cast<std::uint32_t>(c.horiz_off_n),
                          c.horiz_off_d, static_cast<std::uint32_t>(c.vert_off_n), c.vert_off_d})
    put(b, v, 4);
  return box("clap", b);
}

Buffer irot(std::uint8_t angle) { return box("irot", {angle}); }
Buffer imir(std::uint8_t axis) { return box("imir", {axis}); }

Buffer auxc(const std::string& urn) {
  Buffer b;
  put(b, urn);
  // The URN is a zero-terminated string in this box.
  b.push_back(0);
  return full_box("auxC", 0, 0, b);
}

Buffer grid_description(std::uint8_t rows, std::uint8_t columns, std::uint32_t width, std::uint32_t height) {
  // Rows and columns are stored minus one, so a 1 x 1 grid holds 0, 0 and neither count may be 0.
  // The zero flags byte announces 16-bit sizes, which limits width and height to 65535.
  Buffer b{0, 0, static_cast<std::uint8_t>(rows - 1), static_cast<std::uint8_t>(columns - 1)};
  put(b, width, 2);
  put(b, height, 2);
  return b;
}

// Lays out the item data first, then the metadata that points into it. The metadata precedes mdat
// in the file, so the offsets it holds depend on its own size, which is found by building it
// twice.
Buffer file(const FileSpec& spec) {
  Buffer ftyp_body;
  put(ftyp_body, spec.brand);
  put(ftyp_body, 0, 4);
  put(ftyp_body, "mif1");
  put(ftyp_body, spec.brand);
  const Buffer ftyp = box("ftyp", ftyp_body);

  Buffer mdat, idat;
  std::vector<std::pair<std::uint64_t, bool>> places;  // offset in mdat or idat
  // The key includes in_idat because an offset in one buffer means nothing in the other.
  std::map<std::pair<Buffer, bool>, std::uint64_t> stored;
  for (const ItemSpec& item : spec.items) {
    Buffer& target = item.in_idat ? idat : mdat;
    if (spec.shared)
      if (auto it = stored.find({item.data, item.in_idat}); it != stored.end()) {
        places.emplace_back(it->second, item.in_idat);
        continue;
      }
    if (spec.shared) stored[{item.data, item.in_idat}] = target.size();
    // Every item adds exactly one place, stored or reused, so places[k] belongs to items[k] when
    // iloc is written.
    places.emplace_back(target.size(), item.in_idat);
    put(target, item.data);
  }

  // mdat_data is the file position of the first byte of mdat's payload; it affects only the values
  // in iloc.
  auto meta = [&](std::uint64_t mdat_data) {
    Buffer body;
    Buffer hdlr;
    put(hdlr, 0, 4);
    put(hdlr, "pict");
    put(hdlr, 0, 12);
    hdlr.push_back(0);
    put(body, full_box("hdlr", 0, 0, hdlr));
    Buffer pitm;
    put(pitm, spec.primary, 2);
    put(body, full_box("pitm", 0, 0, pitm));
    Buffer iinf;
    put(iinf, spec.items.size(), 2);
    for (const ItemSpec& item : spec.items) {
      Buffer infe;
      put(infe, item.id, 2);
      put(infe, 0, 2);
      put(infe, item.type);
      // An empty item name, just its terminator; a mime item's content type must come after it.
      infe.push_back(0);
      if (item.type == "mime") {
        put(infe, item.content_type);
        infe.push_back(0);
      }
      put(iinf, full_box("infe", 2, 0, infe));
    }
    put(body, full_box("iinf", 0, 0, iinf));
    if (!spec.references.empty()) {
      Buffer iref;
      for (const Reference& r : spec.references) {
        Buffer e;
        put(e, r.from, 2);
        put(e, r.to.size(), 2);
        for (std::uint32_t to : r.to) put(e, to, 2);
        put(iref, box(r.type, e));
      }
      put(body, full_box("iref", 0, 0, iref));
    }
    Buffer ipco, ipma;
    // index counts the boxes put in ipco, and associations refer to them from 1, as 0 means no
    // property. entries is counted apart from the items because those without properties get no
    // entry.
    std::uint32_t index = 0, entries = 0;
    std::map<Buffer, std::uint32_t> indices;
    for (const ItemSpec& item : spec.items) {
      if (item.properties.empty()) continue;
      ++entries;
      put(ipma, item.id, 2);
      put(ipma, item.properties.size(), 1);
      for (const Buffer& p : item.properties) {
        if (spec.shared && indices.contains(p)) {
          put(ipma, indices[p], 1);
          continue;
        }
        put(ipco, p);
        // One byte holds a 7-bit index under the essential flag, so a file may have at most 127
        // stored properties.
        put(ipma, ++index, 1);
        if (spec.shared) indices[p] = index;
      }
    }
    Buffer ipma_body;
    put(ipma_body, entries, 4);
    put(ipma_body, ipma);
    put(body, box("iprp", [&] {
          Buffer b = box("ipco", ipco);
          put(b, full_box("ipma", 0, 0, ipma_body));
          return b;
        }()));
    Buffer iloc;
    // Offsets and lengths take 4 bytes each; the next byte gives base offsets and extent indices
    // no bytes at all.
    put(iloc, 0x44, 1);
    put(iloc, 0x00, 1);
    put(iloc, spec.items.size(), 2);
    for (std::size_t k = 0; k < spec.items.size(); ++k) {
      const ItemSpec& item = spec.items[k];
      put(iloc, item.id, 2);
      // Construction method 1 makes the offset relative to the idat payload, 0 to the start of the
      // file, which is why only the latter adds mdat_data below.
      put(iloc, item.in_idat ? 1 : 0, 2);
      put(iloc, 0, 2);
      put(iloc, 1, 2);
      put(iloc, places[k].first + (item.in_idat ? 0 : mdat_data), 4);
      put(iloc, item.data.size(), 4);
    }
    put(body, full_box("iloc", 1, 0, iloc));
    if (!idat.empty()) put(body, box("idat", idat));
    return full_box("meta", 0, 0, body);
  };

  Buffer out = ftyp;
  if (spec.with_meta) {
    // Offsets have a fixed width, so a trial run with 0 has the final size. With a 24-byte ftyp
    // and a 300-byte meta, mdat's payload starts at 24 + 300 + 8 = 332, the 8 being its header.
    const std::uint64_t meta_size = meta(0).size();
    put(out, meta(ftyp.size() + meta_size + 8));
  }
  put(out, box("mdat", mdat));
  return out;
}

ItemSpec image(std::uint32_t id, const Stream& s, std::vector<Buffer> extra) {
  ItemSpec item;
  item.id = id;
  item.data = s.data;
  // The two required properties come first, so `extra` keeps its order after them, which matters
  // for transforms.
  item.properties = {hvcc(s), ispe(s.coded_width, s.coded_height)};
  for (Buffer& b : extra) item.properties.push_back(std::move(b));
  return item;
}

// The grid's output size is the content size, so the padding of the 64 x 64 tile is cut off. Ids
// in use must not collide with id + 100.
void add_picture(FileSpec& spec, std::uint32_t id, const Stream& s, std::vector<Buffer> extra) {
  ItemSpec grid;
  grid.id = id;
  grid.type = "grid";
  grid.data = grid_description(1, 1, s.width, s.height);
  grid.properties = {ispe(s.width, s.height)};
  for (Buffer& b : extra) grid.properties.push_back(std::move(b));
  spec.items.push_back(std::move(grid));
  spec.items.push_back(image(id + 100, s));
  // The dimg reference leads from the grid to its tile; without it the grid has no input.
  spec.references.push_back({"dimg", id, {id + 100}});
}

Buffer single(const Stream& s, std::vector<Buffer> extra) {
  // The default primary is 1, the id passed below.
  FileSpec spec;
  add_picture(spec, 1, s, std::move(extra));
  return file(spec);
}

}  // namespace heif::testing
