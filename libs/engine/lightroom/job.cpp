#include "engine/lightroom/job.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "base/utf8.hpp"
#include "catalog/path_text.hpp"
#include "json/json.hpp"
#include "catalog/safe_file.hpp"
#include "engine/importing/sources.hpp"
#include "engine/lightroom/apply.hpp"
#include "engine/lightroom/archive.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/session.hpp"
#include "engine/store/library.hpp"
#include "engine/store/store.hpp"

namespace engine::lightroom_job {

namespace fs = std::filesystem;

// disk_folder: the folder of the open library when it keeps its files on disk.
std::optional<fs::path> disk_folder(const Session& session) {
  if (!session.library || dynamic_cast<const library::MemoryLibrary*>(session.library.get())) return std::nullopt;
  return session.library->folder();
}

std::optional<std::string> catalog_refusal(std::string_view path) {
  if (auto why = import::relative_refusal(path)) return import::refusal_text({std::string(path), std::move(*why)});
  return std::nullopt;
}

namespace {

bool same_path(const fs::path& a, const fs::path& b) {
  return a == b || a.lexically_normal() == b.lexically_normal();
}

// shown: how a warning names an image: "image 12 (/photos/a.jpg)".
std::string shown(const lightroom_catalog::CatalogPhoto& p) {
  return "image " + std::to_string(p.source_id) + " (" + catalog::shown_text(p.path) + ")";
}

// code_points: a text's characters as "U+0065 U+0301".
std::string code_points(const std::u32string& text) {
  std::string out;
  char buf[16];
  for (const char32_t c : text) {
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    out += (out.empty() ? "" : " ") + std::string(buf);
  }
  return out;
}

std::u32string utf32(std::string_view text) {
  const std::string valid = base::utf8_replacing_invalid(text);
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())));
  std::u32string out;
  for (std::int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(u.char32At(i)));
  return out;
}

// forms_apart: two spellings of one name that print the same (one
// Unicode form and another), told apart by the code points where they
// differ: " (U+0065 U+0301 where the other has U+00E9)"; empty when they
// are the same text.
std::string forms_apart(std::string_view first, std::string_view other) {
  const std::u32string a = utf32(first);
  const std::u32string b = utf32(other);
  if (a == b) return "";
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  return " (" + code_points(a.substr(head, a.size() - head - tail)) + " where the other has " +
         code_points(b.substr(head, b.size() - head - tail)) + ")";
}

// spell_files: each file the catalog's images (not virtual copies) name,
// under one spelling: images that name one file in different ways (a root
// through a link, "..", "." or a repeated slash, another case on a volume
// that folds it) take the first spelling that reads as its folder names it
// (else the file's resolved path), and each image after the first is named
// in a warning; an image that names its file only in another Unicode form
// takes the name the folder lists, with a warning. `paths` gets the files
// the file import takes (what is there and is no folder: only files the
// catalog names), `missing` the spellings (with slashes) of those that are
// not regular files. The images' own paths stay as read.
void spell_files(lightroom_catalog::CatalogImport& model, std::vector<std::string>& paths, std::set<std::string>& missing) {
  struct File {
    std::size_t first;
    import::FileKeys::Key key;
    std::optional<std::size_t> normal;
    std::vector<std::size_t> more;
  };
  import::FileKeys keys;
  std::unordered_map<std::string, std::size_t> at;
  std::vector<File> files;
  for (std::size_t i = 0; i < model.photos.size(); ++i) {
    const auto& p = model.photos[i];
    if (lightroom_catalog::number_for_job(p.image, "masterImage") != 0) continue;
    // A path whose texts name no file is the photo's own: missing.
    if (p.no_file) {
      missing.insert(lightroom_catalog::slashes(p.path));
      continue;
    }
    auto key = keys.key(p.path);
    auto [it, fresh] = at.try_emplace(key.text, files.size());
    if (fresh) files.push_back(File{i, std::move(key), std::nullopt, {}});
    else files[it->second].more.push_back(i);
    File& f = files[it->second];
    if (!f.normal && import::FileKeys::normal(p.path)) f.normal = i;
  }
  for (File& f : files) {
    // A file found only under its name in another Unicode form is named as
    // its folder lists it, and each image so naming it is told.
    const std::string spelling = f.normal && !f.key.respelled ? model.photos[*f.normal].path : f.key.text;
    if (f.key.respelled) {
      model.warnings.push_back(shown(model.photos[f.first]) + ": its file is named " + catalog::shown_text(spelling) +
                               " (the same name in another Unicode form)" +
                               forms_apart(model.photos[f.first].path, spelling));
    }
    auto spell = [&](std::size_t i) {
      auto& p = model.photos[i];
      if (p.path != spelling) p.file = spelling;
    };
    spell(f.first);
    for (std::size_t i : f.more) {
      spell(i);
      // Two spellings that print the same (one Unicode form and another)
      // are told apart by their code points.
      const std::string& mine = model.photos[i].path;
      const std::string& theirs = model.photos[f.first].path;
      const bool alike = catalog::shown_text(mine) == catalog::shown_text(theirs) ||
                         import::nfc(mine) == import::nfc(theirs);
      model.warnings.push_back(shown(model.photos[i]) + ": the same file as " + shown(model.photos[f.first]) +
                               (alike ? forms_apart(mine, theirs) : "") + "; both are mapped onto one photo");
    }
    if (f.key.exists && !f.key.folder) paths.push_back(spelling);
    if (!f.key.regular) missing.insert(lightroom_catalog::slashes(spelling));
  }
}

}  // namespace

