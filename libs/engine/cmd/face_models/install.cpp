#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/sha256.hpp"

#include "base/utf8.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/files/regular.hpp"
#include "engine/session/session.hpp"
#include "faces/hash/hash.hpp"
#include "faces/known.hpp"
#include "faces/onnx/probe.hpp"
#include "json/json.hpp"

namespace engine::cmd::face_models {

namespace fs = std::filesystem;

namespace {

std::optional<std::error_code> g_rename_failure;

std::string commercial_text(faces::manifest::Commercial c) {
  switch (c) {
    case faces::manifest::Commercial::yes: return "yes";
    case faces::manifest::Commercial::no: return "no";
    case faces::manifest::Commercial::unknown: break;
  }
  return "unknown";
}

const faces::manifest::ModelManifest* manifest_of(const faces::suggest::Verdict& v) {
  if (const auto* k = std::get_if<faces::suggest::Known>(&v)) return &k->manifest;
  if (const auto* d = std::get_if<faces::suggest::Draft>(&v)) return &d->manifest;
  return nullptr;
}

// text_name: the last component of the path as text, invalid UTF-8 replaced.
std::string text_name(const fs::path& p) { return base::utf8_replacing_invalid(p.filename().native()); }

// grouped: a count with a comma between each three digits ("232,589").
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// kArchives: the archives a model comes packed in, by their first bytes.
struct Archive {
  std::string_view magic;
  std::size_t at;
  std::string_view name;
};
constexpr Archive kArchives[] = {
    {"PK\x03\x04", 0, "ZIP"}, {"PK\x05\x06", 0, "ZIP"},     {"\x1f\x8b", 0, "gzip"},
    {"7z\xBC\xAF\x27\x1C", 0, "7-Zip"}, {"\xFD" "7zXZ\x00", 0, "xz"}, {"BZh", 0, "bzip2"},
    {"\x28\xB5\x2F\xFD", 0, "Zstandard"}, {"Rar!\x1A\x07", 0, "RAR"}, {"ustar", 257, "tar"},
};

// printable_text: the head holds only printable UTF-8 text (with tabs and
// line breaks).
bool printable_text(std::string_view head) {
  if (head.empty() || !base::valid_utf8(head)) return false;
  return std::all_of(head.begin(), head.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 || c == '\t' || c == '\n' || c == '\r';
  });
}

// quoted_text: a short text file's first line, cut at 60 characters.
std::string quoted_text(std::string_view head) {
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return base::utf8_excerpt(line, 60);
}

// what_it_is: why a file the ONNX reader refused is no model, in the words
// of what it is: a Git LFS pointer, a web page or another text saved in
// the model's place, an archive the model is packed in, or a model cut
// short (of its full size when a known model goes by the file's name);
// else the reader's own reason.
std::string what_it_is(const std::string& path, std::uint64_t size, const std::string& file_name,
                       std::string reason, const std::vector<faces::manifest::ModelManifest>& catalogue) {
  std::string head(512, '\0');
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    head.resize(std::fread(head.data(), 1, head.size(), f));
    std::fclose(f);
  } else {
    head.clear();
  }
  if (head.starts_with("version https://git-lfs.github.com/spec/"))
    return "a Git LFS pointer, not the model: download the file itself";
  for (const Archive& a : kArchives)
    if (head.size() >= a.at + a.magic.size() && std::string_view(head).substr(a.at, a.magic.size()) == a.magic)
      return "a " + std::string(a.name) + " archive: unpack it and pick the .onnx inside";
  std::string_view start = head;
  if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
  while (!start.empty() && (start.front() == ' ' || start.front() == '\t' || start.front() == '\r' || start.front() == '\n'))
    start.remove_prefix(1);
  std::string lower(start.substr(0, 20));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A browser's "Save page as" begins with its comment, or the page itself.
  for (std::string_view page : {"<!doctype html", "<html", "<head", "<body", "<!-- saved from url=", "<!--"})
    if (lower.starts_with(page)) return "a web page, not a model";
  // A server's answer saved in the model's place ("404: Not Found").
  if (size <= head.size() && printable_text(start)) return "not the model: the file holds the text \"" + quoted_text(start) + "\"";
  if (reason.find("runs past") == std::string::npos) return reason;
  for (const auto& file : faces::known::shipped().files) {
    if (file.file != file_name) continue;
    for (const auto* models : {&catalogue, &faces::known::shipped().models})
      for (const auto& m : *models)
        if (m.id == file.id && m.size_bytes && *m.size_bytes > size)
          return "incomplete: " + grouped(size) + " of " + grouped(*m.size_bytes) + " bytes";
  }
  return "incomplete: the file ends before the model does";
}

