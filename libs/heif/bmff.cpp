/*
 * Parses the boxes of a HEIF or AVIF file once, in Container::open, into flat tables of items,
 * locations, references and property bodies, which the const queries then search linearly by item
 * id. Property bodies and idat are kept as spans into the caller's bytes, so those bytes must stay
 * alive and unmoved. Property bodies are decoded on every call to properties, and item bytes are
 * copied out on every call to data. grid and exif build on data, coded_size on grid and
 * properties, alpha on properties, and metadata on a Container of its own.
 */
#include "heif/bmff.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace heif {
namespace {

Error bad(std::string what) { return Error::malformed(std::move(what)); }

// Reader: bounded big-endian reads over a byte range.
struct Reader {
  Bytes b;
  std::size_t pos = 0;

  std::size_t left() const { return b.size() - pos; }
  bool has(std::size_t n) const { return left() >= n; }
  // The value is built most significant byte first, so the bytes 01 02 give 0x0102. A read that
  // does not fit returns nullopt and leaves pos where it was. Callers ask for at most 8 bytes, so
  // nothing is shifted out of the 64 bits.
  std::optional<std::uint64_t> be(std::size_t n) {
    if (!has(n)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[pos + i];
    pos += n;
    return v;
  }
  std::optional<std::uint8_t> u8() {
    auto v = be(1);
    return v ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v)) : std::nullopt;
  }
  std::optional<std::uint16_t> u16() {
    auto v = be(2);
    return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
  }
  std::optional<std::uint32_t> u32() {
    auto v = be(4);
    return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
  }
  std::optional<std::string> fourcc() {
    if (!has(4)) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(b.data() + pos), 4);
    pos += 4;
    return s;
  }
  // cstring: up to a NUL (consumed) or the end.
  std::string cstring() {
    // Never fails: at the end of the range it returns an empty string, so a missing string and an
    // empty one look the same to the caller.
    std::string s;
    while (pos < b.size() && b[pos] != 0) s.push_back(static_cast<char>(b[pos++]));
    if (pos < b.size()) ++pos;
    return s;
  }
};

// A view of one box. body points into the listed range and owns nothing.
struct Box {
  std::string type;
  Bytes body;  // after the header
};

// boxes lists the boxes of a range; a box that does not fit ends the list
// with an error.
std::expected<std::vector<Box>, Error> boxes(Bytes range) {
  std::vector<Box> out;
  std::size_t at = 0;
  // at never passes range.size(), because a box larger than the remainder is refused below, so the
  // subtraction cannot wrap. Up to 7 bytes left after the last box are ignored.
  while (range.size() - at >= 8) {
    Reader r{range, at};
    // The unchecked dereferences here rest on the loop condition: 8 bytes are present, 4 for the
    // size and 4 for the type.
    std::uint64_t size = *r.u32();
    const std::string type = *r.fourcc();
    std::size_t header = 8;
    // A size of 1 says that the real size follows the type as 64 bits, which makes the header 16
    // bytes long. A size of 0 says that the box runs to the end of the range, so it is the last
    // one.
    if (size == 1) {
      auto large = r.be(8);
      if (!large) return std::unexpected(bad("box header runs past the end"));
      size = *large;
      header = 16;
    } else if (size == 0) {
      size = range.size() - at;
    }
    // The size counts the header too: 8 gives an empty body, 4 is refused. The lower bound also
    // makes every step move at forward, so the loop ends. Comparing with the remainder, not adding
    // at to size, keeps a huge 64-bit size from overflowing.
    if (size < header || size > range.size() - at) return std::unexpected(Error::limit("box \"" + type + "\" has an implausible size"));
    out.push_back({type, range.subspan(at + header, size - header)});
    at += size;
    if (out.size() > 100000) return std::unexpected(Error::limit("too many boxes"));
  }
  return out;
}

// Gives the first box of that type, or null. The pointer goes into list, so the vector must
// outlive it and stay unchanged.
const Box* find(const std::vector<Box>& list, std::string_view type) {
  for (const Box& b : list)
    if (b.type == type) return &b;
  return nullptr;
}