bool LightroomLibraryToken::matches(const Session& session) const {
  if (identity.get() != static_cast<const void*>(session.library_token.get())) return false;
  const auto open = disk_folder(session);
  if (!folder) return !open;
  if (!open) return false;
  return same_path(*folder, *open);
}

std::tuple<Stage, std::uint64_t, std::uint64_t> LightroomProgress::step() const {
  if (!importing->load()) return {Stage::Catalog, catalog_done->load(), catalog_total->load()};
  const std::uint64_t rd = files->probed.load(), rt = files->to_probe.load(), ad = files->done.load();
  if (rd >= rt && (rt != 0 || ad != 0)) return {Stage::AddPhotos, ad, add_total->load()};
  return {Stage::ReadPhotos, rd, rt};
}

float LightroomProgress::fraction() const {
  const auto [stage, done, total] = step();
  const float x = total == 0 ? 0.0f : std::min(1.0f, static_cast<float>(done) / static_cast<float>(total));
  switch (stage) {
    case Stage::Catalog: return 0.05f * x;
    case Stage::ReadPhotos: return 0.05f + 0.85f * x;
    case Stage::AddPhotos: return 0.90000004f + 0.09999996f * x;
  }
  return 0.0f;
}

std::expected<void, EngineError> LightroomArchiveFinalization::finish() const {
  if (!index_path || !index_bytes) return {};
  if (index_bytes->size() > lightroom_catalog::kMaxIndexBytes)
    return std::unexpected(lightroom_catalog::error("Lightroom import index exceeds 16 MiB"));
  if (auto w = catalog::safe_file::write_atomic(*index_path, *index_bytes); !w)
    return std::unexpected(lightroom_catalog::error(w.error().message()));
  return {};
}

EngineError cancelled() { return lightroom_catalog::cancelled_error(); }

std::expected<LightroomJob, EngineError> LightroomJob::create(Session& session, fs::path path, bool update_existing) {
  if (auto why = catalog_refusal(path.native()))
    return std::unexpected(EngineError::invalid_params("library.importLightroom", std::move(*why)));
  auto job = import::ImportJob::create(session, import::ImportOptions{});
  if (!job) return std::unexpected(std::move(job.error()));
  LightroomJob out(std::move(path), std::move(*job));
  if (auto folder = disk_folder(session)) {
    out.interop_ = *folder / "Interop";
    out.token_.folder = *folder;
  }
  out.token_.identity = session.library_token;
  out.progress_.files = out.job_.progress;
  out.update_existing_ = update_existing;
  return out;
}

std::expected<PreparedLightroom, EngineError> LightroomJob::prepare(const std::atomic<bool>& cancel) {
  if (cancel) return std::unexpected(cancelled());
  auto model = lightroom_catalog::read_validated(path_.string(), cancel, *progress_.catalog_total, *progress_.catalog_done);
  if (!model) return std::unexpected(cancel ? cancelled() : lightroom_catalog::error(model.error()));
  if (cancel) return std::unexpected(cancelled());

  PreparedLightroom out;
  std::vector<std::string> paths;
  spell_files(*model, paths, out.missing);
  progress_.catalog_done->fetch_add(1);
  progress_.importing->store(true);

  auto found = import::expand_within(paths, job_.library_root, import::kMaxDepth, import::kMaxEntries);
  progress_.add_total->fetch_add(found.files.size());
  out.plan = job_.prepare_files(found.files, cancel);
  out.plan.add_skipped(found.skipped);
  if (cancel) {
    out.plan.rollback();
    return std::unexpected(cancelled());
  }
  auto archive = stage_archive(interop_, *model);
  if (!archive) return std::unexpected(archive.error());
  std::optional<fs::path> index_path;
  if (interop_) index_path = *interop_ / "lightroom-index.json";
  auto index = lightroom_catalog::load_index(index_path);
  if (!index) return std::unexpected(lightroom_catalog::error(index.error()));

  out.import = std::move(*model);
  out.commit_text = job_.import_time;
  out.options = job_.options;
  out.archive = std::move(*archive);
  out.token = token_;
  out.index = std::move(*index);
  out.update_existing = update_existing_;
  out.cancelled = cancel.load();
  // What the read let go of (its pages, the tables' rows it did not keep)
  // goes back to the system before the photos are filed.
  memory::release_heap();
  return out;
}

