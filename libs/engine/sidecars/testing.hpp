// Helpers for the sidecar tests: photos whose files lie in a temporary
// folder, XMP packets as other applications write them, and a JPEG with an
// embedded packet.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/session/session.hpp"

namespace engine::sidecar_testing {

namespace fs = std::filesystem;

// photo_at: a record for a file (its folder need not exist).
inline catalog::model::Photo photo_at(std::uint64_t id, const fs::path& file,
                                      catalog::model::MediaKind kind = catalog::model::MediaKind::Image) {
  auto p = catalog::testing::photo(id, file.string());
  p.kind = kind;
  p.format = kind == catalog::model::MediaKind::Raw ? "CR3" : "JPG";
  p.captured.reset();
  return p;
}

inline void add(Session& s, catalog::model::Photo p) {
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{std::move(p)});
}

// touch: an (empty) original on disk.
inline void touch(const fs::path& file) { base::testing::write_file(file, std::string_view("original")); }

// packet: an XMP packet with one description holding `body`, the way other
// applications write them (attributes may be given too).
inline std::string packet(std::string_view body, std::string_view attrs = {}) {
  std::string s =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Other App 1.0\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
      "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
      "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
      "    xmlns:xmpRights=\"http://ns.adobe.com/xap/1.0/rights/\"\n"
      "    xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\"\n"
      "    xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
      "    xmlns:mwg-rs=\"http://www.metadataworkinggroup.com/schemas/regions/\"\n"
      "    xmlns:stArea=\"http://ns.adobe.com/xmp/sType/Area#\"\n"
      "    xmlns:zv=\"http://ns.kessimbra.com/zv/1.0/\"";
  if (!attrs.empty()) {
    s += "\n    ";
    s += attrs;
  }
  s += ">\n";
  s += body;
  s += "\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
  return s;
}

// bag: an rdf:Bag property.
inline std::string bag(std::string_view name, std::initializer_list<std::string_view> items) {
  std::string s = "   <" + std::string(name) + "><rdf:Bag>";
  for (auto i : items) s += "<rdf:li>" + std::string(i) + "</rdf:li>";
  return s + "</rdf:Bag></" + std::string(name) + ">\n";
}

// face_regions: an MWG region list with one named face.
inline std::string face_regions(std::string_view name) {
  return "   <mwg-rs:Regions rdf:parseType=\"Resource\"><mwg-rs:RegionList><rdf:Bag>"
         "<rdf:li rdf:parseType=\"Resource\"><mwg-rs:Name>" +
         std::string(name) +
         "</mwg-rs:Name><mwg-rs:Type>Face</mwg-rs:Type><mwg-rs:Area rdf:parseType=\"Resource\">"
         "<stArea:x>0.5</stArea:x><stArea:y>0.5</stArea:y><stArea:w>0.2</stArea:w><stArea:h>0.2</stArea:h>"
         "<stArea:unit>normalized</stArea:unit></mwg-rs:Area></rdf:li></rdf:Bag></mwg-rs:RegionList>"
         "</mwg-rs:Regions>\n";
}

// jpeg_with_xmp: a JPEG stream holding only an APP1 XMP segment.
inline std::string jpeg_with_xmp(std::string_view xmp) {
  const std::string sig("http://ns.adobe.com/xap/1.0/\0", 29);
  const std::size_t len = 2 + sig.size() + xmp.size();
  std::string s = "\xFF\xD8\xFF\xE1";
  s += static_cast<char>((len >> 8) & 0xFF);
  s += static_cast<char>(len & 0xFF);
  s += sig;
  s += xmp;
  s += "\xFF\xD9";
  return s;
}

}  // namespace engine::sidecar_testing