// Reads the fixed 23 bytes by position, then the arrays of parameter sets. Depth is stored less 8
// and the length size less 1: low bits 2 in byte 17 mean 10 bits, low bits 3 in byte 21 mean
// 4-byte lengths. On nullopt, properties leaves hvcc unset and does not fail.
std::optional<HvcC> parse_hvcc(Bytes b) {
  if (b.size() < 23) return std::nullopt;
  HvcC h;
  h.chroma_format = b[16] & 3;
  h.bit_depth_luma = static_cast<std::uint8_t>((b[17] & 7) + 8);
  h.nal_length_size = static_cast<std::uint8_t>((b[21] & 3) + 1);
  Reader r{b, 22};
  const std::uint8_t arrays = *r.u8();
  for (std::uint8_t a = 0; a < arrays; ++a) {
    // The byte that names the NAL unit type of the array is passed over. The sets of all arrays go
    // into one list in file order, and each unit's own header still tells its type.
    if (!r.u8()) return std::nullopt;
    auto count = r.u16();
    if (!count) return std::nullopt;
    for (std::uint16_t i = 0; i < *count; ++i) {
      auto len = r.u16();
      if (!len || !r.has(*len)) return std::nullopt;
      // Copies the bytes, so an HvcC stays valid after the file is gone.
      h.parameter_sets.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(r.pos),
                                    b.begin() + static_cast<std::ptrdiff_t>(r.pos + *len));
      r.pos += *len;
    }
  }
  return h;
}

}  // namespace

