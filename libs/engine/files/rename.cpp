#include "engine/files/rename.hpp"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "engine/files/rename_template.hpp"

namespace engine::rename {
namespace fs = std::filesystem;
using catalog::model::Photo;

namespace {

std::string path_shown(const fs::path& p) { return catalog::path_text(p.native()); }
fs::path native(const std::string& text) { return fs::path(catalog::native_path(text)); }
std::string lower(const fs::path& p) { return catalog::text::lower(path_shown(p)); }

// with_extension: the path with its last extension replaced (or added).
fs::path with_extension(const fs::path& p, std::string_view ext) {
  fs::path out = p;
  out.replace_extension(std::string(ext));
  return out;
}

fs::path plus(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

bool present(MoveFs& fs, const SidecarCandidate& c) { return fs.is_file(c.path) && (!c.upper || fs.listed(c.path)); }

// identical: two different files with the same content version.
bool identical(MoveFs& fs, const fs::path& a, const fs::path& b) {
  auto va = fs.packet_version(a);
  if (!va) return false;
  auto vb = fs.packet_version(b);
  return vb && *va == *vb;
}

// How one sidecar followed the photo: moved, copied (shared with another
// photo of the stem), or dropped (its destination already held the same
// bytes).
enum class Step : std::uint8_t { Move, Copy, Drop };

struct Done {
  fs::path from;
  fs::path to;
  Step step = Step::Move;
};

// Planned: what the move of one present candidate is, or nothing when it is
// left alone (a shared sidecar whose new name is its own).
struct Planned {
  fs::path dest;
  Step step = Step::Move;
};

// plan_sidecar: how the present candidate follows the photo to `to`; an
// error text when its destination is taken by another file.
std::expected<std::optional<Planned>, std::string> plan_sidecar(MoveFs& fs, const SidecarCandidate& c,
                                                                const fs::path& to) {
  fs::path dest = sidecar_destination(c, to);
  const bool shared = c.naming == Naming::Stem && fs.stem_sibling(c.path).has_value();
  if (fs.exists(dest)) {
    if (fs.same_file(c.path, dest)) {
      if (shared) return std::nullopt;
      return Planned{std::move(dest), Step::Move};
    }
    if (identical(fs, c.path, dest)) {
      if (shared) return std::nullopt;
      return Planned{std::move(dest), Step::Drop};
    }
    return std::unexpected(path_shown(dest) + " already exists");
  }
  return Planned{std::move(dest), shared ? Step::Copy : Step::Move};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

bool same_move_ignoring_case(MoveFs& fs, const SidecarMove& m, const fs::path& from, const fs::path& to) {
  return lower(m.from) == lower(from) && lower(m.to) == lower(to) && fs.same_file(m.from, from);
}

}  // namespace

json::Value RenamePlan::to_json() const {
  json::Object o;
  o.insert_or_assign("id", id.value);
  o.insert_or_assign("from", from);
  o.insert_or_assign("to", to);
  if (from_path) o.insert_or_assign("from_path", *from_path);
  if (to_path) o.insert_or_assign("to_path", *to_path);
  return json::Value(std::move(o));
}

std::vector<PhotoRef> rename_photos(const catalog::Catalog& catalog, const std::vector<catalog::model::PhotoId>& ids) {
  std::vector<PhotoRef> out;
  std::unordered_set<std::string> files;
  for (auto id : ids) {
    auto p = catalog.shared_photo(id);
    if (!p) continue;
    if (const std::string* path = catalog::model::file_path(p->source)) {
      if (!files.insert(*path).second) continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<RenamePlan> plan_rename_core(const std::vector<PhotoRef>& photos, std::string_view tmpl,
                                         std::uint64_t start, const ExistsFn& exists, const SameFileFn& same_file) {
  std::vector<RenamePlan> plans;
  std::unordered_set<std::string> taken;
  std::uint64_t seq = start;
  for (const auto& photo : photos) {
    const std::string name = expand(tmpl, *photo, seq++);
    auto [stem, ext] = split_name(name);
    const std::string* present_path = catalog::model::file_path(photo->source);
    std::optional<fs::path> folder;
    if (present_path) folder = fs::path(*present_path).parent_path();
    for (std::uint64_t n = 0;; ++n) {
      std::string candidate = name;
      if (n > 0) {
        candidate = std::string(stem) + "-" + std::to_string(n);
        if (ext) candidate += "." + std::string(*ext);
      }
      if (!present_path) {
        std::string key = "demo:" + catalog::text::lower(candidate);
        if (!taken.insert(key).second) continue;
        plans.push_back(RenamePlan{photo->id, photo->file_name, candidate, std::nullopt, std::nullopt});
        break;
      }
      const std::string path = (*folder / candidate).string();
      const std::string key = catalog::text::lower(path);
      if (taken.contains(key)) continue;
      bool accept = false;
      if (same_path(fs::path(path), fs::path(*present_path))) {
        accept = true;
      } else if (key == catalog::text::lower(*present_path) && exists(path) && same_file(*present_path, path)) {
        accept = true;
      } else {
        accept = !exists(path);
      }
      if (!accept) continue;
      taken.insert(key);
      plans.push_back(RenamePlan{photo->id, photo->file_name, candidate, *present_path, path});
      break;
    }
  }
  return plans;
}

std::vector<RenamePlan> plan_rename_photos(const std::vector<PhotoRef>& photos, std::string_view tmpl,
                                           std::uint64_t start, const ExistsFn& exists) {
  return plan_rename_core(photos, tmpl, start, exists, [](const std::string& a, const std::string& b) {
    RealFs real;
    return real.same_file(native(a), native(b));
  });
}

bool is_respelling(MoveFs& fs, const fs::path& from, const fs::path& to) {
  return !same_path(from, to) && lower(from) == lower(to) && fs.exists(to) && fs.same_file(from, to);
}

IoResult<> move_one(MoveFs& fs, const fs::path& from, const fs::path& to) {
  if (!is_respelling(fs, from, to)) return fs.rename_no_replace(from, to);
  const fs::path folder = from.parent_path();
  std::optional<fs::path> temp;
  const auto pid = static_cast<unsigned long>(::getpid());
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    fs::path t = folder / (".zv-rename-" + std::to_string(pid) + "-" + std::to_string(attempt));
    if (!fs.exists(t)) {
      temp = std::move(t);
      break;
    }
  }
  if (!temp) return std::unexpected(IoError(IoError::Kind::other, "no free temporary name"));
  if (auto r = fs.rename_no_replace(from, *temp); !r) return r;
  if (auto r = fs.rename_no_replace(*temp, to); !r) {
    if (auto back = fs.rename_no_replace(*temp, from); !back) {
      return std::unexpected(IoError(IoError::Kind::other, r.error().message() +
                                                               "; it could not be given its old name back either (" +
                                                               back.error().message() + "): it is now " + path_shown(*temp)));
    }
    return r;
  }
  return {};
}

fs::path sidecar_destination(const SidecarCandidate& c, const fs::path& to) {
  const char* ext = c.upper ? "XMP" : "xmp";
  if (c.naming == Naming::Full) return plus(to, std::string(".") + ext);
  return with_extension(to, ext);
}

std::vector<SidecarCandidate> sidecars(const fs::path& photo) {
  const fs::path full = plus(photo, ".xmp");
  return {
      SidecarCandidate{with_extension(photo, "XMP"), Naming::Stem, true},
      SidecarCandidate{with_extension(photo, "xmp"), Naming::Stem, false},
      SidecarCandidate{with_extension(full, "XMP"), Naming::Full, true},
      SidecarCandidate{full, Naming::Full, false},
  };
}

std::optional<MoveError> move_file_with(MoveFs& fs, const fs::path& from, const fs::path& to) {
  if (same_path(from, to)) return std::nullopt;
  if (fs.exists(to) && !is_respelling(fs, from, to)) return MoveError{path_shown(to) + " already exists", {}, false};

  const auto candidates = sidecars(from);
  // Every present sidecar must have somewhere to go before anything moves.
  std::vector<RetainedPacket> retained;
  for (const auto& c : candidates) {
    if (!present(fs, c)) continue;
    const fs::path dest = sidecar_destination(c, to);
    if (fs.exists(dest) && !fs.same_file(c.path, dest) && !identical(fs, c.path, dest)) {
      return MoveError{path_shown(dest) + " already exists", {}, false};
    }
    auto v = fs.packet_version(c.path);
    retained.push_back(RetainedPacket{c.path, v ? std::optional<PacketVersion>(*v) : std::nullopt});
  }

  if (auto r = move_one(fs, from, to); !r) {
    return MoveError{"rename " + path_shown(from) + ": " + r.error().message(), {}, false};
  }

  std::vector<Done> done;
  std::optional<SidecarMove> failed;
  std::string message;
  std::size_t failed_at = candidates.size();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (!present(fs, c)) continue;
    auto planned = plan_sidecar(fs, c, to);
    if (!planned) {
      failed = SidecarMove{c.path, sidecar_destination(c, to), {}, false};
      message = "rename " + path_shown(c.path) + ": " + planned.error();
      failed_at = i;
      break;
    }
    if (!*planned) continue;
    const Planned& p = **planned;
    auto aliases = packet_aliases(retained, c.path, fs);
    IoResult<> r = p.step == Step::Copy   ? fs.copy_no_replace(c.path, p.dest)
                   : p.step == Step::Drop ? fs.remove_file(c.path)
                                          : move_one(fs, c.path, p.dest);
    if (!r) {
      failed = SidecarMove{c.path, p.dest, {}, p.step == Step::Copy};
      message = "rename " + path_shown(c.path) + ": " + r.error().message();
      failed_at = i;
      break;
    }
    advance_packets(retained, aliases, p.dest, p.step == Step::Copy, fs);
    done.push_back(Done{c.path, p.dest, p.step});
  }
  if (!failed) return std::nullopt;

  std::vector<SidecarMove> pending;
  if (auto back = move_one(fs, to, from); !back) {
    message += "; " + path_shown(from) + " could not be moved back (" + back.error().message() + "): it is now " + path_shown(to);
    if (!done.empty()) {
      std::vector<std::string> now;
      for (const auto& d : done) {
        if (d.step != Step::Drop) now.push_back(path_shown(d.to));
      }
      if (!now.empty()) message += " with its sidecar " + joined(now);
    }
    pending.push_back(std::move(*failed));
    for (std::size_t i = failed_at + 1; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      if (!present(fs, c)) continue;
      auto planned = plan_sidecar(fs, c, to);
      if (!planned || !*planned || (*planned)->step == Step::Drop) continue;
      const fs::path& dest = (*planned)->dest;
      if (std::any_of(pending.begin(), pending.end(),
                      [&](const SidecarMove& m) { return same_move_ignoring_case(fs, m, c.path, dest); })) {
        continue;
      }
      pending.push_back(SidecarMove{c.path, dest, {}, (*planned)->step == Step::Copy});
    }
    note_companions(pending, retained);
    return MoveError{std::move(message), std::move(pending), true};
  }

  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    if (it->step == Step::Copy) {
      if (fs.remove_file(it->to)) {
        std::erase_if(retained, [&](const RetainedPacket& r) { return same_path(r.path, it->to); });
      }
      continue;
    }
    auto aliases = packet_aliases(retained, it->to, fs);
    // A dropped duplicate comes back as a copy of the file that matched it.
    IoResult<> r = it->step == Step::Drop ? fs.copy_no_replace(it->to, it->from) : move_one(fs, it->to, it->from);
    if (r) {
      advance_packets(retained, aliases, it->from, it->step == Step::Drop, fs);
      continue;
    }
    message += "; sidecar " + path_shown(it->from) + " could not be moved back (" + r.error().message() + "): it is now " +
               path_shown(it->to);
    pending.push_back(SidecarMove{it->to, it->from, {}, it->step == Step::Drop});
  }
  note_companions(pending, retained);
  return MoveError{std::move(message), std::move(pending), false};
}

std::optional<BatchMoveError> move_all(MoveFs& fs, const std::vector<MovePair>& moves) {
  for (std::size_t i = 0; i < moves.size(); ++i) {
    auto err = move_file_with(fs, native(moves[i].first), native(moves[i].second));
    if (!err) continue;
    BatchMoveError batch{std::move(err->message), {}, std::move(err->sidecars)};
    if (err->moved) batch.stuck.push_back(moves[i]);
    for (std::size_t j = i; j-- > 0;) {
      const auto& [from, to] = moves[j];
      auto back = move_file_with(fs, native(to), native(from));
      if (!back) continue;
      batch.message += "; " + to + " could not be moved back to " + from + ": " + back->message;
      if (!back->moved) batch.stuck.push_back(moves[j]);
      for (auto& s : back->sidecars) batch.sidecars.push_back(std::move(s));
    }
    return batch;
  }
  return std::nullopt;
}

std::vector<fs::path> packet_aliases(const std::vector<RetainedPacket>& retained, const fs::path& path, MoveFs& fs) {
  std::vector<fs::path> out;
  for (const auto& r : retained) {
    if (same_path(r.path, path) || fs.same_file(r.path, path)) out.push_back(r.path);
  }
  return out;
}

void advance_packets(std::vector<RetainedPacket>& retained, const std::vector<fs::path>& aliases,
                     const fs::path& new_path, bool copied, MoveFs& fs) {
  auto is_alias = [&](const RetainedPacket& r) {
    return std::any_of(aliases.begin(), aliases.end(), [&](const fs::path& a) { return same_path(a, r.path); });
  };
  auto it = std::find_if(retained.begin(), retained.end(), is_alias);
  if (it == retained.end()) return;
  const std::optional<PacketVersion> version = it->version;
  if (!copied) {
    std::erase_if(retained, [&](const RetainedPacket& r) { return is_alias(r) && !fs.exists(r.path); });
  }
  if (std::none_of(retained.begin(), retained.end(),
                   [&](const RetainedPacket& r) { return same_path(r.path, new_path); })) {
    retained.push_back(RetainedPacket{new_path, version});
  }
}

void note_companions(std::vector<SidecarMove>& pending, const std::vector<RetainedPacket>& retained) {
  for (auto& m : pending) m.companions = retained;
}

std::optional<std::string> validate(const RetainedPacket& packet, MoveFs& fs) {
  if (!packet.version) {
    return "can't verify retained XMP " + path_shown(packet.path) +
           ": its content was unreadable when the partial move was recorded";
  }
  auto now = fs.packet_version(packet.path);
  if (!now) return "can't verify retained XMP " + path_shown(packet.path) + ": " + now.error().message();
  if (*now != *packet.version) {
    return "retained XMP " + path_shown(packet.path) +
           " changed since the partial move; packet ownership must be resolved before retrying";
  }
  return std::nullopt;
}

std::expected<bool, std::string> validate_repair(const SidecarMove& move, MoveFs& fs) {
  for (const auto& c : move.companions) {
    if (auto why = validate(c, fs)) return std::unexpected(std::move(*why));
  }
  bool copy = move.copy;
  if (!copy) {
    if (is_respelling(fs, move.from, move.to)) return false;
    copy = fs.stem_sibling(move.from).has_value();
  }
  if (fs.exists(move.to)) {
    return std::unexpected(path_shown(move.to) + " already exists while repairing " + path_shown(move.from) + " → " +
                           path_shown(move.to));
  }
  return copy;
}

bool touches(const fs::path& move_path, const fs::path& path, MoveFs& fs) {
  if (same_path(move_path, path) || fs.same_file(move_path, path)) return true;
  if (move_path.filename() != path.filename()) return false;
  const fs::path a = move_path.parent_path();
  const fs::path b = path.parent_path();
  return same_path(a, b) || fs.same_file(a, b);
}

std::optional<std::string> apply_repair(MoveFs& fs, std::vector<SidecarMove>& pending, std::size_t index) {
  if (index >= pending.size()) return std::nullopt;
  const SidecarMove move = pending[index];
  auto copy = validate_repair(move, fs);
  if (!copy) return copy.error();
  std::vector<std::vector<fs::path>> aliases;
  aliases.reserve(pending.size());
  for (const auto& m : pending) aliases.push_back(packet_aliases(m.companions, move.from, fs));
  IoResult<> r = *copy ? fs.copy_no_replace(move.from, move.to) : move_one(fs, move.from, move.to);
  if (!r) return "rename " + path_shown(move.from) + " → " + path_shown(move.to) + ": " + r.error().message();
  for (std::size_t i = 0; i < pending.size(); ++i) advance_packets(pending[i].companions, aliases[i], move.to, *copy, fs);
  pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
  return std::nullopt;
}

std::optional<std::string> retry_sidecars_for_paths(MoveFs& fs, std::vector<SidecarMove>& pending,
                                                    const std::vector<fs::path>& paths) {
  auto touching = [&](const SidecarMove& m) {
    return std::any_of(paths.begin(), paths.end(),
                       [&](const fs::path& p) { return touches(m.from, p, fs) || touches(m.to, p, fs); });
  };
  for (const auto& m : pending) {
    if (!touching(m)) continue;
    if (auto v = validate_repair(m, fs); !v) return v.error();
  }
  for (std::size_t i = 0; i < pending.size();) {
    const SidecarMove& m = pending[i];
    if (!touching(m)) {
      ++i;
      continue;
    }
    for (const auto& p : paths) {
      if (!fs.exists(p)) continue;
      const bool known = fs.same_file(p, m.from) || fs.same_file(p, m.to) ||
                         std::any_of(m.companions.begin(), m.companions.end(),
                                     [&](const RetainedPacket& r) { return fs.same_file(p, r.path); });
      if (!known) {
        return path_shown(p) + " already exists while repairing " + path_shown(m.from) + " → " + path_shown(m.to);
      }
    }
    if (auto why = apply_repair(fs, pending, i)) return why;
  }
  return std::nullopt;
}

std::vector<catalog::ops::SetFile> last_set_files(const catalog::Op& op) {
  std::vector<catalog::ops::SetFile> out;
  std::unordered_map<std::uint64_t, std::size_t> index;
  std::function<void(const catalog::Op&)> walk = [&](const catalog::Op& o) {
    if (const auto* b = o.get_if<catalog::ops::Batch>()) {
      for (const auto& m : b->ops) walk(m);
      return;
    }
    const auto* s = o.get_if<catalog::ops::SetFile>();
    if (!s) return;
    auto [it, fresh] = index.try_emplace(s->id.value, out.size());
    if (fresh) {
      out.push_back(*s);
    } else {
      out[it->second] = *s;
    }
  };
  walk(op);
  return out;
}

void set_file_ops_to(const catalog::Op& op, const std::set<std::string>& targets, std::vector<catalog::Op>& out) {
  if (targets.empty()) return;
  for (auto& s : last_set_files(op)) {
    const std::string* path = catalog::model::file_path(s.source);
    if (path && targets.contains(*path)) out.emplace_back(std::move(s));
  }
}

std::string move_text(const MovePair& move) { return move.first + " → " + move.second; }

}  // namespace engine::rename
