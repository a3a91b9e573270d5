/*
 * Puts one fuzzer input through the TIFF library's parser, accessors, chunk layout, maker notes
 * and writer. The bytes are parsed with default limits, each directory found is walked, and the
 * first one is written out and parsed again to compare values. The same bytes then go through a
 * parse with tight limits and through direct reader calls at positions taken from the input. A
 * broken expectation calls abort, which the fuzzer reports as a crash.
 */
#include "tiff/fuzz/target.hpp"

#include <cstdlib>

#include "tiff/image.hpp"
#include "tiff/makernote.hpp"
#include "tiff/reader.hpp"
#include "tiff/tiff.hpp"
#include "tiff/writer.hpp"

namespace tiff::fuzz {

namespace {

void touch(Bytes file, const Ifd& ifd) {
  for (const Entry& e : ifd.entries) {
    (void)e.count();
    (void)e.value.as_str();
    (void)e.value.to_u64_vec();
    (void)ifd.f64s(e.tag);
    (void)ifd.i64(e.tag);
    (void)ifd.bytes(e.tag);
    // The last element is the edge case; without the length test, 0 - 1 would wrap to a huge
    // index.
    if (e.value.len() > 0) (void)e.value.get_f64(e.value.len() - 1);
  }
  if (auto info = ifd.image()) {
    for (const auto& c : info->chunks(file.size())) {
      auto b = image::chunk_bytes(file, c);
      // A non-empty span must lie wholly inside the file buffer.
      if (b && !b->empty() && (b->data() < file.data() || b->data() + b->size() > file.data() + file.size())) std::abort();
    }
  }
}

}  // namespace

int run_one(const std::uint8_t* data, std::size_t size) {
  Bytes file(data, size);
  (void)Tiff::sniff(file);
  auto t = Tiff::parse(file);
  if (t) {
    for (const Ifd* ifd : t->all_ifds()) touch(file, *ifd);
    (void)t->find(271);
    (void)t->gps();
    if (const Ifd* exif = t->exif())
      if (const Entry* note = exif->get(37500))
        if (auto m = makernote::parse_makernote(file, note->offset, note->count(), t->order)) touch(file, m->ifd);
    // What we read, we can write, and read back with the same values.
    writer::IfdBuilder b;
    for (const Entry& e : t->ifds[0].entries) b.set(e.tag, e.value);
    if (!b.entries.empty()) {
      // Written in the input's own byte order and classic or big form.
      auto out = writer::TiffWriter{t->order, t->bigtiff}.write({b});
      if (!out) std::abort();
      auto back = Tiff::parse(*out);
      if (!back || back->ifds[0].entries.size() < 1) std::abort();
      for (const Entry& e : t->ifds[0].entries) {
        const Entry* r = back->ifds[0].get(e.tag);
        // Text loses what follows an embedded NUL; everything else is exact.
        if (!r) std::abort();
        if (e.value.kind() != Value::Kind::Ascii &&
            writer::encode(t->order, r->value) != writer::encode(t->order, e.value))
          std::abort();
      }
    }
  }
  Limits strict;
  strict.lenient_magic = false;
  strict.max_ifds = 4;
  strict.max_depth = 1;
  strict.value_budget = 4096;
  (void)Tiff::parse_with(file, strict);
  if (size >= 4) {
    // The modulus size + 1 lets the position equal size, one past the last byte. Four bytes
    // starting 1, 2 give 258 % 5 = 3.
    std::uint64_t at = (std::uint64_t{data[0]} << 8 | data[1]) % (size + 1);
    (void)reader::parse_ifd_at(file, at, ByteOrder::Little, 0, false, makernote::makernote_limits());
    (void)makernote::parse_makernote(file, data[2] % size, size, ByteOrder::Big);
  }
  return 0;
}

}  // namespace tiff::fuzz
