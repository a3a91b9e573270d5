/*
 * Remembers a state for each sidecar path in a text file with one JSON object per line, beside a
 * small end file that says how many bytes and lines it should hold. append_state adds a line and
 * then moves the counts on; load_states reads the lines back, lets the last one for a path win,
 * and checks the file against the counts. Damaged, cut or overgrown files are rewritten through
 * write_states. Appending and compacting order their two writes so that a kill between them leaves
 * the state file longer than the counts say, which loading accepts.
 */
#include "engine/sidecars/state.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "catalog/safe_file.hpp"
#include "engine/sidecars/internal/io.hpp"
#include "json/json.hpp"

namespace engine::sidecar {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateLog = "engine::sidecar";
// A state file larger than this is not read (a sidecar line is a few
// hundred bytes).
constexpr std::uintmax_t kMaxStateBytes = 512ull << 20;

// Leading zeros are kept because parse_hex64 takes nothing but 16 digits: 255 becomes
// "00000000000000ff". The seventeenth byte of the buffer is for the terminating zero.
std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf, 16);
}

// Accepts just the form hex64 writes; capitals, signs and spaces give none. Sixteen digits of four
// bits fill the 64 bits exactly, so no digit is shifted out.
std::optional<std::uint64_t> parse_hex64(std::string_view s) {
  if (s.size() != 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    // Each digit moves the earlier ones up by four bits: a final "1f" gives 1, then 16 + 15 = 31.
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// End: what kEndFile says the state file held when it was last written.
struct End {
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
};

// An absent, unreadable or malformed end file all give none, and the state file then has no counts
// to be checked against.
std::optional<End> read_end(const fs::path& folder) {
  auto bytes = internal::read_bytes(folder / kEndFile, 4096);
  if (!bytes) return std::nullopt;
  auto v = json::parse(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* b = v->find("bytes");
  const json::Value* l = v->find("lines");
  auto nb = b ? b->unsigned_integer() : std::nullopt;
  auto nl = l ? l->unsigned_integer() : std::nullopt;
  if (!nb || !nl) return std::nullopt;
  return End{*nb, *nl};
}

// write_end: kEndFile saying `end`; a failure is logged (the next opening
// then takes the state file as it is).
void write_end(const fs::path& folder, End end) {
  const std::string text = "{\"bytes\":" + std::to_string(end.bytes) + ",\"lines\":" + std::to_string(end.lines) + "}\n";
  if (auto w = catalog::safe_file::write_atomic_nosync(folder / kEndFile, text); !w)
    base::log::warn(kStateLog, (folder / kEndFile).string() + ": " + w.error().message());
}

}  // namespace

std::string state_line(const std::string& path, const SidecarState& state) {
  json::Array values;
  // As hex text all 64 bits survive a reader that holds JSON numbers as doubles, which are exact
  // only up to 2^53.
  for (std::uint64_t v : state.values) values.emplace_back(hex64(v));
  json::Object o{{"path", json::Value(path)},
                 {"hash", json::Value(hex64(state.hash_hi) + hex64(state.hash_lo))},
                 {"size", json::Value(state.size)},
                 {"values", json::Value(std::move(values))}};
  auto texts = [](const std::vector<std::string>& list) {
    json::Array out;
    for (const auto& k : list) out.emplace_back(k);
    return json::Value(std::move(out));
  };
  // An unset list writes no key while an empty one writes an empty array, so parse_state_line can
  // tell the two apart.
  if (state.keywords) o.insert_or_assign("keywords", texts(*state.keywords));
  if (state.lists) {
    o.insert_or_assign("subjects", texts(state.lists->subjects));
    o.insert_or_assign("hierarchy", texts(state.lists->hierarchy));
  }
  // JSON escapes line breaks inside strings, so even a path that contains one stays on a single
  // line and load_states can split at '\n'.
  return json::to_text(json::Value(std::move(o))) + "\n";
}

// All or nothing: one field of the wrong form makes the whole line count as damaged, and no partly
// filled state gets out.
std::optional<std::pair<std::string, SidecarState>> parse_state_line(std::string_view line) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* path = v->find("path");
  const json::Value* hash = v->find("hash");
  const json::Value* size = v->find("size");
  const json::Value* values = v->find("values");
  // The length of 32 has to be checked before the hash is split at 16, since substr throws when
  // its start lies beyond the end.
  if (!path || !path->is_string() || !hash || !hash->is_string() || hash->as_string().size() != 32 || !size ||
      !values || !values->is_array())
    return std::nullopt;
  SidecarState st;
  auto hi = parse_hex64(std::string_view(hash->as_string()).substr(0, 16));
  auto lo = parse_hex64(std::string_view(hash->as_string()).substr(16));
  auto n = size->unsigned_integer();
  if (!hi || !lo || !n) return std::nullopt;
  st.hash_hi = *hi;
  st.hash_lo = *lo;
  st.size = *n;
  for (const json::Value& e : values->as_array()) {
    auto d = e.is_string() ? parse_hex64(e.as_string()) : std::nullopt;
    if (!d) return std::nullopt;
    st.values.push_back(*d);
  }
  auto texts = [](const json::Value& list) -> std::optional<std::vector<std::string>> {
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const json::Value& e : list.as_array()) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.as_string());
    }
    return out;
  };
  if (const json::Value* k = v->find("keywords")) {
    st.keywords = texts(*k);
    // A list that is present but malformed is damage, unlike an absent one, which leaves the field
    // unset.
    if (!st.keywords) return std::nullopt;
  }
  const json::Value* subjects = v->find("subjects");
  const json::Value* hierarchy = v->find("hierarchy");
  if (subjects || hierarchy) {
    auto s = subjects ? texts(*subjects) : std::nullopt;
    auto h = hierarchy ? texts(*hierarchy) : std::nullopt;
    // The two lists are written together, so one without the other is refused.
    if (!s || !h) return std::nullopt;
    st.lists = KeywordLists{std::move(*s), std::move(*h)};
  }
  return std::pair{path->as_string(), std::move(st)};
}