std::expected<std::optional<fs::path>, EngineError> stage_archive(const std::optional<fs::path>& interop,
                                                                  lightroom_catalog::CatalogImport& model) {
  if (!interop) return std::nullopt;
  auto stored = lightroom_archive::store(*interop, model);
  if (stored) return *stored;
  if (stored.error().find("Lightroom archive exceeds 32 MiB") != std::string::npos) {
    // What the archive would have kept beside the library.
    model.warnings.push_back(
        "Lightroom source archive exceeded 32 MiB; archive skipped: the develop history, snapshots and smart "
        "collection rules the import does not bring in stay only in the catalog");
    return std::nullopt;
  }
  return std::unexpected(lightroom_catalog::error(stored.error()));
}

std::optional<EngineError> refusal(const Session& session, PreparedLightroom& prepared) {
  if (prepared.cancelled) {
    prepared.rollback();
    return cancelled();
  }
  if (!prepared.token.matches(session)) {
    prepared.rollback();
    return lightroom_catalog::error("Lightroom import belongs to a different open library");
  }
  return std::nullopt;
}

std::expected<std::pair<LightroomArchiveFinalization, json::Value>, EngineError> commit_prepared(
    Session& session, PreparedLightroom prepared) {
  if (auto refused = refusal(session, prepared)) return std::unexpected(std::move(*refused));
  if (session.depth > 0) session.skip_sidecars_once = true;
  return file_prepared(session, std::move(prepared));
}

namespace {

// record_unfinished: the import's record written to the library folder;
// why not when it cannot be.
std::optional<std::string> record_unfinished(Session& session, const std::string& catalog, std::size_t images) {
  auto* lib = library::folder_library(session);
  if (!lib || !lib->settings_store) return std::nullopt;
  const std::string text = json::to_text(json::Value(json::Object{
      {"catalog", json::Value(catalog)},
      {"images", json::Value(static_cast<std::uint64_t>(images))},
      {"photos", json::Value(static_cast<std::uint64_t>(session.catalog.photos().size()))}}));
  if (auto w = lib->settings_store->write_atomic(kUnfinishedFile, text); !w) return w.error().message();
  return std::nullopt;
}

// forget_unfinished: the record gone.
void forget_unfinished(Session& session) {
  auto* lib = library::folder_library(session);
  if (!lib || !lib->settings_store) return;
  std::error_code ec;
  if (fs::remove(lib->folder() / kUnfinishedFile, ec)) catalog::safe_file::sync_dir(lib->folder());
}

}  // namespace

void name_unfinished_import(Session& session) {
  auto* lib = library::folder_library(session);
  if (!lib || !lib->settings_store) return;
  auto text = lib->settings_store->read(kUnfinishedFile);
  if (!text || !*text) return;
  const auto record = json::parse(**text);
  const json::Value* catalog = record && record->is_object() ? record->find("catalog") : nullptr;
  const json::Value* images = record && record->is_object() ? record->find("images") : nullptr;
  const json::Value* photos = record && record->is_object() ? record->find("photos") : nullptr;
  if (catalog && catalog->is_string() && images && images->if_u64() && photos && photos->if_u64()) {
    const std::uint64_t now = session.catalog.photos().size();
    const std::uint64_t filed = std::min(*images->if_u64(), now > *photos->if_u64() ? now - *photos->if_u64() : 0);
    // (Every photo written after all, later in that run: nothing to say.)
    if (filed < *images->if_u64()) lib->add_warning(library::Wording{std::string(kUnfinishedImport),
                                      {catalog->as_string(), std::to_string(filed), std::to_string(*images->if_u64())}});
  }
  forget_unfinished(session);
}

std::expected<bool, EngineError> Filing::file(Session& session, std::size_t images) {
  auto filed = filer_.file(session, images);
  // Taken back by its user: nothing of it is left unfinished.
  if (!filed && filed.error() == lightroom_catalog::cancelled_error()) forget_unfinished(session);
  return filed;
}