std::expected<Container, Error> Container::open(Bytes file) {
  // The whole top level is listed before meta is looked up, so an ill-sized box after meta also
  // makes open fail.
  auto top = boxes(file);
  if (!top) return std::unexpected(top.error());
  const Box* meta = find(*top, "meta");
  if (!meta) return std::unexpected(bad(kMetaMissing));
  if (meta->body.size() < 4) return std::unexpected(bad("meta box too short"));
  // meta starts with 4 bytes of version and flags; its child boxes come after them.
  auto children = boxes(meta->body.subspan(4));
  if (!children) return std::unexpected(children.error());
  Container c;
  c.file_ = file;

  if (const Box* pitm = find(*children, "pitm")) {
    Reader r{pitm->body};
    auto version = r.u8();
    r.pos = 4;
    // Version 0 stores a 16-bit id, later versions a 32-bit one. iinf, iloc, iref and ipma below
    // also pick the width of a field by version, each with its own threshold.
    auto id = version && *version == 0 ? r.be(2) : r.be(4);
    if (!id) return std::unexpected(bad("pitm box too short"));
    c.primary_ = static_cast<std::uint32_t>(*id);
  } else {
    return std::unexpected(bad("required box missing: pitm"));
  }

  if (const Box* iinf = find(*children, "iinf")) {
    Reader r{iinf->body};
    auto version = r.u8();
    r.pos = 4;
    auto count = version && *version == 0 ? r.be(2) : r.be(4);
    if (!count) return std::unexpected(bad("iinf box too short"));
    // The count is read only to step over it. The entries are the boxes that follow, however many
    // the count promised.
    auto entries = boxes(iinf->body.subspan(r.pos));
    if (!entries) return std::unexpected(entries.error());
    for (const Box& e : *entries) {
      if (e.type != "infe") continue;
      Reader ir{e.body};
      auto v = ir.u8();
      ir.pos = 4;
      // An entry that cannot be read is skipped, not an error, so the other items stay usable.
      if (!v) continue;
      Item item;
      if (*v >= 2) {
        auto id = *v == 2 ? ir.be(2) : ir.be(4);
        // The 16 bits between the id and the type are the protection index. They must be consumed
        // to reach the type, and their value is not kept.
        if (!id || !ir.u16()) continue;
        auto type = ir.fourcc();
        if (!type) continue;
        item.id = static_cast<std::uint32_t>(*id);
        item.type = *type;
        ir.cstring();  // item name
        if (item.type == "mime") item.content_type = ir.cstring();
      } else {
        // Entries of versions 0 and 1 carry no item type, so item.type stays empty and lookups by
        // type pass them by. The name is consumed first because the content type follows it.
        auto id = ir.be(2);
        if (!id || !ir.u16()) continue;
        item.id = static_cast<std::uint32_t>(*id);
        ir.cstring();
        item.content_type = ir.cstring();
      }
      c.items_.push_back(std::move(item));
    }
  }

  if (const Box* iloc = find(*children, "iloc")) {
    Reader r{iloc->body};
    auto version = r.u8();
    r.pos = 4;
    auto sizes = r.u8();
    auto sizes2 = r.u8();
    if (!version || !sizes || !sizes2 || *version > 2) return std::unexpected(bad("iloc box unreadable"));
    // Each half byte gives the width of a field in bytes: 0x44 means 4-byte offsets and 4-byte
    // lengths. A width of 0 means that the field is absent and counts as 0.
    const std::size_t offset_size = *sizes >> 4, length_size = *sizes & 15, base_size = *sizes2 >> 4;
    const std::size_t index_size = (*version == 1 || *version == 2) ? (*sizes2 & 15) : 0;
    for (std::size_t s : {offset_size, length_size, base_size, index_size})
      if (s != 0 && s != 4 && s != 8) return std::unexpected(bad("iloc box unreadable"));
    auto count = *version < 2 ? r.be(2) : r.be(4);
    if (!count) return std::unexpected(bad("iloc box unreadable"));
    // Nothing is reserved from count. Each round must read at least an id, so a count larger than
    // the box can hold ends in an error once the bytes run out.
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto id = *version < 2 ? r.be(2) : r.be(4);
      if (!id) return std::unexpected(bad("iloc box unreadable"));
      Location loc;
      if (*version == 1 || *version == 2) {
        auto m = r.u16();
        if (!m) return std::unexpected(bad("iloc box unreadable"));
        // The low 4 bits choose what the offsets are relative to. Version 0 has no such field, and
        // method keeps its default 0, the file.
        loc.method = static_cast<std::uint8_t>(*m & 15);
      }
      auto dref = r.u16();
      auto base = base_size ? r.be(base_size) : std::optional<std::uint64_t>(0);
      auto extents = r.u16();
      if (!dref || !base || !extents) return std::unexpected(bad("iloc box unreadable"));
      for (std::uint16_t e = 0; e < *extents; ++e) {
        if (index_size && !r.be(index_size)) return std::unexpected(bad("iloc box unreadable"));
        auto off = offset_size ? r.be(offset_size) : std::optional<std::uint64_t>(0);
        auto len = length_size ? r.be(length_size) : std::optional<std::uint64_t>(0);
        if (!off || !len) return std::unexpected(bad("iloc box unreadable"));
        std::uint64_t at = 0;
        // Extents are stored with the base already added: base 1000 and offset 24 give 1024. A sum
        // beyond 64 bits is refused, since a wrapped one could point at unrelated bytes.
        if (__builtin_add_overflow(*base, *off, &at)) return std::unexpected(Error::limit("item offset out of range"));
        loc.extents.push_back({at, *len});
      }
      c.locations_.emplace_back(static_cast<std::uint32_t>(*id), std::move(loc));
    }
  }

  if (const Box* iref = find(*children, "iref")) {
    Reader r{iref->body};
    auto version = r.u8();
    if (!version) return std::unexpected(bad("iref box too short"));
    auto refs = boxes(iref->body.subspan(std::min<std::size_t>(4, iref->body.size())));
    if (!refs) return std::unexpected(refs.error());
    // The version of iref sets the id width for all its entries. The entries are plain boxes whose
    // type is the kind of reference.
    const std::size_t id_size = *version == 0 ? 2 : 4;
    for (const Box& b : *refs) {
      Reader rr{b.body};
      auto from = rr.be(id_size);
      auto n = rr.u16();
      if (!from || !n) return std::unexpected(bad("iref entry too short"));
      Reference ref{b.type, static_cast<std::uint32_t>(*from), {}};
      for (std::uint16_t k = 0; k < *n; ++k) {
        auto to = rr.be(id_size);
        if (!to) return std::unexpected(bad("iref entry too short"));
        ref.to.push_back(static_cast<std::uint32_t>(*to));
      }
      c.references_.push_back(std::move(ref));
    }
  }

  if (const Box* iprp = find(*children, "iprp")) {
    auto parts = boxes(iprp->body);
    if (!parts) return std::unexpected(parts.error());
    if (const Box* ipco = find(*parts, "ipco")) {
      auto props = boxes(ipco->body);
      if (!props) return std::unexpected(props.error());
      for (const Box& p : *props) {
        // ipco_ and ipco_types_ grow together, so one index serves both. Properties of unknown
        // types are kept as well, because associations number them by position and a gap would
        // shift the later ones.
        c.ipco_.push_back(p.body);
        c.ipco_types_.push_back(p.type);
      }
    }
    // Walks all parts and does not use find, because an iprp may hold more than one ipma.
    for (const Box& b : *parts) {
      if (b.type != "ipma") continue;
      Reader r{b.body};
      auto version = r.u8();
      r.pos = 1;
      auto flags = r.be(3);
      auto count = r.u32();
      if (!version || !flags || !count) return std::unexpected(bad("ipma box too short"));
      const bool wide = (*flags & 1) != 0;
      for (std::uint32_t e = 0; e < *count; ++e) {
        auto id = *version < 1 ? r.be(2) : r.be(4);
        auto n = r.u8();
        if (!id || !n) return std::unexpected(bad("ipma box too short"));
        std::vector<std::uint16_t> indices;
        for (std::uint8_t k = 0; k < *n; ++k) {
          auto v = wide ? r.be(2) : r.be(1);
          if (!v) return std::unexpected(bad("ipma box too short"));
          // The top bit marks a property as essential and is dropped; the rest is the index. 0x83
          // gives 3, and in the wide form 0x8003 gives 3.
          indices.push_back(static_cast<std::uint16_t>(*v & (wide ? 0x7FFF : 0x7F)));
        }
        c.associations_.emplace_back(static_cast<std::uint32_t>(*id), std::move(indices));
      }
    }
  }
  if (const Box* idat = find(*children, "idat")) c.idat_ = idat->body;
  return c;
}

