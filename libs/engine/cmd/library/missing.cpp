// Missing photos and relinking a photo to its file's new place.

#include "engine/cmd/library/missing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/preview/convert.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/files/regular.hpp"
#include "engine/importing/sources.hpp"
#include "engine/session/session.hpp"
#include "preview/hash.hpp"

namespace engine::cmd::missing {

using catalog::Op;
using catalog::model::PhotoId;
namespace ops = catalog::ops;

// Finds photos whose files are gone and points them at new places, either one at a time or by
// searching a folder. Each path starts from the photos that are neither deleted nor Local and come
// from a file, except the single relink, which asks just for a file source. The work is split into
// a planning step that looks at the disk and a committing step that checks the catalog again,
// because either may have changed in between. Changes go through Session::commit as one undoable
// step, and cached pictures of a relinked photo are dropped only after that succeeds.
const std::string* tracked_path(const catalog::model::Photo& photo) {
  if (photo.deleted || photo.local) return nullptr;
  return catalog::model::file_path(photo.source);
}

// The existence test is passed in, so the selection can run without touching the disk. It is
// called just for photos with a tracked path, and the result keeps the catalog's order.
std::vector<std::pair<PhotoId, std::string>> missing_with(const catalog::Catalog& catalog,
                                                          const std::function<bool(const std::string&)>& exists) {
  std::vector<std::pair<PhotoId, std::string>> out;
  for (const auto& [id, photo] : catalog.photos()) {
    const auto* path = tracked_path(*photo);
    if (path != nullptr && !exists(*path)) out.emplace_back(id, *path);
  }
  return out;
}

std::vector<std::pair<PhotoId, std::string>> missing(const catalog::Catalog& catalog) {
  return missing_with(catalog, [](const std::string& path) {
    // stat follows links, so a link whose target is gone counts as missing. So does a path that
    // fails for another reason, such as a folder that may not be searched.
    struct stat st {};
    return ::stat(catalog::native_path(path).c_str(), &st) == 0;
  });
}

// Paths are not made unique: two photos of one file give two entries.
std::vector<std::string> candidates(const catalog::Catalog& catalog) {
  std::vector<std::string> out;
  for (const auto& [id, photo] : catalog.photos()) {
    if (const auto* path = tracked_path(*photo)) out.push_back(*path);
  }
  return out;
}

Op relink_op(PhotoId id, const std::string& path) {
  // The last component, unless the path ends in a root, "." or "..".
  std::string_view name = path;
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "/" || name == "." || name == "..") name = path;
  // `name` is a view into `path`, so the op gets its own copy.
  return Op(ops::Relink{id, std::string(name), catalog::model::FileSource{path}, std::nullopt});
}

// Works on the text alone: links are not resolved and the file need not exist. With the working
// directory /home/u, "x//./y" becomes "/home/u/x/y". A ".." is kept, since dropping it together
// with the part before it could name another file when that part is a link.
std::expected<std::string, std::string> absolute_lexical(std::string_view path) {
  if (path.empty()) return std::unexpected("cannot make an empty path absolute");
  std::string joined;
  if (!path.starts_with('/')) {
    std::string cwd(4096, '\0');
    // The buffer doubles while getcwd reports it as too small. Other errors, or a buffer already
    // above 1 MiB, end the attempt with the system's message.
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE || cwd.size() > (1u << 20)) return std::unexpected(std::string(std::strerror(errno)));
      cwd.resize(cwd.size() * 2);
    }
    // Going through c_str cuts the string at the terminator and leaves out the unused rest of the
    // buffer.
    joined = cwd.c_str();
    joined += '/';
  }
  joined += path;
  std::string out;
  std::size_t i = 0;
  // `i` may equal the size after a trailing slash; that gives an empty part, which is skipped. The
  // step to `next + 1` then goes past the end and stops the loop.
  while (i <= joined.size()) {
    const auto next = std::min(joined.find('/', i), joined.size());
    const std::string_view part(joined.data() + i, next - i);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = next + 1;
  }
  // Nothing but slashes and dots leaves `out` empty, which stands for the root.
  return out.empty() ? std::string("/") : out;
}

