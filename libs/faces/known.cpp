#include "faces/known.hpp"

namespace faces::known {

std::string host(std::string_view url) {
  if (url.size() < 8 || !url.starts_with("https://")) return {};
  const std::string_view rest = url.substr(8);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string Download::host() const { return known::host(url); }

std::string Download::base() const {
  if (!url.ends_with(file)) return url;
  std::string_view b = std::string_view(url).substr(0, url.size() - file.size());
  while (b.ends_with('/')) b.remove_suffix(1);
  return std::string(b);
}

namespace {

using manifest::Commercial;
using manifest::ModelManifest;

constexpr std::string_view kZoo = "https://github.com/opencv/opencv_zoo";
constexpr std::string_view kAuraFace = "https://huggingface.co/fal/AuraFace-v1";

std::string zoo(std::string_view kind, std::string_view model, std::string_view rest = {}) {
  std::string s(kZoo);
  s += "/";
  s += kind;
  s += "/main/models/";
  s += model;
  s += rest;
  return s;
}

}  // namespace

manifest::Licence licence(std::string_view name, Commercial commercial, std::string_view url,
                          std::string_view notice) {
  return manifest::Licence{std::string(name), commercial, std::string(url), std::string(notice)};
}

ModelManifest yunet() {
  ModelManifest m;
  m.id = "yunet-2023mar";
  m.name = "YuNet (face detector)";
  m.version = "2023mar";
  m.role = manifest::Role::detector;
  m.licence = licence("MIT", Commercial::yes, zoo("blob", "face_detection_yunet", "/LICENSE"),
                      "MIT licence; the rights to the weights are held by Shiqi Yu. A separate opt-in download.");
  m.source = zoo("tree", "face_detection_yunet");
  m.provenance =
      "Trained on WIDER FACE, whose terms are not settled by the weights' MIT licence. A detector: it finds "
      "faces, it does not identify anyone.";
  m.input = {640, 640, manifest::Colour::bgr, {0, 0, 0}, {1, 1, 1}, manifest::Resize::letterbox};
  m.output.v = manifest::Detector{"yunet-v2"};
  m.thresholds.score = 0.6f;
  m.thresholds.nms_iou = 0.3f;
  return m;
}

ModelManifest sface() {
  ModelManifest m;
  m.id = "sface-2021dec";
  m.name = "SFace (face recogniser)";
  m.version = "2021dec";
  m.role = manifest::Role::embedder;
  m.source = zoo("tree", "face_recognition_sface");
  m.licence = licence("Apache-2.0 (as labelled by OpenCV Zoo)", Commercial::unknown, *m.source,
                      "Labelled Apache-2.0, but what it was trained on is not documented, and two questions about "
                      "commercial use (opencv_zoo issues 313 and 318) are unanswered. Fine to try for yourself; do "
                      "not redistribute.");
  m.provenance = "Undocumented. The original SFace repository mentions CASIA-WebFace, VGGFace2 and MS1MV2.";
  m.input = {112, 112, manifest::Colour::rgb, {0, 0, 0}, {1, 1, 1}, manifest::Resize::stretch};
  m.output.v = manifest::Embedding{128};
  m.thresholds.match_cosine = 0.55f;
  m.speed = 6.9f;
  return m;
}

ModelManifest auraface() {
  ModelManifest m;
  m.id = "auraface-v1";
  m.name = "AuraFace v1 (face recogniser)";
  m.version = "1";
  m.role = manifest::Role::embedder;
  m.source = std::string(kAuraFace);
  m.licence = licence("Apache-2.0", Commercial::yes, *m.source,
                      "Apache-2.0. Its training data is described only as a commercial dataset, with no dataset "
                      "named and no consent statement, and it covers some ethnicities less well. About 261 MB, and "
                      "slow on a CPU.");
  m.provenance = "Undisclosed: \"a commercial dataset comprising face images from various sources\".";
  m.input = {};
  m.output.v = manifest::Embedding{512};
  m.thresholds.match_cosine = 0.4f;
  m.speed = 1.0f;
  return m;
}

const Table& shipped() {
  static const Table t{
      {yunet(), sface(), auraface()},
      {
          {"yunet-2023mar", "face_detection_yunet_2023mar.onnx",
           zoo("raw", "face_detection_yunet", "/face_detection_yunet_2023mar.onnx")},
          {"sface-2021dec", "face_recognition_sface_2021dec.onnx",
           zoo("raw", "face_recognition_sface", "/face_recognition_sface_2021dec.onnx")},
          {"auraface-v1", "glintr100.onnx", std::string(kAuraFace) + "/resolve/main/glintr100.onnx"},
      }};
  return t;
}

std::vector<ModelManifest> all() { return shipped().models; }

std::optional<ModelManifest> lookup(std::string_view sha256, const Table& table) {
  for (const auto& m : table.models)
    if (m.sha256 && *m.sha256 == sha256) return m;
  return std::nullopt;
}

std::optional<ModelManifest> lookup(std::string_view sha256) { return lookup(sha256, shipped()); }

std::optional<Download> download(std::string_view id, const Table& table) {
  if (id != "yunet-2023mar" && id != "sface-2021dec" && id != "auraface-v1") return std::nullopt;
  const ModelManifest* m = nullptr;
  for (const auto& x : table.models)
    if (x.id == id) {
      m = &x;
      break;
    }
  if (!m || m->licence.commercial == Commercial::no || !m->size_bytes || !m->sha256) return std::nullopt;
  for (const auto& f : table.files)
    if (f.id == id) return Download{m->id, f.url, f.file, *m->sha256, *m->size_bytes};
  return std::nullopt;
}

std::optional<Download> download(std::string_view id) { return download(id, shipped()); }

}  // namespace faces::known
