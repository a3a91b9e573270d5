#include "faces/suggest/suggest.hpp"

#include <algorithm>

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

// dims_text: a tensor's shape as "[1, 3, 640, 640]", named sizes by name.
std::string dims_text(const std::vector<onnx::Dim>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    if (const auto v = fixed(dims[i])) out += std::to_string(*v);
    else out += std::get<onnx::Dim::Named>(dims[i].value).name;
  }
  return out + "]";
}

// tensor_text: "name [dims]", or "name (not float)" for another element type.
std::string tensor_text(const onnx::TensorInfo& t) {
  std::string out = t.name.substr(0, 40);
  if (t.elem_type != 1) return out + " (not float)";
  return out + " " + (t.dims.empty() ? std::string("[?]") : dims_text(t.dims));
}

// found: the layout a file has, for a refusal: its input and its outputs
// (the first six of them).
std::string found(const onnx::OnnxInfo& info) {
  std::string out = "found input ";
  for (std::size_t i = 0; i < info.inputs.size() && i < 2; ++i) out += (i ? ", " : "") + tensor_text(info.inputs[i]);
  out += info.outputs.size() == 1 ? "; output " : "; " + std::to_string(info.outputs.size()) + " outputs ";
  for (std::size_t i = 0; i < info.outputs.size() && i < 6; ++i)
    out += (i ? ", " : "") + tensor_text(info.outputs[i]);
  if (info.outputs.size() > 6) out += ", …";
  return out;
}

// The outputs of a YuNet-family detector: for each stride, the score, the
// objectness, the box and the five landmarks of every anchor.
constexpr std::array<std::string_view, 4> kHeads{"cls", "obj", "bbox", "kps"};
constexpr std::array<std::int64_t, 4> kPerAnchor{1, 1, 4, 10};
constexpr std::array<int, 3> kStrides{8, 16, 32};

// yunet_outputs: whether the outputs are those of a YuNet-family detector
// (each one present, float, and, where its last size is declared, of the
// head's width).
bool yunet_outputs(const onnx::OnnxInfo& info) {
  for (const int stride : kStrides)
    for (std::size_t h = 0; h < kHeads.size(); ++h) {
      const std::string name = std::string(kHeads[h]) + "_" + std::to_string(stride);
      const onnx::TensorInfo* t = nullptr;
      for (const auto& o : info.outputs)
        if (o.name == name) t = &o;
      if (!t || t->elem_type != 1) return false;
      if (!t->dims.empty()) {
        const auto last = fixed(t->dims.back());
        if (last && *last != kPerAnchor[h]) return false;
      }
    }
  return true;
}

manifest::ModelManifest draft_base(std::string_view file_name, std::string_view sha256, std::uint64_t size,
                                   manifest::Role role) {
  manifest::ModelManifest m;
  m.id = make_id(file_name, sha256);
  m.name = display_name(file_name);
  m.version = "1";
  m.role = role;
  m.licence = manifest::Licence{"Unknown", manifest::Commercial::unknown, std::nullopt, std::string(kNotice)};
  if (sha256.size() == 64) m.sha256 = std::string(sha256);
  if (size != 0) m.size_bytes = size;
  m.provenance = "Unknown.";
  return m;
}