std::string model_too_large(std::uint64_t) { return "a model file must be between 1 byte and 512 MiB"; }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// altered: a file going by the name of a known model's released file, of
// its very size, but with other bytes: a damaged or altered download.
std::optional<std::string> altered(std::string_view file_name, std::uint64_t size, std::string_view sha256) {
  for (const auto& file : faces::known::shipped().files) {
    if (file.file != file_name) continue;
    for (const auto& m : faces::known::shipped().models)
      if (m.id == file.id && m.size_bytes == size && m.sha256 && *m.sha256 != sha256)
        return "a damaged or altered " + faces::manifest::short_name(m) +
               " file: it has the released file's name and size but not its content; download the released file in "
               "Settings > Faces";
  }
  return std::nullopt;
}

// apart: why a model whose weights lie in a file of their own cannot be
// used, naming that file (a missing one as missing).
std::string apart(const std::string& path, const std::string& location) {
  if (location.empty()) return "its weights are in a separate file, which the built-in runtime cannot read";
  std::error_code ec;
  const bool there = fs::exists(fs::path(path).parent_path() / location, ec);
  const std::string name = "\"" + base::utf8_excerpt(location, 60) + "\"";
  if (!there) return "its weights are in a separate file, " + name + ", which is missing";
  return "its weights are in a separate file, " + name +
         ", which the built-in runtime cannot read: it takes models whose weights are inside the .onnx file";
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// CopyFailure: the step of a copy that failed and the system's error.
struct CopyFailure {
  bool reading = false;
  int error = 0;
};

// copy_hashed: `source` copied to `part` (created or truncated), its digest
// taken of the very bytes written; synced, so that a full disk says so
// here, with the system's own error of the step that failed.
std::expected<std::string, CopyFailure> copy_hashed(const fs::path& source, const fs::path& part) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(CopyFailure{true, errno});
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return std::unexpected(CopyFailure{false, e});
  }
  const auto fail = [&](bool reading, int e) {
    ::close(in);
    ::close(out);
    return std::unexpected(CopyFailure{reading, e});
  };
  base::Sha256 digest;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(true, errno);
    if (n == 0) break;
    digest.add(buffer.data(), static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const ssize_t w = ::write(out, buffer.data() + at, static_cast<std::size_t>(n) - at);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(false, errno);
      at += static_cast<std::size_t>(w);
    }
  }
  if (::fsync(out) != 0) return fail(false, errno);
  ::close(in);
  if (::close(out) != 0) return std::unexpected(CopyFailure{false, errno});
  return digest.hex();
}

}  // namespace

void fail_next_rename_for_testing(std::error_code e) { g_rename_failure = e; }

EngineError fail(const std::error_code& e) { return EngineError::message_text("could not finish the copy: " + e.message()); }