// Supplies the refusal text for kRelinkTarget and quotes the same limit that the kind enforces, so
// the two can't drift apart.
std::string relink_too_large(std::uint64_t size) {
  return "too large for a photo file: " + std::to_string(size) + " bytes (at most " +
         std::to_string(regular::kMaxLargePhotoBytes) + ")";
}
// kRelinkTarget: a photo's file, as large as the largest a photo may be.
constexpr regular::NamedKind kRelinkTarget{regular::kMaxLargePhotoBytes, relink_too_large};

}  // namespace engine::cmd::missing

namespace engine::cmd::reads {

using catalog::Op;
using catalog::model::PhotoId;
namespace ops = catalog::ops;

// photo.relink: on the reading half, the new place is judged (a pipe, a
// device or another user's link in a folder others can write is named
// with its reason, never taken for the photo's file), then probed, read
// whole inside the memory budget.
constexpr std::string_view kRelink = "photo.relink";

// Runs in three stages. The parameters and the photo are checked against the session here, the
// returned Read looks at the file without the session, and the function it yields commits with the
// session again. A refusal at an early stage leaves the catalog untouched.
Planned plan_relink(Session& s, const json::Value& params) {
  using namespace missing;
  std::optional<PhotoId> photo_id;
  // An `id` that is absent or not an unsigned number falls back to the active photo instead of
  // being refused.
  if (const auto* v = params.find("id"); v && v->if_u64()) photo_id = PhotoId{*v->if_u64()};
  if (!photo_id) photo_id = s.active();
  if (!photo_id) return std::unexpected(bad(kRelink, "no photo (give `id`)"));
  const auto* given = params.find("path");
  if (given == nullptr || !given->if_string()) return std::unexpected(bad(kRelink, "missing `path`"));
  // The text as given is kept for messages, while the absolute path is what gets opened and
  // recorded.
  const std::string text = *given->if_string();
  auto absolute = absolute_lexical(catalog::native_path(text));
  if (!absolute) return std::unexpected(bad(kRelink, absolute.error()));
  const auto* photo = s.catalog.photo(*photo_id);
  if (photo == nullptr || catalog::model::file_path(photo->source) == nullptr) {
    return std::unexpected(bad(kRelink, "only photos from files can be relinked"));
  }
  const std::string path = catalog::path_text(*absolute);
  const PhotoId which = *photo_id;
  // Captures copies only, so this stage depends on neither the session nor `params` still being
  // there or unchanged.
  return Read{1, [which, path, text, prober = s.prober](Progress& progress) -> Take {
                progress.at(0, std::filesystem::path(catalog::native_path(path)).filename().string());
                // Opened just to judge the file; the handle is released at the end of this if
                // statement, and probing goes by the path again.
                if (auto file = regular::open_named(path, kRelinkTarget); !file) {
                  // A folder, or a path that runs through a plain file, is answered like a file
                  // that doesn't exist. Other errors give their own reason.
                  if (file.error().error == ENOENT || file.error().error == EISDIR || file.error().error == ENOTDIR)
                    return answered(std::unexpected(bad(kRelink, text + ": no such file")));
                  return answered(std::unexpected(bad(kRelink, text + ": " + file.error().reason)));
                }
                std::optional<media::ProbeInfo> probe;
                if (prober) {
                  // A file the readers cannot read as a picture (a file of
                  // zeros, a document under a photo's name) is never taken
                  // for the photo's file: the photo would be linked to
                  // something that never shows.
                  std::atomic<std::uint64_t> done{0};
                  // probe_all wants a progress counter and a cancel flag. Both are local here and
                  // the flag is never set, so this probe is not cancelled through it.
                  std::atomic<bool> cancel{false};
                  const auto probes = import::probe_all(prober, {path}, done, cancel);
                  // Tests for an empty list first, since front() on it would be undefined.
                  if (probes.empty() || !probes.front()) {
                    const std::string why = probes.empty() ? std::string("unrecognized file format") : probes.front().error();
                    return answered(std::unexpected(
                        bad(kRelink, text + " is not a picture Kessimbra Veloro can read (" + why + ")")));
                  }
                  probe = *probes.front();
                }
                // This `s` is the session handed in at commit time, not the one from planning.
                return [which, path, probe = std::move(probe)](Session& s) -> std::expected<json::Value, EngineError> {
                  // The photo is looked up again because it may have been removed or changed while
                  // the file was read; a pointer kept from planning could dangle.
                  const auto* photo = s.catalog.photo(which);
                  if (photo == nullptr || catalog::model::file_path(photo->source) == nullptr)
                    return std::unexpected(bad(kRelink, "only photos from files can be relinked"));
                  std::vector<Op> list{missing::relink_op(which, path)};
                  // Without a prober there is no probe result, and the relink is committed alone.
                  // With one, the photo's content data is updated too when content_op finds
                  // something to change.
                  if (probe)
                    if (auto content = convert::content_op(which, *photo, *probe)) list.push_back(std::move(*content));
                  // Two ops are wrapped in a batch so that one undo takes back the new path and
                  // the content data together.
                  const Op op = list.size() == 1 ? std::move(list.front()) : Op(ops::Batch{std::move(list)});
                  if (auto r = s.commit("Relink Photo", op); !r) return std::unexpected(std::move(r.error()));
                  // Pictures held for this photo came from the old file. They are dropped after
                  // the commit, so a failed commit keeps them.
                  s.media.forget(which);
                  json::Object o;
                  o.insert_or_assign("id", which.value);
                  o.insert_or_assign("path", path);
                  return json::Value(std::move(o));
                };
              }};
}

}  // namespace engine::cmd::reads