// detector_draft: a YuNet-family detector: a float picture [1, 3, N, N]
// with N a multiple of 32, decoded as YuNet's heads.
Verdict detector_draft(const onnx::OnnxInfo& info, std::string_view sha256, std::uint64_t size,
                       std::string_view file_name) {
  const auto& in = info.inputs[0];
  std::optional<std::int64_t> side;
  if (in.dims.size() == 4 && fixed(in.dims[0]) == 1 && fixed(in.dims[2]) && fixed(in.dims[2]) == fixed(in.dims[3]))
    side = fixed(in.dims[2]);
  if (!side || *side < 64 || *side > 1024 || *side % 32 != 0)
    return Unsupported{"it has the outputs of a YuNet face detector, but its input is not a fixed square picture [1, "
                       "3, N, N] with N a multiple of 32 from 64 to 1024 (" +
                       found(info) + ")"};
  const auto n = static_cast<std::uint32_t>(*side);
  manifest::ModelManifest m = draft_base(file_name, sha256, size, manifest::Role::detector);
  // Its faces are described by its name ("Detected by …") in every library
  // and for good: the name tells it from every other file, as its id does.
  m.name = distinct_name(file_name, sha256);
  m.input = {n, n, manifest::Colour::bgr, {0, 0, 0}, {1, 1, 1}, manifest::Resize::letterbox};
  m.output.v = manifest::Detector{"yunet-v2"};
  m.thresholds.score = 0.6f;
  m.thresholds.nms_iou = 0.3f;
  const std::string N = std::to_string(n);
  return Draft{std::move(m),
               {"A face detector of the YuNet family: pictures are fitted into " + N + " × " + N + " pixels.",
                "Pixels are BGR on the 0 to 255 scale, as YuNet takes them.",
                "Its outputs are read as YuNet's: a score, a box and five landmarks per place, at strides 8, 16 and "
                "32."}};
}

}  // namespace

namespace {

// named: the stem's first `room` code points without the controls, white
// space trimmed, then " {tag}" when there is a tag, followed by " (your
// model)"; "Custom face model" when that leaves nothing.
std::string named(std::string_view s, std::size_t room, std::string_view tag) {
  std::vector<UChar32> kept;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n && kept.size() < room) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  std::size_t first = 0, last = kept.size();
  while (first < last && u_isUWhiteSpace(kept[first])) ++first;
  while (last > first && u_isUWhiteSpace(kept[last - 1])) --last;
  std::string out;
  for (std::size_t k = first; k < last; ++k) {
    char buf[4];
    std::int32_t len = 0;
    UBool failed = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, kept[k], failed);
    if (!failed) out.append(buf, static_cast<std::size_t>(len));
  }
  if (!tag.empty()) out += (out.empty() ? "" : " ") + std::string(tag);
  if (out.empty()) return "Custom face model";
  return out + " (your model)";
}

}  // namespace

std::string display_name(std::string_view file_name) { return named(stem(file_name), 60, {}); }

std::string distinct_name(std::string_view file_name, std::string_view sha256) {
  // The digest's first 8 hex digits, as the id has them, after at most 51
  // of the stem's characters: at most 60 before " (your model)".
  return named(stem(file_name), 51, sha256.substr(0, std::min<std::size_t>(8, sha256.size())));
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
  if (!H || !W)
    return Unsupported{"its input is not a float image of shape [batch, 3, height, width] (" + found(info) + ")"};
  if (info.outputs.size() > 1) {
    if (yunet_outputs(info)) return detector_draft(info, sha256, size, file_name);
    return Unsupported{"it has several outputs, but not those of a YuNet face detector (cls, obj, bbox and kps at "
                       "strides 8, 16 and 32), and a recognition model gives one vector per face (" +
                       found(info) + ")"};
  }
  // One output of a picture's shape (a convolution's map, [1, C, H, W]) is
  // what a detector's network gives, but a YuNet detector gives twelve.
  if (!info.outputs.empty() && info.outputs[0].dims.size() >= 4)
    return Unsupported{"it has one output, but a YuNet face detector has twelve (cls, obj, bbox and kps at strides 8, "
                       "16 and 32), and a recognition model gives one vector per face (" +
                       found(info) + ")"};
  if (info.outputs.empty() || info.outputs[0].elem_type != 1 || info.outputs[0].dims.size() != 2)
    return Unsupported{"its output is not one vector per face (shape [batch, dimension]) (" + found(info) + ")"};
  const auto D = fixed(info.outputs[0].dims[1]);
  if (!D || *D < 8 || *D > 4096)
    return Unsupported{"its output size is not a fixed number between 8 and 4096 (" + found(info) + ")"};

  manifest::ModelManifest m = draft_base(file_name, sha256, size, manifest::Role::embedder);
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