std::expected<Inspection, EngineError> inspect_file(const std::string& path, std::string_view id,
                                                    const std::optional<std::string>& sha256,
                                                    const std::vector<faces::manifest::ModelManifest>& catalogue) {
  // The file is opened once, as every file the user names is, and every
  // read below (its digest, its probe, its self-test, its copy) goes
  // through that descriptor: a pipe or another user's link swapped in at
  // the name meanwhile is never read.
  auto opened = regular::open_named(path, regular::NamedKind{kMaxModelBytes, model_too_large});
  if (!opened) {
    if (opened.error().too_large) return std::unexpected(bad(id, "a model file must be between 1 byte and 512 MiB"));
    if (opened.error().error == EISDIR) return std::unexpected(bad(id, "`" + path + "` is not a file"));
    return std::unexpected(bad(id, "cannot read `" + path + "`: " + opened.error().reason));
  }
  const std::uint64_t size = opened->size();
  if (size == 0) return std::unexpected(bad(id, "the file is empty"));
  Inspection out;
  out.file = std::make_shared<const regular::File>(std::move(*opened));
  const std::string read = out.file->proc_path();
  out.size = size;
  if (sha256) {
    out.sha256 = *sha256;
  } else {
    auto h = faces::hash::sha256_file(read);
    if (!h) return std::unexpected(EngineError::message_text("could not read " + path + ": " + h.error()));
    out.sha256 = std::move(*h);
  }
  out.file_name = text_name(path);
  auto info = faces::onnx::probe_path(read);
  if (!info) out.verdict = faces::suggest::Unsupported{what_it_is(read, size, out.file_name, info.error().display(), catalogue)};
  else if (info->external_weights) out.verdict = faces::suggest::Unsupported{apart(path, *info->external_weights)};
  else out.verdict = faces::suggest::suggest_with(*info, out.sha256, size, out.file_name, catalogue);
  if (std::holds_alternative<faces::suggest::Draft>(out.verdict))
    if (auto why = altered(out.file_name, size, out.sha256)) out.verdict = faces::suggest::Unsupported{std::move(*why)};
  // A model the built-in runtime cannot run (an operator it lacks, an
  // output of another shape, a failed self-test) is refused before it is
  // offered, with its reason; the test's outcome goes with the install.
  if (const auto* m = manifest_of(out.verdict)) {
    auto tested = self_test(read, *m);
    if (!tested) out.verdict = faces::suggest::Unsupported{std::move(tested.error())};
    else out.tested = std::move(*tested);
  }
  return out;
}

// inspected: the answer of faces.models.inspect for a file inspected.
R inspected(Session& s, const std::string& path, const Inspection& in) {
  const auto* m = manifest_of(in.verdict);
  bool already = false;
  if (m && s.face_model_dir) {
    for (const auto& i : installed_models(*s.face_model_dir))
      already = already || (i.manifest.id == m->id && i.manifest.sha256 == m->sha256);
  }
  json::Array assumptions;
  if (const auto* d = std::get_if<faces::suggest::Draft>(&in.verdict))
    for (const auto& a : d->assumptions) assumptions.push_back(json::Value(a));
  const auto* u = std::get_if<faces::suggest::Unsupported>(&in.verdict);
  const char* kind = u ? "unsupported" : std::holds_alternative<faces::suggest::Known>(in.verdict) ? "known" : "draft";
  return json::Value(json::Object{{"path", path},
                                  {"fileName", in.file_name},
                                  {"sizeBytes", in.size},
                                  {"sha256", in.sha256},
                                  {"kind", kind},
                                  {"model", m ? row(s, *m, already, false, json::Value()) : json::Value()},
                                  {"assumptions", json::Value(std::move(assumptions))},
                                  {"reason", u ? json::Value(u->reason) : json::Value()},
                                  {"alreadyInstalled", already}});
}

