/*
 * Holds the manifests of three face models and the table that ties each to its file, and answers
 * lookups by digest and by id. The manifest functions fill builtin once; shipped returns that
 * table, or the one a living ScopedTable has put in its place. The overloads without a table
 * argument go through shipped, so a replacement reaches all of them. Results are copies and stay
 * valid after the table is gone.
 */
#include "faces/known.hpp"

namespace faces::known {

// The prefix is 8 characters long. Without a later slash, find returns npos and substr keeps the
// whole rest; a port, if there is one, stays part of the result.
std::string host(std::string_view url) {
  if (url.size() < 8 || !url.starts_with("https://")) return {};
  const std::string_view rest = url.substr(8);
  return std::string(rest.substr(0, rest.find('/')));
}

// The qualification is needed because the member of the same name hides the free function.
std::string Download::host() const { return known::host(url); }

// An address that does not end with the file name is returned unchanged. Otherwise the name and
// all slashes before it go, so r//m.onnx with the file m.onnx becomes r.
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
// The model repository's revisions that the pinned files are taken from: a
// fixed commit each, so that the size and digest below keep describing them.
constexpr std::string_view kYuNetCommit = "f12e12798e8314f7c074a6656816c048dcc95b7a";
constexpr std::string_view kSFaceCommit = "ba91a3b91d00d76e86540d4013f944bd6b514e39";
constexpr std::string_view kYuNetFile = "face_detection_yunet_2023mar.onnx";
constexpr std::string_view kSFaceFile = "face_recognition_sface_2021dec.onnx";

// zoo: an address in the model repository at a revision (a commit, or
// "main" for a page that is only read).
std::string zoo(std::string_view kind, std::string_view revision, std::string_view model, std::string_view rest = {}) {
  std::string s(kZoo);
  s += "/";
  s += kind;
  s += "/";
  s += revision;
  s += "/models/";
  s += model;
  s += rest;
  return s;
}

// The "raw" kind addresses the file's bytes, where "blob" and "tree" address pages about it. The
// slash is added here because zoo appends its last argument as it is.
std::string pinned_file(std::string_view revision, std::string_view model, std::string_view file) {
  return zoo("raw", revision, model, "/" + std::string(file));
}

// The table the lookups read: the shipped one, or the tests' while a
// ScopedTable lives.
const Table* replaced = nullptr;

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
  // The licence page is taken at the same commit as the file, so the text shown stays the one that
  // came with these weights. The source page below follows main.
  m.licence = licence("MIT", Commercial::yes, zoo("blob", kYuNetCommit, "face_detection_yunet", "/LICENSE"),
                      "MIT licence; the rights to the weights are held by Shiqi Yu. A separate opt-in download.");
  m.source = zoo("tree", "main", "face_detection_yunet");
  // Digest and size describe the file at kYuNetCommit; changing the commit or the file name means
  // updating both.
  m.sha256 = "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4";
  m.size_bytes = 232'589;
  m.provenance =
      "WIDER FACE, whose terms are not settled by the weights' MIT licence. A detector: it finds "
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
  m.source = zoo("tree", "main", "face_recognition_sface");
  m.sha256 = "0ba9fbfa01b5270c96627c4ef784da859931e02f04419c829e83484087c34e79";
  m.size_bytes = 38'696'353;
  // The licence address reuses the source page, so source must be set before it is dereferenced
  // here.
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

// Leaves sha256 and size_bytes unset. lookup therefore passes over this manifest, and download
// returns nothing for it until a table supplies both.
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
  // Takes the defaults of the input description, which the tests expect to be 112 by 112 RGB with
  // mean and deviation 127.5.
  m.input = {};
  m.output.v = manifest::Embedding{512};
  m.thresholds.match_cosine = 0.4f;
  m.speed = 1.0f;
  return m;
}

// Built on the first call and kept until the program ends, so the reference may be held. The ids
// in the two lists must match, since download joins them by id, and the order of the models is the
// order that all returns.
const Table& builtin() {
  // AuraFace has no published size and digest to pin, so its manifest has
  // neither and it is offered no download: its page is where to get it.
  static const Table t{
      {yunet(), sface(), auraface()},
      {
          {"yunet-2023mar", std::string(kYuNetFile), pinned_file(kYuNetCommit, "face_detection_yunet", kYuNetFile)},
          {"sface-2021dec", std::string(kSFaceFile), pinned_file(kSFaceCommit, "face_recognition_sface", kSFaceFile)},
          {"auraface-v1", "glintr100.onnx", std::string(kAuraFace) + "/resolve/main/glintr100.onnx"},
      }};
  return t;
}

const Table& shipped() { return replaced ? *replaced : builtin(); }

// The pointer goes to the member, not to the parameter, which is gone after the constructor.
// Copying is deleted, so the member stays where it is pointed to.
ScopedTable::ScopedTable(Table table) : table_(std::move(table)) { replaced = &table_; }
// Goes back to the built-in table whatever was in place before, so only one ScopedTable should
// live at a time.
ScopedTable::~ScopedTable() { replaced = nullptr; }

std::vector<ModelManifest> all() { return shipped().models; }

// A manifest without a digest never matches. The comparison is by exact characters, so upper-case
// digits find nothing.
std::optional<ModelManifest> lookup(std::string_view sha256, const Table& table) {
  for (const auto& m : table.models)
    if (m.sha256 && *m.sha256 == sha256) return m;
  return std::nullopt;
}

std::optional<ModelManifest> lookup(std::string_view sha256) { return lookup(sha256, shipped()); }

std::optional<Download> download(std::string_view id, const Table& table) {
  // The id must be one of these three even when the caller's table lists others; a test table can
  // change the models' data but not add ids.
  if (id != "yunet-2023mar" && id != "sface-2021dec" && id != "auraface-v1") return std::nullopt;
  const ModelManifest* m = nullptr;
  for (const auto& x : table.models)
    if (x.id == id) {
      m = &x;
      break;
    }
  // Only a definite no blocks the download: a licence marked unknown, as in sface, still passes.
  if (!m || m->licence.commercial == Commercial::no || !m->size_bytes || !m->sha256) return std::nullopt;
  // Address and file name come from the files list, digest and size from the manifest. An id with
  // a manifest but no file entry ends in the nullopt below.
  for (const auto& f : table.files)
    if (f.id == id) return Download{m->id, f.url, f.file, *m->sha256, *m->size_bytes};
  return std::nullopt;
}

std::optional<Download> download(std::string_view id) { return download(id, shipped()); }

}  // namespace faces::known
