#include "faces/suggest/suggest.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace faces::suggest {

namespace {

std::string_view stem(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
}

constexpr std::string_view kNotice =
    "Kessimbra Veloro does not know where this model came from or what its licence allows. Use it only if its "
    "licence allows what you are doing, and do not redistribute it.";

// fixed: the value of a fixed dimension.
std::optional<std::int64_t> fixed(const onnx::Dim& d) {
  if (const auto* f = std::get_if<onnx::Dim::Fixed>(&d.value)) return f->value;
  return std::nullopt;
}

}  // namespace

std::string display_name(std::string_view file_name) {
  const std::string_view s = stem(file_name);
  // Code points without the controls, at most 60 of them.
  std::vector<UChar32> kept;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n && kept.size() < 60) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  std::size_t first = 0, last = kept.size();
  while (first < last && u_isUWhiteSpace(kept[first])) ++first;
  while (last > first && u_isUWhiteSpace(kept[last - 1])) --last;
  if (first == last) return "Custom face model";
  std::string out;
  for (std::size_t k = first; k < last; ++k) {
    char buf[4];
    std::int32_t len = 0;
    UBool failed = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, kept[k], failed);
    if (!failed) out.append(buf, static_cast<std::size_t>(len));
  }
  return out + " (your model)";
}

std::string make_id(std::string_view file_name, std::string_view sha256) {
  const std::string_view s = stem(file_name);
  std::string name;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c >= 'A' && c <= 'Z')
      name.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      name.push_back(static_cast<char>(c));
    else
      name.push_back('-');
  }
  const auto a = name.find_first_not_of('-');
  name = a == std::string::npos ? std::string() : name.substr(a, name.find_last_not_of('-') - a + 1);
  if (name.size() > 40) name.resize(40);
  // The hash part: the first 8 characters of the digest.
  std::string hash;
  {
    const auto* h = reinterpret_cast<const std::uint8_t*>(sha256.data());
    const auto hn = static_cast<std::int32_t>(sha256.size());
    std::int32_t k = 0;
    for (int count = 0; count < 8 && k < hn; ++count) {
      UChar32 c = 0;
      U8_NEXT(h, k, hn, c);
    }
    hash = std::string(sha256.substr(0, static_cast<std::size_t>(k)));
  }
  std::string id = "custom";
  if (!name.empty()) id += "-" + name;
  if (!hash.empty()) id += "-" + hash;
  return id;
}

Verdict suggest_with(const onnx::OnnxInfo& info, std::string_view sha256, std::uint64_t size,
                     std::string_view file_name, const std::vector<manifest::ModelManifest>& catalogue) {
  return suggest_with(info, sha256, size, file_name, catalogue, known::shipped());
}

Verdict suggest_with(const onnx::OnnxInfo& info, std::string_view sha256, std::uint64_t size,
                     std::string_view file_name, const std::vector<manifest::ModelManifest>& catalogue,
                     const known::Table& table) {
  if (auto k = known::lookup(sha256, table)) return Known{std::move(*k)};
  for (const auto& m : catalogue)
    if (m.sha256 && *m.sha256 == sha256) return Known{m};
  if (info.inputs.size() != 1)
    return Unsupported{"the model has " + std::to_string(info.inputs.size()) +
                       " inputs; face models here take one image input"};
  const auto& in = info.inputs[0];
  const auto side = [](const onnx::Dim& d) -> std::optional<std::uint32_t> {
    const auto v = fixed(d);
    if (!v) return 112;
    if (*v >= 16 && *v <= 1024) return static_cast<std::uint32_t>(*v);
    return std::nullopt;
  };
  std::optional<std::uint32_t> H, W;
  if (in.elem_type == 1 && in.dims.size() == 4 && fixed(in.dims[1]) == 3) {
    H = side(in.dims[2]);
    W = side(in.dims[3]);
  }
  if (!H || !W) return Unsupported{"its input is not a float image of shape [batch, 3, height, width]"};
  if (info.outputs.size() > 1)
    return Unsupported{"it has several outputs, like a face detector; only models that give one vector per face are "
                       "supported for now"};
  if (info.outputs.empty() || info.outputs[0].elem_type != 1 || info.outputs[0].dims.size() != 2)
    return Unsupported{"its output is not one vector per face (shape [batch, dimension])"};
  const auto D = fixed(info.outputs[0].dims[1]);
  if (!D || *D < 8 || *D > 4096) return Unsupported{"its output size is not a fixed number between 8 and 4096"};

  manifest::ModelManifest m;
  m.id = make_id(file_name, sha256);
  m.name = display_name(file_name);
  m.version = "1";
  m.role = manifest::Role::embedder;
  m.licence = manifest::Licence{"Unknown", manifest::Commercial::unknown, std::nullopt, std::string(kNotice)};
  if (sha256.size() == 64) m.sha256 = std::string(sha256);
  if (size != 0) m.size_bytes = size;
  m.provenance = "Unknown.";
  m.input.width = *W;
  m.input.height = *H;
  m.output.v = manifest::Embedding{static_cast<std::uint32_t>(*D)};
  return Draft{std::move(m),
               {"Faces are aligned crops of " + std::to_string(*W) + " × " + std::to_string(*H) + " pixels.",
                "Pixels are RGB, normalised as (x − 127.5) / 127.5: the usual ArcFace convention, which InsightFace "
                "models use.",
                "Each face becomes a vector of " + std::to_string(*D) +
                    " numbers; two faces match when their cosine similarity is high."}};
}

}  // namespace faces::suggest
