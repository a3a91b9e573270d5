// The face models the program knows by name (the YuNet detector and the
// SFace and AuraFace recognisers): their manifests and where each model's
// file is fetched from, under which name, and the size and SHA-256 it must
// have.
//
//   for (const auto& m : faces::known::all()) ...
//   if (auto d = faces::known::download("sface-2021dec")) fetch(d->url, d->file);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faces/manifest/manifest.hpp"

namespace faces::known {

struct Download {
  std::string id;
  std::string url;  // https address ending with "/" and `file`
  std::string file;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;

  // base: the address without the file name and the "/" before it: the
  // mirror base handed to fetch::download.
  std::string base() const;
  // host: the host part of `url`, shown before a download and as "from".
  std::string host() const;
  bool operator==(const Download&) const = default;
};

// host: the text between "https://" and the next "/" (the whole rest
// without one); empty for any other address.
std::string host(std::string_view url);

// PinnedFile: where the file of a known model is fetched from.
struct PinnedFile {
  std::string id;
  std::string file;
  std::string url;
};

// Table: the known models' manifests in listing order and their files.
// A model whose manifest carries no digest or size (AuraFace) is offered no
// download.
struct Table {
  std::vector<manifest::ModelManifest> models;
  std::vector<PinnedFile> files;
};
// shipped: the table every lookup below reads: the built-in one, or a
// test's while its ScopedTable lives.
const Table& shipped();
const Table& builtin();

// ScopedTable: the tests' table of known models (their own files, served
// from their own servers) in place of the built-in one while it lives.
class ScopedTable {
 public:
  explicit ScopedTable(Table table);
  ~ScopedTable();
  ScopedTable(const ScopedTable&) = delete;
  ScopedTable& operator=(const ScopedTable&) = delete;

 private:
  Table table_;
};

// all: fresh copies of the three manifests: YuNet, SFace, AuraFace.
std::vector<manifest::ModelManifest> all();
manifest::ModelManifest yunet();
manifest::ModelManifest sface();
manifest::ModelManifest auraface();

manifest::Licence licence(std::string_view name, manifest::Commercial commercial, std::string_view url,
                          std::string_view notice);

// lookup: the first known manifest whose digest equals `sha256`, byte for
// byte.
std::optional<manifest::ModelManifest> lookup(std::string_view sha256);
std::optional<manifest::ModelManifest> lookup(std::string_view sha256, const Table& table);

// download: the pinned download of a known model id; none for any other
// id, a model whose licence forbids commercial use, or one without a
// pinned digest and size.
std::optional<Download> download(std::string_view id);
std::optional<Download> download(std::string_view id, const Table& table);

}  // namespace faces::known