std::expected<Placed, EngineError> place_model(const fs::path& folder, std::string_view id, const std::string& source,
                                               const Inspection& in, bool acknowledged, bool staged,
                                               const std::string& now) {
  if (const auto* u = std::get_if<faces::suggest::Unsupported>(&in.verdict)) {
    return std::unexpected(bad(id, "this model cannot be used: " + u->reason));
  }
  faces::manifest::ModelManifest m = *manifest_of(in.verdict);
  // Two models of the user's are told apart by their names: a draft named
  // as another installed model is has its digest's first digits in it.
  if (std::holds_alternative<faces::suggest::Draft>(in.verdict)) {
    const auto all = installed_models(folder);
    if (std::any_of(all.begin(), all.end(),
                    [&](const Installed& i) { return i.manifest.id != m.id && i.manifest.name == m.name; }))
      m.name = faces::suggest::distinct_name(in.file_name, in.sha256);
  }
  if (auto c = faces::manifest::validate(m); !c) {
    return std::unexpected(bad(id, "`" + c.error().field + "` is not valid: " + c.error().message));
  }
  if (!acknowledged) {
    return std::unexpected(bad(
        id, "the licence has not been accepted: show the user its terms and pass `acknowledged: true` once they agree"));
  }
  // The id rule keeps every model inside the folder, away from the
  // segmentation model's.
  if (!faces::manifest::valid_id(m.id)) return std::unexpected(bad(id, "`id` is not valid: not a model id"));
  const fs::path dir = folder / m.id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(EngineError::message_text("could not create the model's folder: " + ec.message()));
  const fs::path part = dir / "model.onnx.part";
  // Whatever fails below takes the copy along, and the model's folder when
  // nothing else is in it (a first install leaves no empty folder).
  const auto undone = [&](EngineError e) {
    remove_quietly(part);
    std::error_code ignored;
    fs::remove(dir, ignored);  // only when empty
    return std::unexpected(std::move(e));
  };
  bool moved = false;
  if (staged) {
    fs::rename(source, part, ec);
    moved = !ec;
  }
  if (!moved) {
    // The bytes copied are the bytes checked: the digest is taken of what
    // is written, in one read of the file.
    auto copied = copy_hashed(in.file ? in.file->proc_path() : source, part);
    if (!copied) {
      const std::string why = errno_text(copied.error().error);
      return undone(EngineError::message_text(copied.error().reading
                                                  ? "could not read " + source + ": " + why
                                                  : "could not copy the model (is the disk full?): " + why));
    }
    if (*copied != in.sha256)
      return undone(EngineError::message_text("the copy does not match the original (the file changed while copying?)"));
  }
  // The inspection ran the self-test on these very bytes (the copy's
  // digest is the inspected file's); it runs again only without it.
  auto tested = in.tested ? std::expected<json::Value, std::string>(*in.tested) : self_test(part, m);
  if (!tested) return undone(bad(id, tested.error()));
  // A re-install first takes the folder out of the installed models, so
  // that a failure below never leaves new weights under the old manifest.
  remove_quietly(dir / "face-model.json");
  if (g_rename_failure) {
    const std::error_code e = *g_rename_failure;
    g_rename_failure.reset();
    return undone(fail(e));
  }
  fs::rename(part, dir / "model.onnx", ec);
  if (ec) return undone(fail(ec));
  json::Value record(json::Object{{"acceptedAt", now},
                                  {"commercial", commercial_text(m.licence.commercial)},
                                  {"fileName", in.file_name},
                                  {"licence", m.licence.name},
                                  {"selfTest", *tested}});
  // A model is installed with its manifest and the record of the terms
  // accepted, or not at all: what was written goes when either cannot be.
  const auto unwritten = [&](std::string_view what, int e) {
    for (const char* name : {"installed.json", "face-model.json", "model.onnx"}) remove_quietly(dir / name);
    return undone(EngineError::message_text("could not write " + std::string(what) + ", so it is not installed: " +
                                            errno_text(e)));
  };
  if (auto w = write_whole(dir / "installed.json", json::to_pretty(record)); !w)
    return unwritten("the record of the model's accepted terms", w.error());
  if (auto w = write_whole(dir / "face-model.json", faces::manifest::to_text(m)); !w)
    return unwritten("the model's manifest", w.error());
  return Placed{std::move(m), std::move(record)};
}

std::expected<json::Value, EngineError> finish_install(Session& s, std::string_view id, const std::string& source,
                                                       const Placed& placed, bool activate) {
  if (!s.face_model_dir) return std::unexpected(bad(id, kNoFolder));
  const fs::path folder = *s.face_model_dir;
  const faces::manifest::ModelManifest& m = placed.manifest;
  const json::Value& record = placed.record;
  const fs::path src(source);
  if (src.parent_path().lexically_normal() == (folder / ".downloads").lexically_normal()) {
    remove_quietly(src);
    s.face_downloads.staged_file_used(src);
  }
  // The model is installed from here on: settings that cannot be written
  // leave it installed and not chosen, and the answer says so (never an
  // error for a model that is there).
  std::optional<std::string> not_chosen;
  if (activate && m.role == faces::manifest::Role::embedder) {
    FaceSettings settings = read_settings(folder);
    settings.embedder = m.id;
    settings.enabled = true;
    if (auto w = write_settings(folder, settings); !w) not_chosen = w.error().message();
    s.faces.settings_read_at.reset();
  } else if (activate) {
    // A detector becomes the one faces are found with; the built-in one is
    // found without naming it.
    FaceSettings settings = read_settings(folder);
    const std::optional<std::string> wanted =
        m.id == kBuiltinDetector ? std::nullopt : std::optional<std::string>(m.id);
    if (settings.detector != wanted) {
      settings.detector = wanted;
      if (auto w = write_settings(folder, settings); !w) not_chosen = w.error().message();
    }
  }
  // The scan looks again at the photos it could not search before.
  s.faces.models_changed();
  const FaceSettings now = read_settings(folder);
  const bool selected = m.role == faces::manifest::Role::embedder ? now.embedder == m.id
                                                                  : chosen_detector(folder) == m.id;
  json::Object out{{"installed", row(s, m, true, selected, record)},
                   {"active", json::Value(json::Object{{"embedder", now.embedder ? json::Value(*now.embedder) : json::Value()},
                                                       {"enabled", now.enabled}})}};
  if (not_chosen && !selected) out.insert_or_assign("notChosen", *not_chosen);
  return json::Value(std::move(out));
}