SidecarStates load_states(const fs::path& folder) {
  SidecarStates out;
  const fs::path file = folder / kStateFile;
  auto bytes = internal::read_bytes(file, kMaxStateBytes);
  const auto end = read_end(folder);
  if (!bytes) {
    // A state file that does not exist yet is normal and not logged. After any other error both
    // files are left as they are.
    if (bytes.error().kind() != catalog::IoError::Kind::not_found) {
      base::log::warn(kStateLog, file.string() + ": " + bytes.error().message() +
                                     "; changes other programs made to sidecars before are not told apart");
    } else if (end && (end->bytes != 0 || end->lines != 0)) {
      // The counts still describe a file that is gone. Left alone, the next append would count on
      // from them and the new file would look cut when loaded.
      write_end(folder, End{});
    }
    return out;
  }
  std::size_t lines = 0, damaged = 0;
  std::size_t at = 0;
  while (at < bytes->size()) {
    std::size_t nl = bytes->find('\n', at);
    if (nl == std::string::npos) nl = bytes->size();
    std::string_view line(bytes->data() + at, nl - at);
    // After a last line without a line break this lies one past the size, which ends the loop.
    at = nl + 1;
    // Empty lines are not counted, just as the writers never count one.
    if (line.empty()) continue;
    ++lines;
    if (auto got = parse_state_line(line)) {
      // append_state only adds at the end, so a later line for the same path is the newer state.
      out.insert_or_assign(std::move(got->first), std::move(got->second));
    } else {
      ++damaged;
    }
  }
  // Cut at a line end (by another program, or a copy put back): every
  // line reads, but the last ones written are gone.
  const bool cut = damaged == 0 && end && (bytes->size() < end->bytes || lines < end->lines);
  // With counts of 300 bytes and 3 lines, a file of 200 bytes and 2 lines is cut. One of 400 bytes
  // and 4 lines is not: its last append was written but not yet counted.
  if (cut) {
    base::log::warn(kStateLog, file.string() + ": holds " + std::to_string(bytes->size()) + " bytes in " +
                                   std::to_string(lines) + " lines, but " + std::to_string(end->bytes) + " bytes in " +
                                   std::to_string(end->lines) +
                                   " lines were written into it; the sidecars are compared with the library as if "
                                   "the program had never written them");
  }
  if (damaged > 0) {
    // Records after the damage may be missing, and those before it older
    // than the sidecars: none is trusted to tell another program's change
    // from the program's own writes.
    base::log::warn(kStateLog, file.string() + ": " + std::to_string(damaged) + " of " + std::to_string(lines) +
                                   " lines do not read; the sidecars are compared with the library as if the "
                                   "program had never written them");
  }
  if (damaged > 0 || cut) {
    // Emptied before writing, so that the file and its counts both start again from zero and the
    // next load does not find the same damage.
    out.clear();
    write_states(folder, out);
    return out;
  }
  // Without damage, the lines beyond the number of distinct paths are states that later lines
  // replaced.
  if (needs_compaction(lines, out.size())) {
    write_states(folder, out);
  } else if (!end || end->bytes != bytes->size() || end->lines != lines) {
    // Adopts the real size when the counts are absent or behind, so that later appends count on
    // from it.
    write_end(folder, End{bytes->size(), lines});
  }
  return out;
}

void write_states(const fs::path& folder, const SidecarStates& states) {
  std::string text;
  for (const auto& [path, st] : states) text += state_line(path, st);
  const fs::path file = folder / kStateFile;
  // The new length first: a kill between the two leaves a longer file
  // than said, which is taken as it is.
  write_end(folder, End{text.size(), states.size()});
  if (auto w = catalog::safe_file::write_atomic(file, text); !w)
    base::log::warn(kStateLog, file.string() + ": could not compact: " + w.error().message());
}

// The result tells only whether the line itself was appended; trouble with the counts afterwards
// does not change it.
bool append_state(const fs::path& folder, const std::string& path, const SidecarState& state) {
  const fs::path file = folder / kStateFile;
  const std::string line = state_line(path, state);
  if (auto w = catalog::safe_file::append_durably(file, line); !w) {
    base::log::warn(kStateLog, file.string() + ": " + w.error().message());
    return false;
  }
  // Counted on from what was written before (not from the file's length,
  // which another program may have cut meanwhile).
  if (auto end = read_end(folder)) {
    // If 300 bytes in 3 lines were counted and the file was cut to 200 and 2, appending 100 bytes
    // makes the counts 400 and 4 against a real 300 and 3, so the next load still notices the cut.
    write_end(folder, End{end->bytes + line.size(), end->lines + 1});
  } else {
    std::error_code ec;
    // Without earlier counts, only a file holding just this line can be described. With older
    // content the number of lines is unknown here, and the next load_states writes it.
    if (fs::file_size(file, ec) == line.size() && !ec) write_end(folder, End{line.size(), 1});
  }
  return true;
}

}  // namespace engine::sidecar