std::expected<void, EngineError> Filing::finish(Session& session) {
  auto finished = filer_.finish(session);
  if (!finished && finished.error() == lightroom_catalog::cancelled_error()) forget_unfinished(session);
  return finished;
}

void all_written(Session& session) {
  const auto* lib = library::folder_library(session);
  if (!lib || lib->write_error || !session.queued_ops.empty() || !lib->in_flight.empty()) return;
  forget_unfinished(session);
}

std::optional<EngineError> Filing::unwritable(const Session& session) const {
  const auto* lib = library::folder_library(session);
  if (!lib || !lib->write_error) return std::nullopt;
  return EngineError::message_text(
      library::Wording{std::string(kStoppedUnwritable),
                       {std::to_string(filer_.filed()), std::to_string(filer_.images()), *lib->write_error}}
          .text());
}

std::expected<Filing, EngineError> Filing::start(Session& session, PreparedLightroom prepared) {
  // The import's record comes first: a library that cannot write it files
  // nothing.
  if (auto why = record_unfinished(session, prepared.import.source, prepared.import.photos.size())) {
    prepared.rollback();
    return std::unexpected(EngineError::message_text(
        library::Wording{std::string(kStoppedUnwritable), {"0", std::to_string(prepared.import.photos.size()), *why}}
            .text()));
  }
  prepared.plan.revalidate_add(session);
  auto staged = import::stage_prepared(session, prepared.options, prepared.commit_text, std::move(prepared.plan));
  auto filer = lightroom_catalog::Filer::start(session, std::move(prepared.import), std::move(staged), prepared.archive,
                                               std::move(prepared.index), std::move(prepared.missing),
                                               prepared.update_existing);
  if (!filer) return std::unexpected(std::move(filer.error()));
  return Filing(std::move(*filer), prepared.token.folder);
}

std::expected<std::pair<LightroomArchiveFinalization, json::Value>, EngineError> Filing::summed() && {
  lightroom_catalog::AppliedImport applied = std::move(filer_).applied();
  LightroomArchiveFinalization fin;
  if (folder_) {
    auto bytes = lightroom_catalog::index_bytes(applied.index);
    if (!bytes) return std::unexpected(lightroom_catalog::error(bytes.error()));
    fin.index_path = *folder_ / "Interop/lightroom-index.json";
    fin.index_bytes = std::move(*bytes);
  }
  std::pair out{std::move(fin), std::move(applied.summary)};
  lightroom_catalog::release_later(std::move(applied.index));
  return out;
}

std::expected<std::pair<LightroomArchiveFinalization, json::Value>, EngineError> file_prepared(
    Session& session, PreparedLightroom prepared) {
  auto filing = Filing::start(session, std::move(prepared));
  if (!filing) return std::unexpected(std::move(filing.error()));
  // Each batch's record is written on the journal's thread while the next
  // batch is mapped; the next is written once that one is.
  auto* folder = dynamic_cast<library::FolderLibrary*>(session.library.get());
  const bool behind = session.write_behind, held = session.compaction_held;
  session.write_behind = folder != nullptr;
  session.compaction_held = true;
  std::expected<void, EngineError> filed;
  for (;;) {
    // A library that cannot write what is filed stops the import.
    if (auto stop = filing->unwritable(session)) {
      filed = std::unexpected(std::move(*stop));
      break;
    }
    auto done = filing->file(session, lightroom_catalog::kBatchImages);
    if (!done) {
      filed = std::unexpected(std::move(done.error()));
      break;
    }
    if (*done) break;
    if (folder) (void)folder->settle(session);
    (void)session.persist();
  }
  if (filed) filed = filing->finish(session);
  if (folder) (void)folder->settle(session);
  session.write_behind = behind;
  session.compaction_held = held;
  if (!filed) return std::unexpected(std::move(filed.error()));
  return std::move(*filing).summed();
}

}  // namespace engine::lightroom_job

namespace engine::lightroom_catalog {

std::expected<json::Value, EngineError> import(Session& session, const std::string& path, bool update_existing) {
  auto job = lightroom_job::LightroomJob::create(session, path, update_existing);
  if (!job) return std::unexpected(std::move(job.error()));
  std::atomic<bool> cancel{false};
  auto prepared = job->prepare(cancel);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto done = lightroom_job::commit_prepared(session, std::move(*prepared));
  if (!done) return std::unexpected(std::move(done.error()));
  if (lightroom_job::disk_folder(session)) {
    if (auto p = session.persist(); !p) return std::unexpected(std::move(p.error()));
    lightroom_job::all_written(session);
  }
  if (auto f = done->first.finish(); !f) return std::unexpected(std::move(f.error()));
  return std::move(done->second);
}

}  // namespace engine::lightroom_catalog