// Gives the first item with that id, or null. The pointer goes into items_, so it must not outlive
// the container.
const Item* Container::item(std::uint32_t id) const {
  for (const Item& i : items_)
    if (i.id == id) return &i;
  return nullptr;
}

// An id without associations gives empty Properties, not an error. For hvcC, nclx and ICC the
// first usable one wins, for ispe and auxC the last, and transforms pile up in association order,
// which is the order to apply them in.
std::expected<Properties, Error> Container::properties(std::uint32_t id) const {
  Properties p;
  for (const auto& [item, indices] : associations_) {
    if (item != id) continue;
    for (std::uint16_t index : indices) {
      // Indices count from 1, so index 1 is ipco_[0] and 0 means no property. An index past the
      // list is skipped.
      if (index == 0 || index > ipco_.size()) continue;
      const std::string& type = ipco_types_[index - 1];
      const Bytes body = ipco_[index - 1];
      Reader r{body};
      if (type == "hvcC") {
        if (!p.hvcc) p.hvcc = parse_hvcc(body);
      } else if (type == "colr") {
        auto kind = r.fourcc();
        if (!kind) continue;
        if (*kind == "nclx" && !p.nclx) {
          // Declarators of one declaration are evaluated from left to right, so the reads follow
          // the file order. The same holds for the eight clap fields below.
          auto pr = r.u16(), tr = r.u16(), mx = r.u16();
          auto fr = r.u8();
          if (pr && tr && mx && fr) p.nclx = Cicp{*pr, *tr, *mx, (*fr & 0x80) != 0};
        } else if ((*kind == "prof" || *kind == "rICC") && !p.icc) {
          // Skips the 4 bytes of the kind, which the successful fourcc read has shown to be there.
          p.icc = std::vector<std::uint8_t>(body.begin() + 4, body.end());
        }
      } else if (type == "clap") {
        Clap c;
        auto v = [&r] { return r.u32(); };
        auto a = v(), b = v(), cc = v(), d = v(), e = v(), f = v(), g = v(), h = v();
        // A short transform fails the whole call, whereas a short nclx is just left out: without a
        // crop or turn the picture would come out different.
        if (!a || !b || !cc || !d || !e || !f || !g || !h) return std::unexpected(bad("clap box too short"));
        // The two offsets are signed: a stored 0xFFFFFFFF becomes -1.
        c = Clap{*a, *b, *cc, *d, static_cast<std::int32_t>(*e), *f, static_cast<std::int32_t>(*g), *h};
        p.transforms.push_back(c);
      } else if (type == "irot") {
        auto v = r.u8();
        if (!v) return std::unexpected(bad("irot box too short"));
        p.transforms.push_back(Irot{static_cast<std::uint8_t>(*v & 3)});
      } else if (type == "imir") {
        auto v = r.u8();
        if (!v) return std::unexpected(bad("imir box too short"));
        p.transforms.push_back(Imir{static_cast<std::uint8_t>(*v & 1)});
      } else if (type == "ispe") {
        r.pos = 4;
        auto w = r.u32(), h = r.u32();
        if (w && h) p.ispe = std::pair{*w, *h};
      } else if (type == "auxC") {
        r.pos = 4;
        p.aux_type = r.cstring();
      }
    }
  }
  return p;
}