namespace engine::cmd::missing {

// ---- finding missing photos in a folder

namespace {

// Asks just whether stat succeeds, which needs no read permission on the file itself.
bool readable(const std::string& native) {
  struct stat st {};
  return ::stat(native.c_str(), &st) == 0;
}

// An empty optional means the size couldn't be read, which is kept apart from a file of 0 bytes.
std::optional<std::uint64_t> file_size(const std::string& native) {
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// content_hash: the display form of the whole file's hash, read in pieces
// (a file found in the folder the user named, opened as a photo is).
std::optional<std::string> content_hash(const std::string& native) {
  // The opener takes the catalog's path text, so the native path is converted back first.
  auto file = regular::open_file(catalog::path_text(native));
  if (!file) return std::nullopt;
  preview::hash::Hasher128 h;
  constexpr std::uint64_t kPiece = 1 << 20;
  // Reading in pieces of 1 MiB keeps memory use small for large photos: a file of 2.5 MiB is read
  // at offsets 0, 1 MiB and 2 MiB. A failed read gives no hash at all rather than one of part of
  // the file.
  for (std::uint64_t at = 0; at < file->size(); at += kPiece) {
    auto piece = file->read_at(at, kPiece);
    if (!piece) return std::nullopt;
    if (piece->empty()) break;
    h.update(std::string_view(reinterpret_cast<const char*>(piece->data()), piece->size()));
  }
  return h.finish().to_string();
}

// name_key: the file name of a path, lower-cased for matching.
std::string name_key(std::string_view path) {
  // "/a/IMG_1.JPG" and "/b/img_1.jpg" both give "img_1.jpg", so a copy whose letters changed case
  // still matches. The extension stays part of the key.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return catalog::text::lower(name);
}

// Null covers both an absent key and a value that isn't a string. The pointer refers into `o` and
// is valid only as long as that value lives.
const std::string* text_at(const json::Value& o, std::string_view key) {
  const auto* v = o.find(key);
  return v ? v->if_string() : nullptr;
}

std::optional<PhotoId> id_at(const json::Value& o) {
  const auto* v = o.find("id");
  if (v == nullptr || !v->if_u64()) return std::nullopt;
  return PhotoId{*v->if_u64()};
}

}  // namespace

// Writes the form that from_json reads back, so a client can return a plan, perhaps with choices
// added to "found", to be committed. Key names and the two values of "by" must therefore stay the
// same in both.
json::Value FindPlan::to_json() const {
  json::Array amb;
  for (const auto& a : ambiguous) {
    json::Array c;
    for (const auto& p : a.candidates) c.emplace_back(p);
    json::Object o;
    o.insert_or_assign("candidates", json::Value(std::move(c)));
    o.insert_or_assign("from", a.from);
    o.insert_or_assign("id", a.id.value);
    amb.emplace_back(std::move(o));
  }
  json::Array fnd;
  for (const auto& f : found) {
    json::Object o;
    o.insert_or_assign("by", f.by_content ? "content" : "name");
    o.insert_or_assign("from", f.from);
    o.insert_or_assign("id", f.id.value);
    o.insert_or_assign("to", f.to);
    fnd.emplace_back(std::move(o));
  }
  json::Object o;
  o.insert_or_assign("ambiguous", json::Value(std::move(amb)));
  o.insert_or_assign("found", json::Value(std::move(fnd)));
  o.insert_or_assign("missing", missing);
  return json::Value(std::move(o));
}

// Lenient by design of its checks: an entry lacking an id or a path is skipped and the others are
// still used, and absent lists leave the plan's lists empty. Nothing here is compared with the
// catalog or the disk; commit_find does that.
FindPlan FindPlan::from_json(const json::Value& value) {
  FindPlan plan;
  if (const auto* f = value.find("found"); f && f->if_array()) {
    for (const auto& e : *f->if_array()) {
      const auto id = id_at(e);
      const auto* from = text_at(e, "from");
      const auto* to = text_at(e, "to");
      if (!id || from == nullptr || to == nullptr) continue;
      const auto* by = text_at(e, "by");
      // An absent or unknown "by" is read as a match by name.
      plan.found.push_back(FoundFile{*from, *to, *id, by != nullptr && *by == "content"});
    }
  }
  if (const auto* a = value.find("ambiguous"); a && a->if_array()) {
    for (const auto& e : *a->if_array()) {
      const auto id = id_at(e);
      const auto* from = text_at(e, "from");
      const auto* list = e.find("candidates");
      if (!id || from == nullptr || list == nullptr || !list->if_array()) continue;
      AmbiguousFile entry{*from, {}, *id};
      for (const auto& c : *list->if_array()) {
        if (c.if_string()) entry.candidates.push_back(*c.if_string());
      }
      plan.ambiguous.push_back(std::move(entry));
    }
  }
  if (const auto* m = value.find("missing"); m && m->if_u64()) plan.missing = *m->if_u64();
  return plan;
}

// Copies what the search needs out of the catalog, so plan_find_missing works without it.
std::vector<FindCandidate> find_candidates(const catalog::Catalog& catalog) {
  std::vector<FindCandidate> out;
  for (const auto& [id, photo] : catalog.photos()) {
    const auto* path = tracked_path(*photo);
    if (path == nullptr) continue;
    FindCandidate c{*path, std::nullopt, id, photo->file_size};
    if (photo->content_hash) {
      const std::string_view h = *photo->content_hash;
      // Only the part before the first colon is compared: "ab12:77" gives "ab12". Without a colon
      // find returns npos and substr takes the whole text. An empty part leaves the candidate
      // without a hash, so it can be matched by name alone.
      const auto head = h.substr(0, h.find(':'));
      if (!head.empty()) c.hash = std::string(head);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Changes neither the catalog nor the files. `candidates` must hold the photos whose files are
// present as well as the lost ones, since both are needed to tell which files already belong to a
// photo. `work` may be null and just receives counts.
std::expected<FindPlan, std::string> plan_find_missing(const std::vector<FindCandidate>& candidates,
                                                       const std::string& folder, FindWork* work) {
  struct stat st {};
  if (folder.empty() || ::stat(catalog::native_path(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(folder + ": not a folder");
  }
  // Points into `candidates`, which is const and outlives the list.
  std::vector<const FindCandidate*> lost;
  for (const auto& c : candidates) {
    if (!readable(catalog::native_path(c.path))) lost.push_back(&c);
  }
  FindPlan plan;
  // With nothing lost, the folder is not walked at all.
  if (lost.empty()) return plan;

  // Files already recorded for a photo are left out, so a search can't link two photos to one
  // file. The views borrow the candidates' strings.
  std::unordered_set<std::string_view> known;
  for (const auto& c : candidates) known.insert(c.path);
  std::vector<std::string> files;
  // The walk is bounded in depth and in number of entries; files beyond those limits are not
  // considered.
  for (auto& f : import::expand_within({catalog::native_path(folder)}, std::nullopt, import::kMaxDepth,
                                       import::kMaxEntries)
                     .files) {
    auto text = catalog::path_text(f);
    if (!known.contains(text)) files.push_back(std::move(text));
  }
  if (work != nullptr) work->files = files.size();
  // From here on a file is known by its index in `files`, which must not be reordered or changed.
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < files.size(); ++i) by_name[name_key(files[i])].push_back(i);

  // Files already given to a lost photo in this run; each can be handed out once.
  std::unordered_set<std::size_t> claimed;
  // The inner optional remembers failures too, so an unreadable file is tried once instead of for
  // each lost photo.
  std::unordered_map<std::size_t, std::optional<std::string>> hashes;
  std::unordered_map<std::size_t, std::optional<std::uint64_t>> sizes;
  std::optional<std::map<std::uint64_t, std::vector<std::size_t>>> by_size;
  auto size_of = [&](std::size_t i) -> std::optional<std::uint64_t> {
    auto it = sizes.find(i);
    if (it == sizes.end()) it = sizes.emplace(i, file_size(catalog::native_path(files[i]))).first;
    return it->second;
  };
  // Hashing reads the whole file, so it is done on demand and kept. The returned reference stays
  // valid when later hashes are added, because unordered_map doesn't move its elements on a
  // rehash.
  auto hash_of = [&](std::size_t i) -> const std::optional<std::string>& {
    auto it = hashes.find(i);
    if (it == hashes.end()) {
      it = hashes.emplace(i, content_hash(catalog::native_path(files[i]))).first;
      if (work != nullptr) ++work->hashed;
    }
    return it->second;
  };

  // Photos are served in candidate order, so an earlier one gets first claim on a file that would
  // suit two.
  for (const FindCandidate* c : lost) {
    std::vector<std::size_t> same;
    if (auto it = by_name.find(name_key(c->path)); it != by_name.end()) {
      for (const auto i : it->second) {
        if (claimed.contains(i)) continue;
        // A recorded size of 0 is treated as unknown and skips this test. Otherwise the sizes must
        // be equal, and a file whose size can't be read is passed over.
        if (c->size != 0 && size_of(i) != c->size) continue;
        same.push_back(i);
      }
    }
    std::optional<std::size_t> hit;
    bool by_content = false;
    if (c->hash) {
      // `c->hash` is set here, so a file without a hash never compares equal.
      for (const auto i : same) {
        if (hash_of(i) == c->hash) {
          hit = i;
          break;
        }
      }
      // No file of that name has the right content, so renamed files are tried. Just those of the
      // recorded size are hashed, which avoids reading the whole folder; without a size this
      // search is skipped.
      if (!hit && c->size != 0) {
        // The size index is built at the first need and shared by later photos. It costs one stat
        // for each file not yet measured.
        if (!by_size) {
          by_size.emplace();
          for (std::size_t i = 0; i < files.size(); ++i) {
            if (const auto n = size_of(i)) (*by_size)[*n].push_back(i);
          }
        }
        if (auto it = by_size->find(c->size); it != by_size->end()) {
          for (const auto i : it->second) {
            if (!claimed.contains(i) && hash_of(i) == c->hash) {
              hit = i;
              by_content = true;
              break;
            }
          }
        }
      }
    }
    // A single file with the right name, and the right size where one is recorded, is taken even
    // when no hash confirmed it.
    if (!hit && same.size() == 1) hit = same.front();
    if (hit) {
      claimed.insert(*hit);
      plan.found.push_back(FoundFile{c->path, files[*hit], c->id, by_content});
    } else if (same.size() >= 2) {
      AmbiguousFile a{c->path, {}, c->id};
      for (const auto i : same) a.candidates.push_back(files[i]);
      plan.ambiguous.push_back(std::move(a));
    }
  }
  // Ambiguous photos still count as missing: 5 lost with 2 found and 1 ambiguous gives 3.
  plan.missing = lost.size() - plan.found.size();
  return plan;
}

// Takes plans made just now as well as plans sent by a client, so each entry is checked against
// the present catalog and disk. The answer holds what was really done, which can be less than the
// plan asked for.
std::expected<json::Value, EngineError> commit_find(Session& s, const FindPlan& plan) {
  const auto in_use_list = candidates(s.catalog);
  std::unordered_set<std::string> in_use(in_use_list.begin(), in_use_list.end());
  // True while the photo is still tracked at the path the plan was made for. It guards against a
  // photo that was deleted or relinked in the meantime.
  auto still = [&](PhotoId id, const std::string& from) {
    const auto* photo = s.catalog.photo(id);
    if (photo == nullptr) return false;
    const auto* path = tracked_path(*photo);
    return path != nullptr && *path == from;
  };
  FindPlan done;
  done.missing = plan.missing;
  std::vector<Op> list;
  for (const auto& f : plan.found) {
    // A photo that changed since is left out without being counted as missing, as the plan has
    // nothing more to say about it.
    if (!still(f.id, f.from)) continue;
    // The file must still be there, and still be one the library can take.
    struct stat st {};
    const auto native = catalog::native_path(f.to);
    const bool usable = ::stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) && import::is_supported_path(native);
    // The photo stays missing if another photo has the file or the file can't be used. When two
    // entries name one target, the first gets it and the second is counted as missing.
    if (in_use.contains(f.to) || !usable) {
      ++done.missing;
      continue;
    }
    // Must happen inside the loop for the next entries to see this target as taken.
    in_use.insert(f.to);
    list.push_back(relink_op(f.id, f.to));
    done.found.push_back(f);
  }
  std::uint64_t dropped = 0;
  for (const auto& a : plan.ambiguous) {
    if (still(a.id, a.from)) {
      done.ambiguous.push_back(a);
    } else {
      ++dropped;
    }
  }
  // Stale ambiguous entries were part of the missing count and are taken off. The count may come
  // from a client, so it stops at 0: missing 1 with 2 dropped gives 0, not a wrapped unsigned
  // number.
  done.missing = done.missing > dropped ? done.missing - dropped : 0;
  // With nothing to relink there is no commit and so no empty undo step; the answer still reports
  // what is missing or ambiguous.
  if (!list.empty()) {
    if (auto r = s.commit("Find Missing Photos", Op(ops::Batch{std::move(list)})); !r) {
      return std::unexpected(std::move(r.error()));
    }
    for (const auto& f : done.found) s.media.forget(f.id);
  }
  return done.to_json();
}

// Serves two calls: with a `found` array it commits that plan, and with `folder` it searches and
// commits the matches at once. Ambiguous matches from the second can be settled by sending the
// first.
std::expected<json::Value, EngineError> find_missing(Session& s, const json::Value& params) {
  constexpr std::string_view id = "library.findMissing";
  // Checked first, so `folder` is ignored when both are given. An empty array also takes this way
  // and relinks nothing.
  if (const auto* f = params.find("found"); f && f->if_array()) return commit_find(s, FindPlan::from_json(params));
  const auto* folder = params.find("folder");
  if (folder == nullptr || !folder->if_string()) return std::unexpected(bad(id, "missing `folder`"));
  // The files found are recorded under absolute paths.
  const std::string& given = *folder->if_string();
  const auto absolute = absolute_lexical(catalog::native_path(given));
  // Both failures answer with the folder as the user wrote it, not its absolute form.
  if (!absolute) return std::unexpected(bad(id, given + ": not a folder"));
  auto plan = plan_find_missing(find_candidates(s.catalog), catalog::path_text(*absolute));
  if (!plan) return std::unexpected(bad(id, given + ": not a folder"));
  return commit_find(s, *plan);
}

}  // namespace engine::cmd::missing

namespace engine::cmd::internal {
namespace {

// Runs one stat for each tracked photo at the time of the call; nothing is cached.
std::expected<json::Value, EngineError> list_missing(Session& s, const json::Value&) {
  json::Array out;
  for (const auto& [id, path] : missing::missing(s.catalog)) {
    json::Object o;
    o.insert_or_assign("id", id.value);
    o.insert_or_assign("path", path);
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

}  // namespace

void add_missing_handlers(HandlerMap& map) {
  map.emplace("library.missing", list_missing);
  // plan_relink returns a plan rather than an answer, so it goes through the reads wrapper; the
  // other two are complete handlers.
  map.emplace("photo.relink", reads::handler(reads::plan_relink));
  map.emplace("library.findMissing", missing::find_missing);
}

}  // namespace engine::cmd::internal
