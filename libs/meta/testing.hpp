// Test helpers: builders of the containers the metadata readers take apart
// (JPEG segments, PNG and WebP chunks, ISO boxes, IIM datasets, TIFF
// blocks), so tests make their own small fixtures, broken ones included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tiff/tiff.hpp"
#include "tiff/writer.hpp"

namespace meta::testing {

using Buf = std::vector<std::uint8_t>;

inline Buf bytes(std::string_view s) { return Buf(s.begin(), s.end()); }

inline Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void be16(Buf& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void be32(Buf& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void le16(Buf& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(Buf& b, std::uint32_t v) {
  for (int s = 0; s <= 24; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// segment: a JPEG marker segment FF xx with its length.
inline Buf segment(std::uint8_t marker, const Buf& payload) {
  Buf b{0xFF, marker};
  be16(b, static_cast<std::uint32_t>(payload.size() + 2));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Buf exif_app1(const Buf& tiff) { return segment(0xE1, cat({bytes(std::string_view("Exif\0\0", 6)), tiff})); }

inline Buf xmp_app1(std::string_view packet) {
  return segment(0xE1, cat({bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)), bytes(packet)}));
}

// resource: one Photoshop image resource with an empty name.
inline Buf resource(std::uint16_t id, const Buf& data) {
  Buf b = bytes("8BIM");
  be16(b, id);
  b.push_back(0);
  b.push_back(0);
  be32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() % 2) b.push_back(0);
  return b;
}

inline Buf iptc_app13(const Buf& resources) {
  return segment(0xED, cat({bytes(std::string_view("Photoshop 3.0\0", 14)), resources}));
}

// jpeg: SOI, the segments, a tiny scan and EOI.
inline Buf jpeg(std::initializer_list<Buf> segments) {
  Buf b{0xFF, 0xD8};
  for (const Buf& s : segments) b.insert(b.end(), s.begin(), s.end());
  const Buf tail{0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0xFF, 0xD9};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

inline Buf png_chunk(std::string_view type, const Buf& data) {
  Buf b;
  be32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), data.begin(), data.end());
  be32(b, 0);  // CRC (not checked by the reader)
  return b;
}

inline Buf png_xmp(std::string_view packet, std::uint8_t compressed = 0) {
  Buf d = bytes(std::string_view("XML:com.adobe.xmp\0", 18));
  d.push_back(compressed);
  d.push_back(0);  // method
  d.push_back(0);  // empty language tag
  d.push_back(0);  // empty translated keyword
  d.insert(d.end(), packet.begin(), packet.end());
  return png_chunk("iTXt", d);
}

inline Buf png(std::initializer_list<Buf> chunks) {
  Buf b = bytes("\x89PNG\r\n\x1a\n");
  Buf ihdr(13, 0);
  Buf all = cat({b, png_chunk("IHDR", ihdr)});
  for (const Buf& c : chunks) all.insert(all.end(), c.begin(), c.end());
  Buf end = png_chunk("IEND", {});
  all.insert(all.end(), end.begin(), end.end());
  return all;
}

inline Buf riff_chunk(std::string_view type, const Buf& data) {
  Buf b(type.begin(), type.end());
  le32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() % 2) b.push_back(0);
  return b;
}

inline Buf webp(std::initializer_list<Buf> chunks) {
  Buf body = bytes("WEBP");
  body.insert(body.end(), {'V', 'P', '8', 'X', 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (const Buf& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Buf b = bytes("RIFF");
  le32(b, static_cast<std::uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// box: an ISO base media box; uuid_box: a "uuid" box.
inline Buf box(std::string_view type, const Buf& payload) {
  Buf b;
  be32(b, static_cast<std::uint32_t>(payload.size() + 8));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
inline Buf uuid_box(const Buf& uuid, const Buf& payload) { return box("uuid", cat({uuid, payload})); }

// dataset: one IIM dataset (standard length form).
inline Buf dataset(std::uint8_t record, std::uint8_t number, std::string_view value) {
  Buf b{0x1C, record, number};
  be16(b, static_cast<std::uint32_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// tiff_block writes IFD0 (with optional EXIF and GPS children) in a byte
// order.
inline Buf tiff_block(const tiff::writer::IfdBuilder& ifd0, tiff::ByteOrder order = tiff::ByteOrder::Little) {
  tiff::writer::TiffWriter w;
  w.order = order;
  return w.write({ifd0}).value();
}

inline Buf read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Buf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const Buf& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace meta::testing