std::vector<std::uint64_t> Container::size_fields(std::uint32_t id) const {
  std::vector<std::uint64_t> out;
  for (const auto& [item, indices] : associations_) {
    if (item != id) continue;
    for (std::uint16_t index : indices) {
      if (index == 0 || index > ipco_.size() || ipco_types_[index - 1] != "ispe") continue;
      const Bytes body = ipco_[index - 1];
      // 12 bytes are 4 of version and flags, 4 of width and 4 of height. All must lie within
      // file_, as the result is a position in it.
      if (body.size() < 12 || body.data() < file_.data() || body.data() + 12 > file_.data() + file_.size()) continue;
      // For a body that starts at byte 200 this gives 204, with the height at 208.
      out.push_back(static_cast<std::uint64_t>(body.data() - file_.data()) + 4);
    }
  }
  return out;
}

// Works in two passes: the first checks every extent and the total before anything is allocated,
// the second copies. The limit on the total covers the whole item, even when at_most asks for a
// few bytes.
std::expected<std::vector<std::uint8_t>, Error> Container::data(std::uint32_t id, std::uint64_t at_most) const {
  const Location* loc = nullptr;
  for (const auto& [item, l] : locations_)
    if (item == id) loc = &l;
  if (!loc) return std::unexpected(bad("item " + std::to_string(id) + " has no location"));
  // Offsets count from the start of the idat body for method 1 and from the start of the file for
  // method 0.
  const Bytes source = loc->method == 1 ? idat_ : file_;
  if (loc->method > 1) return std::unexpected(Error::unsupported("item data in another item"));
  std::uint64_t total = 0;
  for (const Extent& e : loc->extents) {
    if (e.offset > source.size()) return std::unexpected(bad("item data past the end of the file"));
    // A length of 0 means up to the end of source. The copy pass repeats this rule and must stay
    // in step with it.
    const std::uint64_t len = e.length == 0 ? source.size() - e.offset : e.length;
    if (len > source.size() - e.offset) return std::unexpected(bad("item data past the end of the file"));
    total += len;
    if (total > kMaxItemBytes) return std::unexpected(Error::limit("item data too large"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(std::min(total, at_most));
  for (const Extent& e : loc->extents) {
    if (out.size() >= at_most) break;
    // Cuts the last extent to what is still wanted: extents of 100 and 50 bytes with at_most 120
    // give 100 and then 20.
    const std::uint64_t len = std::min<std::uint64_t>(e.length == 0 ? source.size() - e.offset : e.length,
                                                      at_most - out.size());
    out.insert(out.end(), source.begin() + static_cast<std::ptrdiff_t>(e.offset),
               source.begin() + static_cast<std::ptrdiff_t>(e.offset + len));
  }
  return out;
}

std::expected<std::optional<Grid>, Error> Container::grid(std::uint32_t id) const {
  const Item* it = item(id);
  if (!it || it->type != "grid") return std::optional<Grid>{};
  auto d = data(id);
  if (!d) return std::unexpected(d.error());
  Reader r{*d};
  auto version = r.u8();
  auto flags = r.u8();
  auto rows = r.u8();
  auto columns = r.u8();
  if (!version || !flags || !rows || !columns) return std::unexpected(bad("grid description too short"));
  // Flag bit 0 selects 32-bit output sizes in place of 16-bit ones.
  const std::size_t n = (*flags & 1) ? 4 : 2;
  auto w = r.be(n), h = r.be(n);
  if (!w || !h) return std::unexpected(bad("grid description too short"));
  // Rows and columns are stored less one, so a byte of 1 means 2 and the range is 1 to 256.
  Grid g{static_cast<std::uint32_t>(*rows) + 1, static_cast<std::uint32_t>(*columns) + 1,
         static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h), {}};
  for (const Reference& ref : references_)
    if (ref.type == "dimg" && ref.from == id) g.tiles.insert(g.tiles.end(), ref.to.begin(), ref.to.end());
  return std::optional<Grid>(std::move(g));
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, Error> Container::coded_size(std::uint32_t id) const {
  auto g = grid(id);
  if (!g) return std::unexpected(g.error());
  // For a grid, the size in its description decides, and its ispe is not consulted.
  if (*g) return std::pair{(*g)->output_width, (*g)->output_height};
  auto p = properties(id);
  if (!p) return std::unexpected(p.error());
  if (!p->ispe) return std::unexpected(bad("required box missing: ispe"));
  return *p->ispe;
}

std::optional<std::uint32_t> Container::alpha(std::uint32_t id) const {
  for (const Reference& ref : references_) {
    // The reference runs from the auxiliary image to the one it belongs to, so id is sought in
    // ref.to and the answer is ref.from. Auxiliary images of another kind fail the test of
    // aux_type below.
    if (ref.type != "auxl" || std::find(ref.to.begin(), ref.to.end(), id) == ref.to.end()) continue;
    auto p = properties(ref.from);
    if (p && p->aux_type &&
        (*p->aux_type == "urn:mpeg:hevc:2015:auxid:1" || *p->aux_type == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"))
      return ref.from;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> Container::thumbnails(std::uint32_t id) const {
  std::vector<std::uint32_t> out;
  for (const Reference& ref : references_)
    if (ref.type == "thmb" && std::find(ref.to.begin(), ref.to.end(), id) != ref.to.end()) out.push_back(ref.from);
  return out;
}

// Hands out the extents as stored: they are not checked against the file size, and a length of 0
// is not resolved.
std::optional<Container::Where> Container::extents(std::uint32_t id) const {
  for (const auto& [item, l] : locations_) {
    if (item != id) continue;
    if (l.method > 1) return std::nullopt;
    Where w;
    w.in_metadata = l.method == 1;
    for (const Extent& e : l.extents) w.extents.emplace_back(e.offset, e.length);
    return w;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Container::exif(std::uint32_t id) const {
  const std::optional<std::uint32_t> item = exif_item(id);
  if (!item) return std::nullopt;
  auto d = data(*item);
  if (!d || d->size() < 4) return std::nullopt;
  // The item starts with a 4-byte count of the bytes between this field and the TIFF header. With
  // a count of 6 the result starts at byte 10; a count that reaches exactly the end gives an empty
  // block.
  const std::uint64_t skip = std::uint64_t{(*d)[0]} << 24 | std::uint64_t{(*d)[1]} << 16 | std::uint64_t{(*d)[2]} << 8 | (*d)[3];
  if (skip > d->size() - 4) return std::nullopt;
  return std::vector<std::uint8_t>(d->begin() + static_cast<std::ptrdiff_t>(4 + skip), d->end());
}

std::optional<std::uint32_t> Container::exif_item(std::uint32_t id) const {
  std::optional<std::uint32_t> exif_item;
  for (const Reference& ref : references_)
    if (ref.type == "cdsc" && std::find(ref.to.begin(), ref.to.end(), id) != ref.to.end()) {
      const Item* it = item(ref.from);
      if (it && it->type == "Exif") {
        exif_item = ref.from;
        break;
      }
    }
  // Without a cdsc reference to id, the first Exif item in the file is taken. xmp_item falls back
  // in the same way.
  if (!exif_item)
    for (const Item& it : items_)
      if (it.type == "Exif") {
        exif_item = it.id;
        break;
      }
  return exif_item;
}

std::optional<std::uint32_t> Container::xmp_item(std::uint32_t id) const {
  auto is_xmp = [](const Item* it) { return it && it->type == "mime" && it->content_type == "application/rdf+xml"; };
  for (const Reference& ref : references_)
    if (ref.type == "cdsc" && std::find(ref.to.begin(), ref.to.end(), id) != ref.to.end() && is_xmp(item(ref.from)))
      return ref.from;
  for (const Item& it : items_)
    if (is_xmp(&it)) return it.id;
  return std::nullopt;
}

Metadata metadata(Bytes file) {
  Metadata m;
  auto c = Container::open(file);
  if (!c) return m;
  // EXIF and XMP are looked up independently, so a failure of one leaves the other in place. Both
  // are copies and may outlive file.
  m.exif = c->exif(c->primary());
  if (auto x = c->xmp_item(c->primary()))
    if (auto d = c->data(*x)) m.xmp = std::move(*d);
  return m;
}

}  // namespace heif
