#include "meta/xmp.hpp"

namespace meta::xmp {

namespace {

// escape makes text safe inside an XML attribute and leaves out characters
// that XML 1.0 does not allow.
std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string write_xmp(const Metadata& m, const std::optional<std::string>& settings) {
  std::string attrs;
  auto attr = [&](const char* name, const std::optional<std::string>& v) {
    if (v && !v->empty()) attrs += std::string("\n   ") + name + "=\"" + escape(*v) + "\"";
  };
  attr("tiff:Make", m.make);
  attr("tiff:Model", m.model);
  if (m.orientation) attr("tiff:Orientation", std::to_string(*m.orientation + 1));
  attr("xmp:CreatorTool", m.software);
  if (settings) attr("zv:settings", settings);
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "  <rdf:Description rdf:about=\"\"\n"
         "   xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
         "   xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
         "   xmlns:zv=\"http://ns.kessimbra.com/zv/1.0/\"" +
         attrs +
         "/>\n"
         " </rdf:RDF>\n"
         "</x:xmpmeta>\n"
         "<?xpacket end=\"w\"?>";
}

}  // namespace meta::xmp