std::expected<json::Value, EngineError> install_file(Session& s, std::string_view id, const std::string& source,
                                                     const Inspection& in, bool acknowledged, bool activate,
                                                     bool staged) {
  if (!s.face_model_dir) return std::unexpected(bad(id, kNoFolder));
  auto placed = place_model(*s.face_model_dir, id, source, in, acknowledged, staged, s.now());
  if (!placed) return std::unexpected(std::move(placed.error()));
  return finish_install(s, id, source, *placed, activate);
}

}  // namespace engine::cmd::face_models

namespace engine::cmd::reads {

namespace fm = face_models;

// model_path: the `path` of a face-model command, or the refusal.
std::expected<std::string, EngineError> model_path(const json::Value& p, std::string_view id) {
  const json::Value* path = p.find("path");
  if (path == nullptr || !path->if_string()) return std::unexpected(bad(id, "missing `path`"));
  return *path->if_string();
}

Planned plan_model_inspect(Session& s, const json::Value& p) {
  static constexpr std::string_view kId = "faces.models.inspect";
  auto path = model_path(p, kId);
  if (!path) return std::unexpected(std::move(path.error()));
  fm::refresh_catalog(s);
  // Its digest, its probe and its self-test are the long part.
  return Read{1, [path = std::move(*path), catalogue = fm::catalog_manifests(s)](Progress& progress) -> Take {
                progress.at(0, std::filesystem::path(path).filename().string());
                auto in = fm::inspect_file(path, kId, std::nullopt, catalogue);
                if (!in) return answered(std::unexpected(std::move(in.error())));
                auto shared = std::make_shared<const fm::Inspection>(std::move(*in));
                return [path, shared](Session& s) { return fm::inspected(s, path, *shared); };
              }};
}

Planned plan_model_install(Session& s, const json::Value& p) {
  static constexpr std::string_view kId = "faces.models.install";
  auto path = model_path(p, kId);
  if (!path) return std::unexpected(std::move(path.error()));
  const json::Value* ack = p.find("acknowledged");
  const bool acknowledged = ack && ack->if_bool() && *ack->if_bool();
  const json::Value* act = p.find("activate");
  const bool activate = act && act->if_bool() ? *act->if_bool() : true;
  // The digest of the file as it was offered: a file changed since is not
  // the model whose terms were shown.
  std::optional<std::string> offered;
  if (const json::Value* d = p.find("sha256"); d && !d->is_null()) {
    if (!d->if_string()) return std::unexpected(bad(kId, "`sha256` must be the offered file's digest or null"));
    offered = *d->if_string();
  }
  fm::refresh_catalog(s);
  // The file is inspected, copied into its folder and tested there on the
  // read's thread; the settings and the session follow it.
  return Read{1, [path = std::move(*path), catalogue = fm::catalog_manifests(s), offered, acknowledged, activate,
                  folder = s.face_model_dir, now = s.now()](Progress& progress) -> Take {
                progress.at(0, std::filesystem::path(path).filename().string());
                auto in = fm::inspect_file(path, kId, std::nullopt, catalogue);
                if (!in) return answered(std::unexpected(std::move(in.error())));
                if (offered && *offered != in->sha256)
                  return answered(std::unexpected(bad(kId, "the file has changed since it was offered: add it again")));
                if (!folder) return answered(std::unexpected(bad(kId, fm::kNoFolder)));
                auto placed = fm::place_model(*folder, kId, path, *in, acknowledged, false, now);
                if (!placed) return answered(std::unexpected(std::move(placed.error())));
                auto shared = std::make_shared<const fm::Placed>(std::move(*placed));
                return [path, shared, activate](Session& s) { return fm::finish_install(s, kId, path, *shared, activate); };
              }};
}

}  // namespace engine::cmd::reads
